// The platform layer's folders, from the environment with defaults under one root.
#include <qvplatform/config.h>

#include <cctype>
#include <cstdlib>
#include <dlfcn.h>
#include <atomic>
#include <map>
#include <mutex>

namespace {

struct Config {
  std::mutex lock;
  std::map<qvp::ConfigKey, std::string> folders;
  std::map<char, std::string> drives;
  std::atomic<uint64_t> generation{1};
};

Config& GetConfig() {
  static Config* config = new Config;
  return *config;
}

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value ? std::string(value) : std::string();
}

std::string Parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string DefaultFolder(qvp::ConfigKey key) {
  switch (key) {
    case qvp::ConfigKey::Root: {
      std::string env = Env("QV_ROOT");
      return env.empty() ? Parent(qvp::GetPlatformLibraryFolder()) : env;
    }
    case qvp::ConfigKey::RegistryDir: {
      std::string env = Env("QV_REGISTRY_DIR");
      return env.empty() ? qvp::GetConfigFolder(qvp::ConfigKey::Root) + "/registry" : env;
    }
    case qvp::ConfigKey::SystemDir: {
      std::string env = Env("QV_SYSTEM_DIR");
      return env.empty() ? qvp::GetPlatformLibraryFolder() + "/system" : env;
    }
    case qvp::ConfigKey::DataDir: {
      std::string env = Env("QV_DATA_DIR");
      return env.empty() ? qvp::GetConfigFolder(qvp::ConfigKey::Root) + "/data" : env;
    }
  }
  return {};
}

}  // namespace

namespace qvp {

std::string GetPlatformLibraryFolder() {
  static const std::string folder = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&GetPlatformLibraryFolder), &info) == 0 || info.dli_fname == nullptr)
      return std::string(".");
    char* real = realpath(info.dli_fname, nullptr);
    std::string path = real ? real : info.dli_fname;
    free(real);
    return Parent(path);
  }();
  return folder;
}

std::string GetConfigFolder(ConfigKey key) {
  Config& c = GetConfig();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.folders.find(key);
    if (it != c.folders.end()) return it->second;
  }
  std::string folder = DefaultFolder(key);  // may recurse for the root; computed outside the lock
  std::lock_guard<std::mutex> guard(c.lock);
  return c.folders.emplace(key, folder).first->second;
}

std::string GetDriveFolder(char letter) {
  char upper = static_cast<char>(toupper(static_cast<unsigned char>(letter)));
  if (upper < 'A' || upper > 'Z') return {};
  Config& c = GetConfig();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.drives.find(upper);
    if (it != c.drives.end()) return it->second;
  }
  std::string name = std::string("QV_DRIVE_") + upper;
  std::string folder = Env(name.c_str());
  if (folder.empty() && upper == 'C') folder = GetConfigFolder(ConfigKey::Root);
  std::lock_guard<std::mutex> guard(c.lock);
  return c.drives.emplace(upper, folder).first->second;
}

uint64_t GetConfigGeneration() { return GetConfig().generation.load(std::memory_order_acquire); }

void SetConfigFolder(ConfigKey key, const std::string& folder) {
  Config& c = GetConfig();
  std::lock_guard<std::mutex> guard(c.lock);
  c.folders[key] = folder;
  c.generation.fetch_add(1, std::memory_order_release);
}

void SetDriveFolder(char letter, const std::string& folder) {
  Config& c = GetConfig();
  std::lock_guard<std::mutex> guard(c.lock);
  c.drives[static_cast<char>(toupper(static_cast<unsigned char>(letter)))] = folder;
  c.generation.fetch_add(1, std::memory_order_release);
}

}  // namespace qvp
