// The private registry of a test process: both predefined roots moved onto keys of a scratch key
// below the real HKEY_CURRENT_USER, named by the process id and a count.
#include <qvplatform/registry.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "../config/KnownFoldersWin.h"
#include "PrivateRegistryWin.h"

namespace {

constexpr WCHAR SCRATCH_ROOT[] = TEXT("Software\\qvPrivateRegistry");

class CPrivateRegistry {
 public:
  ~CPrivateRegistry() {
    std::lock_guard<std::mutex> guard(m_lock);
    Drop();
  }

  void Reset() {
    std::lock_guard<std::mutex> guard(m_lock);
    Drop();
    m_path = std::wstring(SCRATCH_ROOT) + TEXT("\\") + std::to_wstring(GetCurrentProcessId()) + TEXT("-") +
             std::to_wstring(++m_count);
    const std::wstring machine = m_path + TEXT("\\HKLM");
    const std::wstring user = m_path + TEXT("\\HKCU");
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, machine.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                     &m_machine, nullptr);
    if (status == ERROR_SUCCESS)
      status =
          RegCreateKeyExW(HKEY_CURRENT_USER, user.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_user, nullptr);
    if (status == ERROR_SUCCESS) status = RegOverridePredefKey(HKEY_LOCAL_MACHINE, m_machine);
    if (status == ERROR_SUCCESS) status = RegOverridePredefKey(HKEY_CURRENT_USER, m_user);
    if (status != ERROR_SUCCESS) {
      // A test that goes on would read and write the real hives. The process ends at once, without
      // a message box that waits for a user who is not there, and without its exit-time clean-up,
      // which would wait for the lock held here.
      fprintf(stderr, "no private registry for this test process: error %ld\n", static_cast<long>(status));
      fflush(stderr);
      TerminateProcess(GetCurrentProcess(), 3);
    }
  }

  bool IsPrivate() {
    std::lock_guard<std::mutex> guard(m_lock);
    return !m_path.empty();
  }

 private:
  // The roots back on the real hives first: the scratch key lies below the real HKEY_CURRENT_USER.
  void Drop() {
    if (m_path.empty()) return;
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    for (HKEY* key : {&m_machine, &m_user}) {
      if (*key != nullptr) RegCloseKey(*key);
      *key = nullptr;
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, m_path.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, m_path.c_str());
    // The scratch root stays: deleting it while empty could pull it away from under another test
    // process that is just creating its own key below it.
    m_path.clear();
  }

  std::mutex m_lock;
  std::wstring m_path;
  unsigned m_count = 0;
  HKEY m_machine = nullptr;
  HKEY m_user = nullptr;
};

CPrivateRegistry g_registry;

}  // namespace

namespace qvp {

void ResetRegistry() {
  g_registry.Reset();
  // The user's known folders as the data folder has them.
  config::WriteKnownFolders();
}

namespace registry {

bool IsPrivate() { return g_registry.IsPrivate(); }

}  // namespace registry

}  // namespace qvp
