// The platform layer's folders on Linux: from the environment, with defaults under one root.
#include "ConfigDefaults.h"

#include <cstdlib>
#include <dlfcn.h>

namespace {

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value ? std::string(value) : std::string();
}

// "/opt/lib" gives "/opt", "/lib" gives "/" and a bare "lib" gives ".".
std::string Parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

namespace qvp {

std::string GetPlatformLibraryFolder() {
  static const std::string folder = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&GetPlatformLibraryFolder), &info) == 0 || info.dli_fname == nullptr)
      return std::string(".");
    // Resolves symbolic links, so the folder is the one that holds the real file; if that fails,
    // the name the loader reports is used. The result is malloc's, hence the free, which accepts
    // null.
    char* real = realpath(info.dli_fname, nullptr);
    std::string path = real ? real : info.dli_fname;
    free(real);
    return Parent(path);
  }();
  return folder;
}

namespace config {

// A variable that is set but empty counts as not set, because Env returns an empty string for
// both.
std::string DefaultFolder(ConfigKey key) {
  switch (key) {
    case ConfigKey::Root: {
      std::string env = Env("QV_ROOT");
      // For a library in "/opt/qv/lib" the root is "/opt/qv".
      return env.empty() ? Parent(GetPlatformLibraryFolder()) : env;
    }
    case ConfigKey::RegistryDir: {
      std::string env = Env("QV_REGISTRY_DIR");
      return env.empty() ? GetConfigFolder(ConfigKey::Root) + "/registry" : env;
    }
    case ConfigKey::SystemDir: {
      std::string env = Env("QV_SYSTEM_DIR");
      // Hangs on the library's folder and not on Root, so QV_ROOT alone does not move it.
      return env.empty() ? GetPlatformLibraryFolder() + "/system" : env;
    }
    case ConfigKey::DataDir: {
      std::string env = Env("QV_DATA_DIR");
      return env.empty() ? GetConfigFolder(ConfigKey::Root) + "/data" : env;
    }
  }
  return {};
}

std::string DefaultDriveFolder(char upper) {
  std::string name = std::string("QV_DRIVE_") + upper;
  std::string folder = Env(name.c_str());
  // Only C falls back to the root; another letter without its variable gives an empty string.
  if (folder.empty() && upper == 'C') folder = GetConfigFolder(ConfigKey::Root);
  return folder;
}

// Every reader here looks the folders up again once the generation changed.
void FolderReplaced(ConfigKey) {}

}  // namespace config
}  // namespace qvp
