/*
 * Starts from built-in defaults, overlays them with registry values and then pushes the result
 * into a log object. LoadFromRegistry finds the root and calls Load, which resets the fields,
 * reads two sibling keys and leaves the per-module switches to LoadModules. The fields are the
 * only state shared between loading and applying, so ApplyTo after a failed or skipped load works
 * with defaults or with whatever was read up to the failure. ApplyTo decides the level last,
 * because it depends on the log's own name.
 */
#include "qvKorDebugOptions.h"

#include "qvDebugOutput.h"
#include "qvExceptionInfo.h"
#include "qvRegistry.h"
#include "qvSiloInfo.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace qv {

namespace {

// In characters, with room for the terminator. A value name that does not fit makes EnumValue
// fail, and LoadModules then stops.
constexpr DWORD kValueNameCapacity = 260;

// A missing or mistyped value leaves the field at its default.
void ReadFlag(CRegistry& key, const WCHAR* name, DWORD* field) { key.QueryValue(name, field); }

// Reads into a local first, so that a failed query cannot disturb the default already in the
// field.
void ReadText(CRegistry& key, const WCHAR* name, CStringW& field) {
  CStringW value;
  if (key.QueryStringValue(name, value)) field = value;
}

}  // namespace

CDebugOptions::CDebugOptions() { SetDefaults(); }

// The level starts at 0, which keeps a log silent, so the output and prefix flags set to 1 here
// have no visible effect until DebugType supplies a level. The module map is cleared as well, so a
// second Load does not inherit switches from the first.
void CDebugOptions::SetDefaults() {
  m_debugType = 0;
  m_directory.Empty();
  m_outputToDebugger = 1;
  m_outputToFile = 0;
  m_appendProcessIdToFile = 1;
  m_prependThreadId = 1;
  m_prependProcessId = 1;
  m_prependDateTime = 1;
  m_prependModuleName = 1;
  m_appendNewLine = 1;
  m_prependType = 1;
  m_exclusiveModules = 0;
  m_modules.clear();

  m_dumpOnNew = 0;
  m_terminateOnNew = 0;
  m_throwOnNew = 1;
  m_dumpOnException = 0;
  m_terminateOnException = 0;
  m_dumpOnPurecall = 0;
  m_terminateOnPurecall = 0;
  m_dumpOnSecurity = 0;
  m_terminateOnSecurity = 0;
  m_dumpOnInvalidParameter = 0;
  m_terminateOnInvalidParameter = 0;
  m_crashDirectory.Empty();
  m_dumpType = 0x22;  // full memory and unloaded modules
  m_appendDateTimeToFile = 1;
  m_appendVersionToFile = 1;
  m_callbackEnabled = 0;
  m_callbackPath.Empty();
}

// Both paths are siblings below the root: root "A\B" gives "A\B\CrashHandler" and
// "A\B\DebugOutput". Only a null root is refused, and the outputs are then left untouched.
bool CDebugOptions::BuildKeyPaths(const WCHAR* root, CStringW& crashHandlerPath, CStringW& debugOutputPath) {
  if (root == nullptr) return false;
  crashHandlerPath.Format(TEXT("%s\\%s"), root, TEXT("CrashHandler"));
  debugOutputPath.Format(TEXT("%s\\%s"), root, TEXT("DebugOutput"));
  return true;
}

// False means a null root or a broken-off module enumeration, not an absent key. The two groups
// are independent: without CrashHandler the DebugOutput group is still read. Values read before a
// failure stay in the fields.
bool CDebugOptions::Load(const WCHAR* root) {
  SetDefaults();
  CStringW crashHandlerPath, debugOutputPath;
  if (!BuildKeyPaths(root, crashHandlerPath, debugOutputPath)) {
    QV_TRACE_ERROR(1, TEXT("the debug option key paths cannot be built"));
    return false;
  }
  // Combined with KEY_READ in each open below, so that all keys, including the Modules subkey, are
  // looked up in the same registry view.
  const REGSAM view = CSiloInfo::GetRegistryView();

  CRegistry crashHandler;
  if (crashHandler.Open(HKEY_LOCAL_MACHINE, crashHandlerPath, KEY_READ | view)) {
    ReadFlag(crashHandler, TEXT("DumpOnNew"), &m_dumpOnNew);
    ReadFlag(crashHandler, TEXT("TerminateOnNew"), &m_terminateOnNew);
    ReadFlag(crashHandler, TEXT("ThrowOnNew"), &m_throwOnNew);
    ReadFlag(crashHandler, TEXT("DumpOnException"), &m_dumpOnException);
    ReadFlag(crashHandler, TEXT("TerminateOnException"), &m_terminateOnException);
    ReadFlag(crashHandler, TEXT("DumpOnPurecall"), &m_dumpOnPurecall);
    ReadFlag(crashHandler, TEXT("TerminateOnPurecall"), &m_terminateOnPurecall);
    ReadFlag(crashHandler, TEXT("DumpOnSecurity"), &m_dumpOnSecurity);
    ReadFlag(crashHandler, TEXT("TerminateOnSecurity"), &m_terminateOnSecurity);
    ReadFlag(crashHandler, TEXT("DumpOnInvalidParameter"), &m_dumpOnInvalidParameter);
    ReadFlag(crashHandler, TEXT("TerminateOnInvalidParameter"), &m_terminateOnInvalidParameter);
    ReadText(crashHandler, TEXT("Directory"), m_crashDirectory);
    ReadFlag(crashHandler, TEXT("DumpType"), &m_dumpType);
    ReadFlag(crashHandler, TEXT("AppendDateTimeToFile"), &m_appendDateTimeToFile);
    ReadFlag(crashHandler, TEXT("AppendVersionToFile"), &m_appendVersionToFile);
    ReadFlag(crashHandler, TEXT("CallbackEnabled"), &m_callbackEnabled);
    ReadText(crashHandler, TEXT("CallbackPath"), m_callbackPath);
    crashHandler.Close();
  }

  CRegistry debugOutput;
  // Without this key there can be no Modules subkey either, so loading ends here as a success with
  // the defaults of this group.
  if (!debugOutput.Open(HKEY_LOCAL_MACHINE, debugOutputPath, KEY_READ | view)) return true;
  ReadFlag(debugOutput, TEXT("DebugType"), &m_debugType);
  ReadText(debugOutput, TEXT("Directory"), m_directory);
  ReadFlag(debugOutput, TEXT("OutputToDebugger"), &m_outputToDebugger);
  ReadFlag(debugOutput, TEXT("OutputToFile"), &m_outputToFile);
  ReadFlag(debugOutput, TEXT("AppendProcessIdToFile"), &m_appendProcessIdToFile);
  ReadFlag(debugOutput, TEXT("PrependThreadId"), &m_prependThreadId);
  ReadFlag(debugOutput, TEXT("PrependProcessId"), &m_prependProcessId);
  ReadFlag(debugOutput, TEXT("PrependDateTime"), &m_prependDateTime);
  ReadFlag(debugOutput, TEXT("PrependModuleName"), &m_prependModuleName);
  ReadFlag(debugOutput, TEXT("AppendNewLine"), &m_appendNewLine);
  ReadFlag(debugOutput, TEXT("PrependType"), &m_prependType);
  ReadFlag(debugOutput, TEXT("ExclusiveModules"), &m_exclusiveModules);
  return LoadModules(debugOutput.GetKey(), view);
}

// Each value below Modules is one switch: its name is a module name and its number is 0 for off or
// anything else for on. The parent key must still be open, since the subkey is opened relative to
// it.
bool CDebugOptions::LoadModules(HKEY debugOutputKey, REGSAM view) {
  CRegistry modules;
  if (!modules.Open(debugOutputKey, TEXT("Modules"), KEY_READ | view)) return true;
  m_modules.clear();
  for (DWORD index = 0;; ++index) {
    WCHAR name[kValueNameCapacity];
    // Set again in every round, because EnumValue replaces the capacity with the length of the
    // name it returned, and the next name may be longer.
    DWORD length = kValueNameCapacity;
    LONG result = modules.EnumValue(index, name, &length);
    if (result == ERROR_NO_MORE_ITEMS) return true;
    if (result != ERROR_SUCCESS) {
      QV_TRACE_ERROR(2, TEXT("enumerating the module switches stopped at value %u: %d"), index, result);
      return false;
    }
    DWORD value = 0;
    // A value that cannot be read as a number is left out of the map, so that module counts as not
    // listed.
    if (modules.QueryValue(name, &value)) m_modules[qv::WString(name, length)] = value;
  }
}

// An empty root is refused like a null one; otherwise the path would start with a backslash.
// Exceptions from the string or map work end here as false.
bool CDebugOptions::LoadFromRegistry() {
  CExceptionInfo info;
  try {
    const WCHAR* root = CSiloInfo::GetRegistryRoot();
    if (root == nullptr || root[0] == 0) return false;
    CStringW debugRoot;
    debugRoot.Format(TEXT("%s\\Quillon\\Debug"), root);
    return Load(debugRoot);
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}

// False comes from a null log or from SetDirectory failing; the level is still chosen in the
// latter case. With DebugType 2, warnings and errors pass. The cast to LONG turns 0xFFFFFFFF into
// -1, which lets every type pass.
bool CDebugOptions::ApplyTo(CDebugOutput* log) const {
  if (log == nullptr) return false;
  log->SetLevel(static_cast<LONG>(m_debugType));
  log->SetOutputToDebugger(m_outputToDebugger);
  log->SetOutputToFile(m_outputToFile);
  log->SetAppendProcessIdToFile(m_appendProcessIdToFile);
  log->SetPrependThreadId(m_prependThreadId);
  log->SetPrependProcessId(m_prependProcessId);
  log->SetPrependDateTime(m_prependDateTime);
  log->SetPrependModuleName(m_prependModuleName);
  log->SetPrependType(m_prependType);
  log->SetAppendNewLine(m_appendNewLine);
  bool result = true;
  // An empty directory is not passed on, so the log keeps the folder it already has.
  if (!m_directory.IsEmpty()) result = log->SetDirectory(m_directory);

  // In exclusive mode the list is a whitelist: logs start at 0 and only a listed, non-zero module
  // gets the level back. With DebugType 1 and the single switch A=1, log A runs at 1 and log B at
  // 0. Without exclusive mode B would keep 1, and A=0 would silence A alone. An empty list
  // switches nothing off.
  if (m_exclusiveModules != 0 && !m_modules.empty()) log->SetLevel(0);
  const CStringW name = log->GetName();
  for (const auto& [moduleName, value] : m_modules) {
    // The map orders names by case, so a lookup by key could miss a module written in other
    // capitals; the loop compares without case and takes the first match.
    if (name.CompareNoCase(moduleName.c_str()) == 0) {
      log->SetLevel(value == 0 ? 0 : static_cast<LONG>(m_debugType));
      break;
    }
  }
  return result;
}

}  // namespace qv
