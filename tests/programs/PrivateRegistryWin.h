// The machine's and the user's registry of one test, on Windows: both predefined keys of this
// process are pointed at scratch keys of their own below the user's key, which go again after the
// test, so that no test sees another's keys nor leaves its own behind.
#pragma once

#include <windows.h>

#include <string>
#include "qvWString.h"

namespace programs {

class CPrivateRegistry {
 public:
  CPrivateRegistry() {
    static LONG s_count = 0;
    m_root = TEXT("Software\\Korvane\\Tests\\") + std::to_wstring(GetCurrentProcessId()) + TEXT("-") +
             std::to_wstring(InterlockedIncrement(&s_count));
    m_ok = Override(HKEY_LOCAL_MACHINE, TEXT("Machine")) && Override(HKEY_CURRENT_USER, TEXT("User"));
  }
  ~CPrivateRegistry() {
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegDeleteTreeW(HKEY_CURRENT_USER, m_root.c_str());
  }
  CPrivateRegistry(const CPrivateRegistry&) = delete;
  CPrivateRegistry& operator=(const CPrivateRegistry&) = delete;

  bool IsReady() const { return m_ok; }

 private:
  bool Override(HKEY predefined, const WCHAR* name) {
    HKEY scratch = nullptr;
    const qv::WString path = m_root + TEXT("\\") + name;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &scratch, nullptr) !=
        ERROR_SUCCESS)
      return false;
    const bool done = RegOverridePredefKey(predefined, scratch) == ERROR_SUCCESS;
    RegCloseKey(scratch);
    return done;
  }

  qv::WString m_root;
  bool m_ok = false;
};

}  // namespace programs
