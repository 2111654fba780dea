// The installation on the platform layer: its own registry files and data folder beside bin, drive
// C: at its root, and a host manifest that the browser's folder takes a copy of.
#include "InstallationSystem.h"

#include <qvplatform/config.h>

#include "Installation.h"

namespace fs = std::filesystem;

namespace qvinstall {

fs::path ProgramFolder() {
  WCHAR path[MAX_PATH * 4];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  if (length == 0 || length >= MAX_PATH * 4) return {};
  // The loader answers with the Windows form of the path; the copying works on the file system's.
  DWORD error = 0;
  std::string file = qvp::MapPath(path, &error);
  if (file.empty()) return {};
  return fs::path(file).parent_path();
}

std::string ProgramFileName(const std::string& name) { return name; }

bool UseInstallationRegistry(const fs::path& root) {
  qvp::SetConfigFolder(qvp::ConfigKey::RegistryDir, (root / "registry").string());
  return true;
}

void UseInstallationDataFolder(const fs::path& root) {
  qvp::SetConfigFolder(qvp::ConfigKey::DataDir, (root / "data").string());
}

// Drive C: is the root by the platform's default, so a copy of the whole folder runs as it is.
qv::WString RegistryFolderPath(const fs::path&, const qv::WString& relative) { return TEXT("C:\\") + relative; }

qv::WString InstallationSilo(const fs::path&) { return SILO_NAME; }

bool SetAccess(const fs::path& path, Access access) {
  const fs::perms perms = access == Access::Private ? fs::perms::owner_all
                                                    : fs::perms::owner_read | fs::perms::owner_write |
                                                          fs::perms::group_read | fs::perms::others_read;
  std::error_code error;
  fs::permissions(path, perms, fs::perm_options::replace, error);
  return !error;
}

bool RegisterHostManifest(const char*, const fs::path&) { return true; }

}  // namespace qvinstall
