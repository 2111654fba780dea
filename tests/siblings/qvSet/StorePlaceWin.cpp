#include <windows.h>

#include "SettingsTestSupport.h"
#include "qvPrivateSecurityWin.h"

namespace settingstest {
namespace {

qv::WString Wide(const std::string& text) {
  int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  qv::WString out(static_cast<size_t>(units > 0 ? units : 0), TEXT('\0'));
  if (units > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), units);
  return out;
}

}  // namespace

// The product's store is in the user's local application data, a known folder of the user that
// no test process gets a copy of its own of.
bool UseDataFolder(const std::string&) { return false; }

// Owned by this user, and nobody but the user and the system may change it.
bool IsPrivate(const std::string& path) {
  HANDLE object = CreateFileW(Wide(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (object == INVALID_HANDLE_VALUE) return false;
  bool own = qvsib::IsUsersOwn(object);
  CloseHandle(object);
  return own;
}

}  // namespace settingstest
