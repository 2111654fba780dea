// The platform layer's folders: each system's defaults (ConfigDefaults.h), replaced by tests.
#include <qvplatform/config.h>

#include <cctype>
#include <atomic>
#include <map>
#include <mutex>

#include "ConfigDefaults.h"

namespace {

struct Config {
  std::mutex lock;
  std::map<qvp::ConfigKey, std::string> folders;
  std::map<char, std::string> drives;
  // Raised by the setters only, not when a getter stores a default. A caller that keeps a folder
  // compares this number with the one it remembered to learn that it must look again.
  std::atomic<uint64_t> generation{1};
};

Config& GetConfig() {
  // Never deleted, so lookups made while other statics are being destroyed still find a live lock
  // and maps.
  static Config* config = new Config;
  return *config;
}

}  // namespace

namespace qvp {

std::string GetConfigFolder(ConfigKey key) {
  Config& c = GetConfig();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.folders.find(key);
    if (it != c.folders.end()) return it->second;
  }
  std::string folder = config::DefaultFolder(key);  // may recurse for the root; computed outside the lock
  std::lock_guard<std::mutex> guard(c.lock);
  // Another thread may have stored a folder between the two locked blocks. emplace then keeps that
  // entry and returns it, so a default never overwrites a folder that was set.
  return c.folders.emplace(key, folder).first->second;
}

std::string GetDriveFolder(char letter) {
  // 'c' and 'C' share one entry; the cast keeps a negative char from being passed to toupper.
  char upper = static_cast<char>(toupper(static_cast<unsigned char>(letter)));
  if (upper < 'A' || upper > 'Z') return {};
  Config& c = GetConfig();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.drives.find(upper);
    if (it != c.drives.end()) return it->second;
  }
  std::string folder = config::DefaultDriveFolder(upper);
  std::lock_guard<std::mutex> guard(c.lock);
  return c.drives.emplace(upper, folder).first->second;
}

uint64_t GetConfigGeneration() { return GetConfig().generation.load(std::memory_order_acquire); }

// Replace Root before the folders derived from it are first looked up, since a default stays
// stored as it was computed then.
void SetConfigFolder(ConfigKey key, const std::string& folder) {
  Config& c = GetConfig();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    c.folders[key] = folder;
    c.generation.fetch_add(1, std::memory_order_release);
  }
  // Must follow the release of the lock: the Windows version calls GetConfigFolder, which takes
  // the same non-recursive mutex.
  config::FolderReplaced(key);
}

void SetDriveFolder(char letter, const std::string& folder) {
  Config& c = GetConfig();
  std::lock_guard<std::mutex> guard(c.lock);
  c.drives[static_cast<char>(toupper(static_cast<unsigned char>(letter)))] = folder;
  c.generation.fetch_add(1, std::memory_order_release);
}

}  // namespace qvp
