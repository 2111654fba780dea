// The machine-wide debug settings of the product: the CrashHandler group and the DebugOutput group
// with its per-module switches, read from the registry below the product silo's root.
#pragma once

#include <windows.h>

#include <atlstr.h>

#include <map>
#include <string>
#include "qvWString.h"

namespace qv {

class CDebugOutput;

class CDebugOptions {
 public:
  CDebugOptions();
  virtual ~CDebugOptions() = default;
  CDebugOptions(const CDebugOptions&) = delete;
  CDebugOptions& operator=(const CDebugOptions&) = delete;

  void SetDefaults();
  static bool BuildKeyPaths(const WCHAR* root, CStringW& crashHandlerPath, CStringW& debugOutputPath);
  // Reads both groups below `root` (HKEY_LOCAL_MACHINE); missing keys and values keep their defaults.
  bool Load(const WCHAR* root);
  // Load of the silo root + "\Quillon\Debug"; false without a silo.
  bool LoadFromRegistry();
  // Copies the DebugOutput group into the log and picks the log's level by its name.
  bool ApplyTo(CDebugOutput* log) const;

  // DebugOutput group.
  DWORD m_debugType;
  CStringW m_directory;
  DWORD m_outputToDebugger;
  DWORD m_outputToFile;
  DWORD m_appendProcessIdToFile;
  DWORD m_prependThreadId;
  DWORD m_prependProcessId;
  DWORD m_prependDateTime;
  DWORD m_prependModuleName;
  DWORD m_appendNewLine;
  DWORD m_prependType;
  DWORD m_exclusiveModules;
  std::map<qv::WString, DWORD> m_modules;  // ordinal, case-sensitive order

  // CrashHandler group; read and kept, used by nothing in this module.
  DWORD m_dumpOnNew;
  DWORD m_terminateOnNew;
  DWORD m_throwOnNew;
  DWORD m_dumpOnException;
  DWORD m_terminateOnException;
  DWORD m_dumpOnPurecall;
  DWORD m_terminateOnPurecall;
  DWORD m_dumpOnSecurity;
  DWORD m_terminateOnSecurity;
  DWORD m_dumpOnInvalidParameter;
  DWORD m_terminateOnInvalidParameter;
  CStringW m_crashDirectory;
  DWORD m_dumpType;
  DWORD m_appendDateTimeToFile;
  DWORD m_appendVersionToFile;
  DWORD m_callbackEnabled;
  CStringW m_callbackPath;

 private:
  bool LoadModules(HKEY debugOutputKey, REGSAM view);
};

}  // namespace qv
