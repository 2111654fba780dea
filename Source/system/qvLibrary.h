// Run-time loaded libraries: an owned module handle, and loaders that resolve a fixed list of a
// system library's exports.
#pragma once

#include <windows.h>
#include <qvplatform/exports.h>

namespace qv {

class CLibrary {
 public:
  CLibrary() = default;
  // Takes the module over: this object frees it.
  explicit CLibrary(HMODULE module) : m_module(module) {}
  virtual ~CLibrary() { Free(); }
  CLibrary(const CLibrary&) = delete;
  CLibrary& operator=(const CLibrary&) = delete;

  bool Load(const WCHAR* file);
  bool LoadEx(const WCHAR* file, DWORD flags);
  void Free();
  bool Attach(HMODULE module);
  CLibrary& operator=(HMODULE module) {
    Attach(module);
    return *this;
  }
  // Hands the module out without freeing it.
  HMODULE Detach();
  bool IsLoaded() const { return m_module != nullptr; }
  FARPROC GetProcAddress(const char* name) const;

  HMODULE GetModule() const { return m_module; }
  HMODULE* GetModuleAddress() { return &m_module; }

 private:
  HMODULE m_module = nullptr;
};

// A system library loaded by full path with its exports resolved by name into `slots`, in order.
class CExportTableLibrary : public CLibrary {
 public:
  // resolve = true: every slot from its export (all are tried); false when any is missing.
  // resolve = false: every slot null; true.
  bool ResolveExports(bool resolve);
  // LoadEx with LOAD_WITH_ALTERED_SEARCH_PATH, then ResolveExports(true).
  bool LoadFrom(const WCHAR* path);
  // The library from the system folder: true once it is loaded, even when an export is missing,
  // so callers test each pointer.
  bool LoadFromSystemDirectory();

 protected:
  CExportTableLibrary(const WCHAR* libraryFile, const char* const* names, FARPROC* slots, size_t count)
      : m_libraryFile(libraryFile), m_names(names), m_slots(slots), m_count(count) {}

 private:
  const WCHAR* m_libraryFile;
  const char* const* m_names;
  FARPROC* m_slots;
  size_t m_count;
};

class CImm32Library : public CExportTableLibrary {
 public:
  typedef BOOL(WINAPI* PFN_ImmDisableIME)(DWORD threadId);
  CImm32Library() : CExportTableLibrary(TEXT("IMM32.DLL"), NAMES, &m_exports[0], 1) {}
  PFN_ImmDisableIME ImmDisableIME() const { return reinterpret_cast<PFN_ImmDisableIME>(m_exports[0]); }

 private:
  static const char* const NAMES[1];
  FARPROC m_exports[1] = {};
};

class CPsapiLibrary : public CExportTableLibrary {
 public:
  enum Export {
    EmptyWorkingSet,
    EnumDeviceDrivers,
    EnumPageFilesA,
    EnumPageFilesW,
    EnumProcesses,
    EnumProcessModules,
    GetDeviceDriverBaseNameA,
    GetDeviceDriverBaseNameW,
    GetDeviceDriverFileNameA,
    GetDeviceDriverFileNameW,
    GetMappedFileNameA,
    GetMappedFileNameW,
    GetModuleBaseNameA,
    GetModuleBaseNameW,
    GetModuleFileNameExA,
    GetModuleFileNameExW,
    GetModuleInformation,
    GetPerformanceInfo,
    GetProcessImageFileNameA,
    GetProcessImageFileNameW,
    GetProcessMemoryInfo,
    GetWsChanges,
    InitializeProcessForWsWatch,
    QueryWorkingSet,
    EnumProcessModulesEx,
    EXPORT_COUNT
  };
  CPsapiLibrary() : CExportTableLibrary(TEXT("PSAPI.DLL"), NAMES, m_exports, EXPORT_COUNT) {}
  ~CPsapiLibrary() override { Unload(); }
  void Unload();

  FARPROC Get(Export e) const { return m_exports[e]; }
  PFN_EnumProcessModules GetEnumProcessModules() const {
    return reinterpret_cast<PFN_EnumProcessModules>(m_exports[EnumProcessModules]);
  }
  PFN_EnumProcessModulesEx GetEnumProcessModulesEx() const {
    return reinterpret_cast<PFN_EnumProcessModulesEx>(m_exports[EnumProcessModulesEx]);
  }
  PFN_GetModuleInformation GetGetModuleInformation() const {
    return reinterpret_cast<PFN_GetModuleInformation>(m_exports[GetModuleInformation]);
  }
  PFN_GetModuleFileNameExW GetGetModuleFileNameExW() const {
    return reinterpret_cast<PFN_GetModuleFileNameExW>(m_exports[GetModuleFileNameExW]);
  }
  PFN_GetModuleBaseNameW GetGetModuleBaseNameW() const {
    return reinterpret_cast<PFN_GetModuleBaseNameW>(m_exports[GetModuleBaseNameW]);
  }

 private:
  static const char* const NAMES[EXPORT_COUNT];
  FARPROC m_exports[EXPORT_COUNT] = {};
};

}  // namespace qv
