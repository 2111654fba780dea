#include <windows.h>

#include "SettingsTestSupport.h"
#include "qvPrivateSecurityWin.h"
#include "qvWidePathWin.h"

namespace settingstest {

// The product's store is in the user's local application data, a known folder of the user that
// no test process gets a copy of its own of.
bool UseDataFolder(const std::string&) { return false; }

// Owned by this user, and nobody but the user and the system may change it.
bool IsPrivate(const std::string& path) {
  HANDLE object =
      CreateFileW(qvsib::WidePath(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (object == INVALID_HANDLE_VALUE) return false;
  bool own = qvsib::IsUsersOwn(object);
  CloseHandle(object);
  return own;
}

}  // namespace settingstest
