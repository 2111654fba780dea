/*
 * Keeps a Windows module handle for as long as its object lives and fills an array of function
 * pointers from a list of export names. The base class owns the handle, and loading or attaching
 * frees the previous module first. The export-table class works on name and slot arrays supplied
 * by its subclass; its system-folder path runs through LoadFrom and LoadEx to ResolveExports. The
 * slots go stale once the module is freed, so LoadFromSystemDirectory and Unload clear them before
 * calling Free. Nothing here locks.
 */
#include "qvLibrary.h"

#include <atlstr.h>

#include "qvExceptionInfo.h"
#include "qvSplitPath.h"
#include "qvStringConvert.h"
#include "qvTrace.h"

namespace qv {

const char* const CImm32Library::NAMES[1] = {"ImmDisableIME"};

// Position ties a name to its enumerator: ResolveExports writes the address of name i to slot i,
// and Get reads the slot by enum value. The two lists must therefore change together.
// EnumProcessModulesEx, for example, is last in both, at index 24 of 25.
const char* const CPsapiLibrary::NAMES[CPsapiLibrary::EXPORT_COUNT] = {"EmptyWorkingSet",
                                                                       "EnumDeviceDrivers",
                                                                       "EnumPageFilesA",
                                                                       "EnumPageFilesW",
                                                                       "EnumProcesses",
                                                                       "EnumProcessModules",
                                                                       "GetDeviceDriverBaseNameA",
                                                                       "GetDeviceDriverBaseNameW",
                                                                       "GetDeviceDriverFileNameA",
                                                                       "GetDeviceDriverFileNameW",
                                                                       "GetMappedFileNameA",
                                                                       "GetMappedFileNameW",
                                                                       "GetModuleBaseNameA",
                                                                       "GetModuleBaseNameW",
                                                                       "GetModuleFileNameExA",
                                                                       "GetModuleFileNameExW",
                                                                       "GetModuleInformation",
                                                                       "GetPerformanceInfo",
                                                                       "GetProcessImageFileNameA",
                                                                       "GetProcessImageFileNameW",
                                                                       "GetProcessMemoryInfo",
                                                                       "GetWsChanges",
                                                                       "InitializeProcessForWsWatch",
                                                                       "QueryWorkingSet",
                                                                       "EnumProcessModulesEx"};

// Free runs before the load, so a failed load leaves the object empty rather than holding the
// earlier module.
bool CLibrary::Load(const WCHAR* file) {
  Free();
  m_module = ::LoadLibraryW(file);
  if (m_module == nullptr) {
    QV_TRACE_ERROR(1, TEXT("LoadLibraryW(%s) failed: %u"), file ? file : TEXT("(null)"), GetLastError());
    return false;
  }
  return true;
}

bool CLibrary::LoadEx(const WCHAR* file, DWORD flags) {
  Free();
  m_module = ::LoadLibraryExW(file, nullptr, flags);
  if (m_module == nullptr) {
    QV_TRACE_ERROR(2, TEXT("LoadLibraryExW(%s, 0x%x) failed: %u"), file ? file : TEXT("(null)"), flags, GetLastError());
    return false;
  }
  return true;
}

void CLibrary::Free() {
  if (m_module != nullptr) ::FreeLibrary(m_module);
  m_module = nullptr;
}

bool CLibrary::Attach(HMODULE module) {
  Free();
  m_module = module;
  return true;
}

HMODULE CLibrary::Detach() {
  HMODULE module = m_module;
  // Clearing the member keeps the destructor from freeing a module that now belongs to the caller.
  m_module = nullptr;
  return module;
}

FARPROC CLibrary::GetProcAddress(const char* name) const {
  if (name == nullptr) {
    QV_TRACE_ERROR(3, TEXT("GetProcAddress: no export name"));
    return nullptr;
  }
  FARPROC proc = ::GetProcAddress(m_module, name);
  if (proc == nullptr) QV_TRACE_WARNING(4, TEXT("GetProcAddress(%hs) failed: %u"), name, GetLastError());
  return proc;
}

bool CExportTableLibrary::ResolveExports(bool resolve) {
  if (!resolve) {
    for (size_t i = 0; i < m_count; ++i) m_slots[i] = nullptr;
    return true;
  }
  // Without a module the slots are left as they were, not cleared.
  if (!IsLoaded()) return false;
  bool all = true;
  for (size_t i = 0; i < m_count; ++i) {
    m_slots[i] = GetProcAddress(m_names[i]);
    all = all && m_slots[i] != nullptr;
  }
  return all;
}

bool CExportTableLibrary::LoadFrom(const WCHAR* path) {
  // The altered search path makes Windows look for the DLL's own dependencies in the folder of
  // path, which must be a full path for this flag.
  return LoadEx(path, LOAD_WITH_ALTERED_SEARCH_PATH) && ResolveExports(true);
}

bool CExportTableLibrary::LoadFromSystemDirectory() {
  ResolveExports(false);
  Free();
  // Declared outside the try block because it is read after the catch, where IsSet tells a caught
  // exception from an ordinary failed load. Both cases end at the last trace and return false.
  CExceptionInfo info;
  try {
    CStringW path;
    if (!CSplitPath::GetSystemDirectory(path)) {
      QV_TRACE_ERROR(5, TEXT("no system folder for %s"), m_libraryFile);
      return false;
    }
    if (!CStringConvert::AppendPath(path, m_libraryFile)) {
      QV_TRACE_ERROR(7, TEXT("no path for %s"), m_libraryFile);
      return false;
    }
    // LoadFrom is false both when the DLL does not load and when an export is missing, and
    // IsLoaded separates the two. If only EnumProcessModulesEx is absent, slot 24 stays null and
    // the result is still true.
    if (LoadFrom(path.GetString()) || IsLoaded()) return true;
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) QV_TRACE_EXCEPTION(info);
  QV_TRACE_ERROR(6, TEXT("%s could not be loaded from the system folder"), m_libraryFile);
  return false;
}

void CPsapiLibrary::Unload() {
  ResolveExports(false);
  Free();
}

}  // namespace qv
