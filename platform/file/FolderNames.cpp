#include "FolderNames.h"

#include "PathText.h"
#include "Utf.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qvp::file {
namespace {

// A listing is trusted only when the folder last changed this long before it was read: well
// beyond the file-system clock's tick.
constexpr long long SETTLED_NS = 100'000'000;
// Bounds of what the cache keeps; beyond them it starts again empty.
constexpr size_t MAX_FOLDERS = 256;
constexpr size_t MAX_NAMES = 8192;

long long Nanoseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The folded form of a file-system name; false for a name that is not UTF-8, which no Windows
// name matches.
bool Fold(const char* name, size_t length, std::u16string& out) {
  out.clear();
  bool ascii = true;
  for (size_t k = 0; k < length && ascii; ++k) ascii = static_cast<unsigned char>(name[k]) < 0x80;
  if (ascii) {
    out.resize(length);
    for (size_t k = 0; k < length; ++k) out[k] = path::FoldCase(static_cast<unsigned char>(name[k]));
    return true;
  }
  if (!utf::ToUtf16(name, length, out)) return false;
  for (char16_t& c : out) c = path::FoldCase(c);
  return true;
}

struct CListing {
  dev_t device = 0;
  ino_t inode = 0;
  long long modified = 0;
  long long changed = 0;
  std::unordered_map<std::u16string, std::vector<std::string>> names;

  bool Describes(const struct stat& st) const {
    return device == st.st_dev && inode == st.st_ino && modified == Nanoseconds(st.st_mtim) &&
           changed == Nanoseconds(st.st_ctim);
  }
};

int Answer(const CListing& listing, const std::u16string& key, const std::string& name, std::string& found) {
  auto it = listing.names.find(key);
  if (it == listing.names.end()) return 0;
  for (const std::string& entry : it->second) {
    if (entry == name) {  // made as written since it was looked for: that one
      found = name;
      return 1;
    }
  }
  if (it->second.size() > 1) return 2;
  found = it->second.front();
  return 1;
}

// Reads folder's names; false when it cannot be listed.
bool Read(const std::string& folder, const struct stat& st, CListing& listing) {
  DIR* stream = opendir(folder.empty() ? "." : folder.c_str());
  if (stream == nullptr) return false;
  listing.device = st.st_dev;
  listing.inode = st.st_ino;
  listing.modified = Nanoseconds(st.st_mtim);
  listing.changed = Nanoseconds(st.st_ctim);
  std::u16string key;
  while (dirent* entry = readdir(stream)) {
    const size_t length = strlen(entry->d_name);
    if (Fold(entry->d_name, length, key)) listing.names[key].emplace_back(entry->d_name, length);
  }
  closedir(stream);
  return true;
}

bool IsAscii(const char* text, size_t length) {
  for (size_t k = 0; k < length; ++k)
    if (static_cast<unsigned char>(text[k]) >= 0x80) return false;
  return true;
}

// Looks name up in folder's listing as it is read, keeping nothing. Most names are ASCII on both
// sides: compared as they are, without a conversion.
int Scan(const std::string& folder, const std::u16string& key, const std::string& name, std::string& found) {
  DIR* stream = opendir(folder.empty() ? "." : folder.c_str());
  if (stream == nullptr) return NO_FOLDER;
  const bool asciiName = IsAscii(name.data(), name.size());
  int matches = 0;
  std::u16string entryKey;
  while (dirent* entry = readdir(stream)) {
    const size_t length = strlen(entry->d_name);
    if (asciiName && IsAscii(entry->d_name, length)) {
      if (length != key.size()) continue;
      size_t k = 0;
      while (k < length && path::FoldCase(static_cast<unsigned char>(entry->d_name[k])) == key[k]) ++k;
      if (k != length) continue;
    } else if (!Fold(entry->d_name, length, entryKey) || entryKey != key) {
      continue;
    }
    if (name == entry->d_name) {  // made as written since it was looked for: that one
      found = name;
      matches = 1;
      break;
    }
    if (++matches == 1) found = entry->d_name;
  }
  closedir(stream);
  return matches > 1 ? 2 : matches;
}

class CFolderNameCache {
 public:
  int Match(const std::string& folder, const std::string& name, std::string& found) {
    std::u16string key;
    struct stat st {};
    if (stat(folder.empty() ? "." : folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return NO_FOLDER;
    if (!Fold(name.data(), name.size(), key)) return 0;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      auto it = m_folders.find(folder);
      if (it != m_folders.end() && it->second.Describes(st)) return Answer(it->second, key, name, found);
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const bool settled = Nanoseconds(now) - std::max(Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)) > SETTLED_NS;
    if (!settled) return Scan(folder, key, name, found);  // it may change again within the tick
    CListing listing;
    if (!Read(folder, st, listing)) return NO_FOLDER;
    const int result = Answer(listing, key, name, found);
    std::lock_guard<std::mutex> guard(m_lock);
    if (listing.names.size() > MAX_NAMES) {
      m_folders.erase(folder);
    } else {
      if (m_folders.size() >= MAX_FOLDERS) m_folders.clear();
      m_folders[folder] = std::move(listing);
    }
    return result;
  }

 private:
  std::mutex m_lock;
  std::unordered_map<std::string, CListing> m_folders;
};

CFolderNameCache& Cache() {
  // Never destroyed: file functions may run from other libraries' static destructors.
  static CFolderNameCache* cache = new CFolderNameCache();
  return *cache;
}

}  // namespace

int MatchInFolder(const std::string& folder, const std::string& name, std::string& found) {
  return Cache().Match(folder, name, found);
}

}  // namespace qvp::file
