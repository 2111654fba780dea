#include "FolderNames.h"

#include "PathText.h"
#include "Utf.h"

#include <dirent.h>
#include <limits.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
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
constexpr size_t MAX_PATHS = 1024;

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
  // The change watch that keeps the names exact, or -1: then only the times vouch for them.
  int watch = -1;
  // Renewed whenever the names change, from a count that never repeats.
  uint64_t serial = 0;
  // Its path ends in a symbolic link, which may lead elsewhere without a change of the names above.
  bool linked = true;
  std::unordered_map<std::u16string, std::vector<std::string>> names;

  bool Describes(const struct stat& st) const {
    if (device != st.st_dev || inode != st.st_ino) return false;
    return watch >= 0 || (modified == Nanoseconds(st.st_mtim) && changed == Nanoseconds(st.st_ctim));
  }

  void Add(const char* name, size_t length) {
    std::u16string key;
    if (!Fold(name, length, key)) return;
    std::vector<std::string>& entries = names[key];
    for (const std::string& entry : entries)
      if (entry.size() == length && entry.compare(0, length, name, length) == 0) return;
    entries.emplace_back(name, length);
  }

  void Remove(const char* name, size_t length) {
    std::u16string key;
    if (!Fold(name, length, key)) return;
    auto it = names.find(key);
    if (it == names.end()) return;
    std::vector<std::string>& entries = it->second;
    for (size_t k = 0; k < entries.size(); ++k) {
      if (entries[k].size() == length && entries[k].compare(0, length, name, length) == 0) {
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      }
    }
    if (entries.empty()) names.erase(it);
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

// Reads the names of the open folder (taking over descriptor); false when it cannot be listed.
bool Read(int descriptor, CListing& listing) {
  DIR* stream = fdopendir(descriptor);
  if (stream == nullptr) {
    close(descriptor);
    return false;
  }
  std::u16string key;
  while (dirent* entry = readdir(stream)) {
    const size_t length = strlen(entry->d_name);
    if (Fold(entry->d_name, length, key)) listing.names[key].emplace_back(entry->d_name, length);
  }
  closedir(stream);
  return true;
}

// File systems whose every change of a folder's names, by any process, reaches a change watch
// (not network or user-space ones, where a change made elsewhere reports nothing here).
bool WatchSeesEveryChange(int descriptor) {
  struct statfs fs {};
  if (fstatfs(descriptor, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case XFS_SUPER_MAGIC: return true;
    default: return false;
  }
}

// Set in a forked child, which shares its parent's change-watch queue and so must not read it.
std::atomic<bool> g_forked{false};
const int g_atforkRegistered = pthread_atfork(nullptr, nullptr, [] { g_forked.store(true); });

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
  int Match(const std::string& folder, const std::string& name, std::string& found, uint64_t& serial) {
    serial = 0;
    std::u16string key;
    struct stat st {};
    const char* path = folder.empty() ? "." : folder.c_str();
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return NO_FOLDER;
    if (!Fold(name.data(), name.size(), key)) return 0;
    std::unique_lock<std::mutex> guard(m_lock);
    TakeChanges();
    auto it = m_folders.find(folder);
    if (it != m_folders.end()) {
      if (it->second.Describes(st)) {
        if (it->second.watch >= 0) serial = it->second.serial;
        return Answer(it->second, key, name, found);
      }
      Forget(it);
    }
    // Read while the lock is held, so that no change reported meanwhile passes by the listing.
    const int descriptor = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return NO_FOLDER;
    struct stat opened {};
    if (fstat(descriptor, &opened) != 0) {
      close(descriptor);
      return NO_FOLDER;
    }
    CListing listing;
    listing.device = opened.st_dev;
    listing.inode = opened.st_ino;
    listing.modified = Nanoseconds(opened.st_mtim);
    listing.changed = Nanoseconds(opened.st_ctim);
    // Watched before it is read: a change during the reading is reported and applied after it.
    listing.watch = Watch(descriptor);
    struct stat link {};
    listing.linked = lstat(path, &link) != 0 || S_ISLNK(link.st_mode);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const bool settled = Nanoseconds(now) - std::max(listing.modified, listing.changed) > SETTLED_NS;
    if (listing.watch < 0 && !settled) {  // it may change again within the file-system clock's tick
      close(descriptor);
      guard.unlock();
      return Scan(folder, key, name, found);
    }
    if (!Read(descriptor, listing)) {
      Unwatch(listing.watch);
      return NO_FOLDER;
    }
    const int result = Answer(listing, key, name, found);
    if (listing.names.size() > MAX_NAMES) {
      Unwatch(listing.watch);
      return result;
    }
    if (m_folders.size() >= MAX_FOLDERS) {
      while (!m_folders.empty()) Forget(m_folders.begin());
    }
    const int watch = listing.watch;
    listing.serial = ++m_serials;
    if (watch >= 0) serial = listing.serial;
    m_folders.emplace(folder, std::move(listing));
    if (watch >= 0) m_watched[watch].push_back(folder);
    return result;
  }

  void Remember(const std::string& asked, const std::string& found, const std::vector<CTrailStep>& trail) {
    if (trail.empty()) return;
    for (const CTrailStep& step : trail)
      if (step.serial == 0) return;  // a folder whose names no watch keeps exact
    std::lock_guard<std::mutex> guard(m_lock);
    for (size_t k = 1; k < trail.size(); ++k) {
      auto listing = m_folders.find(trail[k].folder);
      if (listing == m_folders.end() || listing->second.linked) return;
    }
    auto top = m_folders.find(trail.front().folder);
    if (top == m_folders.end() || top->second.serial != trail.front().serial) return;
    if (m_paths.size() >= MAX_PATHS) m_paths.clear();
    m_paths[asked] = CKnownPath{found, top->second.device, top->second.inode, trail};
  }

  bool Known(std::string& path) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_paths.empty()) return false;
    auto it = m_paths.find(path);
    if (it == m_paths.end()) return false;
    // The first folder stands where it stood (nothing reports a change above it); every folder
    // below it is vouched for by its parent's unchanged names.
    const CKnownPath& known = it->second;
    struct stat st {};
    const std::string& top = known.trail.front().folder;
    const bool same =
        stat(top.empty() ? "." : top.c_str(), &st) == 0 && st.st_dev == known.device && st.st_ino == known.inode;
    TakeChanges();
    it = m_paths.find(path);  // taking the changes may have dropped it
    if (it == m_paths.end()) return false;
    if (same) {
      bool current = true;
      for (const CTrailStep& step : it->second.trail) {
        auto listing = m_folders.find(step.folder);
        current = listing != m_folders.end() && listing->second.serial == step.serial;
        if (!current) break;
      }
      if (current) {
        path = it->second.found;
        return true;
      }
    }
    m_paths.erase(it);
    return false;
  }

 private:
  static constexpr uint32_t NAME_CHANGES = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  // The folder is gone or its watch ended (the last two are reported without being asked for).
  static constexpr uint32_t WATCH_GONE = IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT;

  // A watch of the open folder's names; -1 where none can be had or it would not see everything.
  int Watch(int descriptor) {
    if (g_forked.load(std::memory_order_relaxed)) return -1;
    if (m_queue < 0) {
      m_queue = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (m_queue < 0) return -1;
    }
    if (!WatchSeesEveryChange(descriptor)) return -1;
    // The descriptor's own link, so that the watch is on the folder that is read.
    const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
    return inotify_add_watch(m_queue, self.c_str(), NAME_CHANGES | IN_DELETE_SELF | IN_ONLYDIR);
  }

  void Unwatch(int watch) {
    if (watch < 0) return;
    auto it = m_watched.find(watch);
    if (it != m_watched.end() && !it->second.empty()) return;  // another spelling of the folder uses it
    if (it != m_watched.end()) m_watched.erase(it);
    inotify_rm_watch(m_queue, watch);
  }

  void Forget(std::unordered_map<std::string, CListing>::iterator it) {
    const int watch = it->second.watch;
    const std::string folder = it->first;
    m_folders.erase(it);
    if (watch < 0) return;
    auto users = m_watched.find(watch);
    if (users != m_watched.end()) {
      auto& folders = users->second;
      folders.erase(std::remove(folders.begin(), folders.end(), folder), folders.end());
    }
    Unwatch(watch);
  }

  // Forgets every watched listing: changes may have passed unseen.
  void ForgetWatched() {
    for (auto it = m_folders.begin(); it != m_folders.end();) {
      auto next = std::next(it);
      if (it->second.watch >= 0) Forget(it);
      it = next;
    }
  }

  // Applies the reported changes to the watched listings.
  void TakeChanges() {
    if (m_queue < 0) return;
    if (g_forked.load(std::memory_order_relaxed)) {  // the queue is the parent's
      m_folders.clear();
      m_watched.clear();
      m_paths.clear();
      close(m_queue);
      m_queue = -1;
      return;
    }
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t length = read(m_queue, buffer, sizeof buffer);
      if (length <= 0) {
        if (length < 0 && errno == EINTR) continue;
        if (length < 0 && errno != EAGAIN) ForgetWatched();  // the queue failed: trust no listing
        return;
      }
      for (ssize_t at = 0; at < length;) {
        const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          ForgetWatched();
          continue;
        }
        auto users = m_watched.find(event->wd);
        if (users == m_watched.end()) continue;
        if ((event->mask & WATCH_GONE) != 0) {
          const std::vector<std::string> folders = users->second;
          for (const std::string& folder : folders) {
            auto it = m_folders.find(folder);
            if (it != m_folders.end()) Forget(it);
          }
          continue;
        }
        if ((event->mask & NAME_CHANGES) == 0 || event->len == 0) continue;
        const size_t nameLength = strnlen(event->name, event->len);
        std::vector<std::string> overgrown;
        for (const std::string& folder : users->second) {
          CListing& listing = m_folders.at(folder);
          if ((event->mask & (IN_CREATE | IN_MOVED_TO)) != 0)
            listing.Add(event->name, nameLength);
          else
            listing.Remove(event->name, nameLength);
          listing.serial = ++m_serials;
          if (listing.names.size() > MAX_NAMES) overgrown.push_back(folder);
        }
        for (const std::string& folder : overgrown) Forget(m_folders.find(folder));
      }
      // A read that left room for another whole event emptied the queue: a change reported after
      // it is one made after this lookup began, so another read (which would fail) is not made.
      if (static_cast<size_t>(length) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer) return;
    }
  }

  std::mutex m_lock;
  std::unordered_map<std::string, CListing> m_folders;
  int m_queue = -1;                                             // the change-watch queue, made at the first watch
  std::unordered_map<int, std::vector<std::string>> m_watched;  // the folders each watch keeps exact
  uint64_t m_serials = 0;
  // Paths found in another case, with the folders that vouch for them.
  struct CKnownPath {
    std::string found;
    dev_t device;
    ino_t inode;
    std::vector<CTrailStep> trail;
  };
  std::unordered_map<std::string, CKnownPath> m_paths;
};

CFolderNameCache& Cache() {
  // Never destroyed: file functions may run from other libraries' static destructors.
  static CFolderNameCache* cache = new CFolderNameCache();
  return *cache;
}

}  // namespace

int MatchInFolder(const std::string& folder, const std::string& name, std::string& found, uint64_t* serial) {
  uint64_t ignored = 0;
  return Cache().Match(folder, name, found, serial ? *serial : ignored);
}

void RememberCase(const std::string& asked, const std::string& found, const std::vector<CTrailStep>& trail) {
  Cache().Remember(asked, found, trail);
}

bool KnownCase(std::string& path) { return Cache().Known(path); }

}  // namespace qvp::file
