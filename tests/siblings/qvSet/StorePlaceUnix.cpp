#include <sys/stat.h>

#include <qvplatform/config.h>

#include "SettingsTestSupport.h"

namespace settingstest {

bool UseDataFolder(const std::string& folder) {
  qvp::SetConfigFolder(qvp::ConfigKey::DataDir, folder);
  return true;
}

// Readable and writable by the owner alone: 0700 for a folder, 0600 for a file.
bool IsPrivate(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & 0777) == (S_ISDIR(st.st_mode) ? 0700u : 0600u);
}

}  // namespace settingstest
