// The product silo this module belongs to, found through "isolate.ini" above the module's folder:
// its name (a braced GUID), its registry root below HKEY_LOCAL_MACHINE, the registry view of its
// keys and its common data folder. Read once per process; a failed read is tried again next time.
#pragma once

#include <windows.h>

namespace qv {

class CSiloInfo {
 public:
  static bool Initialize();
  // Null (traced) when no silo is known.
  static const WCHAR* GetSiloName();
  static const WCHAR* GetRegistryRoot();
  // 0 or KEY_WOW64_32KEY, to be OR-ed into the access of every key of the silo.
  static REGSAM GetRegistryView();
  // Never null; empty when no silo is known or the folder cannot be expanded.
  static const WCHAR* GetSiloDataFolder();

  // Test seams: the module path the search starts from (null: this module's own), and a return
  // to the state at start-up.
  static void SetModulePathForTest(const WCHAR* path);
  static void ResetForTest();
};

// The full path of "isolate.ini", searched from this module's folder up to the root. A candidate
// that another user owns or that others may write is skipped (and traced): the file decides where
// the configuration, and with it the modules that get loaded, comes from.
DWORD FindIsolateIni(WCHAR out[MAX_PATH]);
DWORD GetIsolationRegHive(WCHAR out[100], const WCHAR* iniPath);
DWORD GetIsolationRegistryView(REGSAM* out, const WCHAR* iniPath);
bool IsGuidString(const WCHAR* text);

}  // namespace qv
