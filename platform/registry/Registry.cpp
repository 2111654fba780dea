// The process-wide registry: hives, open keys and the registry functions.
#include "../file/PathText.h"
#include "../file/Utf.h"
#include "RegistryTree.h"

#include <qvplatform/config.h>
#include <qvplatform/file.h>
#include <qvplatform/trace.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

using qvp::reg::CRegKey;
using qvp::reg::CRegValue;

namespace {

// What a copy in memory was read from: a file changed by another process differs in one of these.
struct CFileStamp {
  bool m_exists = false;
  dev_t m_device = 0;
  ino_t m_inode = 0;
  off_t m_size = 0;
  struct timespec m_modified {};

  static CFileStamp Of(const struct stat& st) { return CFileStamp{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }
  bool operator==(const CFileStamp& o) const {
    return m_exists == o.m_exists && m_device == o.m_device && m_inode == o.m_inode && m_size == o.m_size &&
           m_modified.tv_sec == o.m_modified.tv_sec && m_modified.tv_nsec == o.m_modified.tv_nsec;
  }
};

// The lock file beside a hive file, shared by every process that uses the folder. Writers hold
// it exclusively while they read, change and store the hive; its first eight bytes, mapped, count
// the changes stored, so that a reader learns of another process's change without a system call.
struct CHiveShare {
  std::string m_folder;  // the registry folder it was opened in
  uint64_t m_folderGeneration = 0;  // the configuration's count when m_folder was last seen current
  pid_t m_process = 0;   // a forked child opens its own (a lock is shared with the parent's file)
  int m_fd = -1;
  std::atomic<uint64_t>* m_generation = nullptr;

  void Close() {
    if (m_generation) munmap(m_generation, sizeof(uint64_t));
    if (m_fd >= 0) close(m_fd);
    m_generation = nullptr;
    m_fd = -1;
    m_folder.clear();
  }
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the change count is shared between processes");

struct CHive {
  const char16_t* m_name;
  const char* m_file;
  std::shared_ptr<CRegKey> m_root;  // null until loaded
  CFileStamp m_stamp;               // of the file the copy in memory was read from or stored to
  uint64_t m_generation = 0;        // the change count when it was
  bool m_stale = false;             // holds a change that could not be stored: read the file again
  CHiveShare m_share;
};

struct COpenKey {
  std::shared_ptr<CRegKey> m_key;
  CHive* m_hive;
  REGSAM m_access;
};

struct CRegistry {
  std::recursive_mutex m_lock;
  CHive m_machine{u"HKEY_LOCAL_MACHINE", "HKEY_LOCAL_MACHINE.reg", nullptr, {}, 0, false, {}};
  CHive m_user{u"HKEY_CURRENT_USER", "HKEY_CURRENT_USER.reg", nullptr, {}, 0, false, {}};
  std::unordered_map<uintptr_t, COpenKey> m_open;
  // The handle last resolved and its entry (entries stay in place until erased): a key is
  // usually read several times in a row.
  uintptr_t m_lastHandle = 0;
  COpenKey* m_lastOpen = nullptr;
  uintptr_t m_next = 0x1000;
  // The hives' folder as last read from the configuration, and when.
  std::string m_folder;
  uint64_t m_folderGeneration = 0;
  bool m_inMemory = false;
};

CRegistry& Registry() {
  static CRegistry* registry = new CRegistry;  // keys may be closed by static destructors
  return *registry;
}

// The hives' folder, read again only when the configuration changed. Under the registry's lock.
const std::string& HiveFolder() {
  CRegistry& r = Registry();
  const uint64_t generation = qvp::GetConfigGeneration();
  if (r.m_folderGeneration != generation) {
    r.m_folder = qvp::GetConfigFolder(qvp::ConfigKey::RegistryDir);
    r.m_folderGeneration = generation;
    r.m_inMemory = r.m_folder == ":memory:";
  }
  return r.m_folder;
}

bool InMemory() {
  HiveFolder();
  return Registry().m_inMemory;
}

std::string HivePath(const CHive& hive) { return HiveFolder() + "/" + hive.m_file; }

FILETIME Now() {
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                       .count() /
                   100 +
               116444736000000000LL;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<ULONGLONG>(ticks) >> 32)};
}

void Trace(UCHAR level, UINT number, const std::string& text) {
  QvTraceWriteA(QvPlatformTraceProvider(), level, __FILE__, number, text.c_str());
}

void EnsureStandardKeys(CHive& hive) {
  CRegKey* software = hive.m_root->AddKey(u"Software");
  if (&hive == &Registry().m_machine) software->AddKey(u"Wow6432Node");
}

void MarkDeleted(CRegKey& key) {
  key.m_deleted = true;
  for (auto& [folded, child] : key.m_keys) MarkDeleted(*child);
}

bool SameValues(const std::vector<CRegValue>& a, const std::vector<CRegValue>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (a[k].m_name != b[k].m_name || a[k].m_type != b[k].m_type || a[k].m_data != b[k].m_data) return false;
  return true;
}

// Brings the copy in memory to what the file holds, keeping the key objects that handles hold:
// stored keys that the file no longer has are deleted, new ones are taken in. Volatile keys are
// this process's own and stay, unless the file now has a stored key of the same name.
void Merge(CRegKey& live, CRegKey& stored) {
  if (!live.m_volatile && !SameValues(live.m_values, stored.m_values)) {
    live.m_values = std::move(stored.m_values);
    live.m_lastWrite = Now();
  }
  for (auto it = live.m_keys.begin(); it != live.m_keys.end();) {
    CRegKey& child = *it->second;
    auto found = stored.m_keys.find(it->first);
    if (found == stored.m_keys.end() && child.m_volatile) {
      ++it;
      continue;
    }
    if (found == stored.m_keys.end() || child.m_volatile) {
      MarkDeleted(child);
      it = live.m_keys.erase(it);
      continue;
    }
    child.m_name = found->second->m_name;
    Merge(child, *found->second);
    stored.m_keys.erase(found);
    ++it;
  }
  for (auto& [folded, child] : stored.m_keys) {
    child->m_parent = &live;
    child->m_lastWrite = Now();
    live.m_keys.emplace(folded, child);
  }
}

// Opens the hive's lock file and maps its change count; without them (a folder this process
// cannot write) every access compares the file's stamp instead. After HiveFolder, under the lock.
void OpenShare(CHive& hive, bool writing) {
  CHiveShare& share = hive.m_share;
  const CRegistry& r = Registry();
  const std::string& folder = r.m_folder;
  const uint64_t generation = r.m_folderGeneration;
  if (share.m_fd >= 0 && share.m_folderGeneration != generation && share.m_folder == folder)
    share.m_folderGeneration = generation;  // the configuration changed, not this folder
  if (share.m_fd >= 0 && share.m_folderGeneration == generation && (!writing || share.m_process == getpid())) return;
  share.Close();
  if (writing) mkdir(folder.c_str(), 0700);  // a reader makes no folder
  std::string path = folder + "/" + hive.m_file + ".lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  // Only ever grown, so that no process cuts the count another one has written.
  if (fstat(fd, &st) != 0 ||
      (st.st_size < static_cast<off_t>(sizeof(uint64_t)) && ftruncate(fd, sizeof(uint64_t)) != 0)) {
    close(fd);
    return;
  }
  void* map = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    close(fd);
    return;
  }
  share.m_folder = folder;
  share.m_folderGeneration = generation;
  share.m_process = getpid();
  share.m_fd = fd;
  share.m_generation = static_cast<std::atomic<uint64_t>*>(map);
}

uint64_t Generation(const CHive& hive) {
  return hive.m_share.m_generation ? hive.m_share.m_generation->load(std::memory_order_acquire) : 0;
}

// Reads and parses the hive's file; an absent file is an empty hive.
LSTATUS ReadHive(const CHive& hive, CRegKey& root, CFileStamp& stamp) {
  std::string path = HivePath(hive);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  stamp = CFileStamp{};
  if (fd < 0 && errno == ENOENT) return ERROR_SUCCESS;
  if (fd < 0) {
    Trace(TRACE_LEVEL_ERROR, 1, "registry: cannot read " + path + ": " + strerror(errno));
    return ERROR_REGISTRY_CORRUPT;
  }
  struct stat st {};
  std::string bytes;
  char buffer[65536];
  ssize_t n = fstat(fd, &st) == 0 ? 0 : -1;
  int readError = n < 0 ? errno : 0;
  while (readError == 0 && ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)))
    if (n > 0) bytes.append(buffer, static_cast<size_t>(n));
  if (n < 0 && readError == 0) readError = errno;
  close(fd);
  if (readError != 0) {
    Trace(TRACE_LEVEL_ERROR, 1, "registry: cannot read " + path + ": " + strerror(readError));
    return ERROR_REGISTRY_CORRUPT;
  }
  std::string error;
  if (!qvp::reg::ParseRegFile(bytes.data(), bytes.size(), root, error)) {
    Trace(TRACE_LEVEL_ERROR, 2, "registry: refusing the malformed hive file " + path + ", " + error);
    return ERROR_REGISTRY_CORRUPT;
  }
  stamp = CFileStamp::Of(st);
  return ERROR_SUCCESS;
}

// Loads a hive on first use and reads it again when another process has stored a change since.
// A file that does not parse leaves the copy in memory as it was and fails the access (it is
// tried again next time), so a damaged file is never half-used nor overwritten. A writer holds
// the lock file and always compares the file's stamp, so that it never stores over a change it
// has not seen.
LSTATUS RefreshHive(CHive& hive, bool writing) {
  if (InMemory()) {
    if (!hive.m_root) {
      hive.m_root = std::make_shared<CRegKey>();
      hive.m_root->m_name = hive.m_name;
      EnsureStandardKeys(hive);
    }
    return ERROR_SUCCESS;
  }
  OpenShare(hive, writing);
  uint64_t generation = Generation(hive);
  const bool current = hive.m_root && !hive.m_stale && generation == hive.m_generation;
  if (current && !writing && hive.m_share.m_generation) return ERROR_SUCCESS;
  struct stat st {};
  CFileStamp now = stat(HivePath(hive).c_str(), &st) == 0 ? CFileStamp::Of(st) : CFileStamp{};
  if (current && now == hive.m_stamp) return ERROR_SUCCESS;
  CRegKey stored;
  stored.m_name = hive.m_name;
  CFileStamp stamp;
  LSTATUS status = ReadHive(hive, stored, stamp);
  if (status != ERROR_SUCCESS) return status;
  if (!hive.m_root) {
    hive.m_root = std::make_shared<CRegKey>();
    hive.m_root->m_name = hive.m_name;
  }
  Merge(*hive.m_root, stored);
  EnsureStandardKeys(hive);
  hive.m_stamp = stamp;
  hive.m_generation = generation;
  hive.m_stale = false;
  return ERROR_SUCCESS;
}

// The exclusive hold on a hive's lock file while one change is read, made and stored.
class CHiveLock {
 public:
  CHiveLock() = default;
  CHiveLock(const CHiveLock&) = delete;
  CHiveLock& operator=(const CHiveLock&) = delete;
  ~CHiveLock() {
    if (m_fd >= 0) flock(m_fd, LOCK_UN);
  }
  void Take(const CHive& hive) {
    int fd = hive.m_share.m_fd;
    if (fd < 0 || m_fd >= 0) return;
    int result;
    while ((result = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (result == 0) m_fd = fd;
  }

 private:
  int m_fd = -1;
};

// Writes the hive's file anew (a new file, flushed, renamed over the old one) and counts the
// change for the other processes. On failure the copy in memory is read again from the file
// at the next access, so that it never holds a change that was not stored.
LSTATUS SaveHive(CHive& hive) {
  if (InMemory() || !hive.m_root) return ERROR_SUCCESS;
  const std::string folder = HiveFolder();
  mkdir(folder.c_str(), 0700);
  std::u16string text = qvp::reg::FormatRegFile(*hive.m_root);
  std::string bytes = "\xFF\xFE";
  bytes.reserve(2 + 2 * text.size());
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  std::string path = HivePath(hive);
  std::string temp = path + ".new." + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  struct stat st {};
  ok = ok && fstat(fd, &st) == 0;
  if (fd >= 0) ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    Trace(TRACE_LEVEL_ERROR, 3, "registry: cannot store " + path + ": " + strerror(errno));
    unlink(temp.c_str());
    hive.m_stale = true;
    return ERROR_REGISTRY_IO_FAILED;
  }
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  hive.m_stamp = CFileStamp::Of(st);
  if (hive.m_share.m_generation)
    hive.m_generation = hive.m_share.m_generation->fetch_add(1, std::memory_order_acq_rel) + 1;
  return ERROR_SUCCESS;
}

LSTATUS Changed(CHive& hive, CRegKey& key) {
  key.m_lastWrite = Now();
  for (CRegKey* k = &key; k; k = k->m_parent)
    if (k->m_volatile) return ERROR_SUCCESS;
  return SaveHive(hive);
}

// The key a handle stands for, with its hive and rights.
// Valid while the registry's lock is held: the handle's entry or the hive keeps the key.
struct CResolved {
  CRegKey* m_key = nullptr;
  CHive* m_hive = nullptr;
  REGSAM m_access = 0;
};

// With lock, a change follows: the hive's lock file is taken first, so that the copy the change
// is made to is the one stored last.
LSTATUS Resolve(HKEY handle, CResolved& out, CHiveLock* lock = nullptr) {
  CRegistry& r = Registry();
  CHive* hive = nullptr;
  CRegKey* key = nullptr;
  REGSAM access = KEY_ALL_ACCESS;
  if (handle == HKEY_LOCAL_MACHINE || handle == HKEY_CURRENT_USER) {
    hive = handle == HKEY_LOCAL_MACHINE ? &r.m_machine : &r.m_user;
  } else {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value != r.m_lastHandle || r.m_lastOpen == nullptr) {
      auto it = r.m_open.find(value);
      if (it == r.m_open.end()) return ERROR_INVALID_HANDLE;
      r.m_lastHandle = value;
      r.m_lastOpen = &it->second;
    }
    hive = r.m_lastOpen->m_hive;
    key = r.m_lastOpen->m_key.get();
    access = r.m_lastOpen->m_access;
  }
  if (lock && !InMemory()) {
    OpenShare(*hive, true);
    lock->Take(*hive);
  }
  LSTATUS status = RefreshHive(*hive, lock != nullptr);
  if (status != ERROR_SUCCESS) return status;
  if (!key) key = hive->m_root.get();
  if (key->m_deleted) return ERROR_KEY_DELETED;
  out = CResolved{key, hive, access};
  return ERROR_SUCCESS;
}

LSTATUS SplitPath(LPCWSTR subKey, std::vector<std::u16string>& parts) {
  if (subKey == nullptr) return ERROR_SUCCESS;
  std::u16string path(subKey);
  if (!path.empty() && path.back() == u'\\') path.pop_back();
  if (path.empty()) return ERROR_SUCCESS;
  size_t start = 0;
  for (;;) {
    size_t cut = path.find(u'\\', start);
    std::u16string part = path.substr(start, cut == std::u16string::npos ? std::u16string::npos : cut - start);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > 255) return ERROR_INVALID_PARAMETER;
    // Line breaks cannot be stored in the hive file.
    if (part.find_first_of(u"\r\n") != std::u16string::npos) return ERROR_INVALID_PARAMETER;
    parts.push_back(part);
    if (cut == std::u16string::npos) return ERROR_SUCCESS;
    start = cut + 1;
  }
}

// Names from the hive's root down to key.
std::vector<std::u16string> PathOf(const CRegKey* key) {
  std::vector<std::u16string> parts;
  for (; key && key->m_parent; key = key->m_parent) parts.insert(parts.begin(), key->m_name);
  return parts;
}

// The full path below the hive's root, with the 32-bit view of HKLM\Software redirected.
std::vector<std::u16string> ViewPath(const CResolved& base, const std::vector<std::u16string>& parts, REGSAM access) {
  std::vector<std::u16string> full = PathOf(base.m_key);
  full.insert(full.end(), parts.begin(), parts.end());
  bool wow32 = (access & KEY_WOW64_RES) == KEY_WOW64_32KEY;
  if (wow32 && base.m_hive == &Registry().m_machine && !full.empty() && qvp::path::EqualNoCase(full[0], u"Software") &&
      (full.size() < 2 || !qvp::path::EqualNoCase(full[1], u"Wow6432Node")))
    full.insert(full.begin() + 1, u"Wow6432Node");
  return full;
}

std::shared_ptr<CRegKey> Walk(CHive& hive, const std::vector<std::u16string>& path) {
  std::shared_ptr<CRegKey> key = hive.m_root;
  for (const std::u16string& name : path) {
    auto it = key->m_keys.find(qvp::reg::Fold(name));
    if (it == key->m_keys.end()) return nullptr;
    key = it->second;
  }
  return key;
}

HKEY AddHandle(std::shared_ptr<CRegKey> key, CHive* hive, REGSAM access) {
  CRegistry& r = Registry();
  uintptr_t value = r.m_next;
  r.m_next += 4;
  r.m_open.emplace(value, COpenKey{std::move(key), hive, access});
  return reinterpret_cast<HKEY>(value);
}

bool Allowed(REGSAM granted, REGSAM needed) { return (granted & needed) == needed; }

// The existing key that sub-key names below handle in the view of access.
LSTATUS FindSubKey(HKEY handle, LPCWSTR subKey, REGSAM access, CResolved& base, std::shared_ptr<CRegKey>& key,
                   CHiveLock* lock = nullptr) {
  LSTATUS status = Resolve(handle, base, lock);
  if (status != ERROR_SUCCESS) return status;
  std::vector<std::u16string> parts;
  if ((status = SplitPath(subKey, parts)) != ERROR_SUCCESS) return status;
  key = Walk(*base.m_hive, ViewPath(base, parts, access));
  return key ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LSTATUS DeleteKey(HKEY handle, LPCWSTR subKey, REGSAM view, bool tree) {
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> guard(Registry().m_lock);
  CHiveLock lock;
  CResolved base;
  std::shared_ptr<CRegKey> key;
  LSTATUS status = FindSubKey(handle, subKey, view, base, key, &lock);
  if (status != ERROR_SUCCESS) return status;
  if (!key->m_parent) return ERROR_ACCESS_DENIED;  // a hive's root stays
  if (!tree && !key->m_keys.empty()) return ERROR_ACCESS_DENIED;
  CRegKey* parent = key->m_parent;
  parent->m_keys.erase(qvp::reg::Fold(key->m_name));
  MarkDeleted(*key);
  return Changed(*base.m_hive, *parent);
}

LSTATUS CopyName(const std::u16string& name, LPWSTR buffer, LPDWORD length) {
  if (buffer == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
  if (*length <= name.size()) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = 0;
  *length = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Copies data as RegQueryValueExW and RegEnumValueW hand it out.
LSTATUS CopyData(const CRegValue& value, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  if (data && !dataSize) return ERROR_INVALID_PARAMETER;
  if (type) *type = value.m_type;
  DWORD size = static_cast<DWORD>(value.m_data.size());
  if (data) {
    if (*dataSize < size) {
      *dataSize = size;
      return ERROR_MORE_DATA;
    }
    std::copy(value.m_data.begin(), value.m_data.end(), data);
  }
  if (dataSize) *dataSize = size;
  return ERROR_SUCCESS;
}

}  // namespace

namespace qvp {

void ResetRegistry() {
  CRegistry& r = Registry();
  std::lock_guard<std::recursive_mutex> guard(r.m_lock);
  r.m_open.clear();
  r.m_lastOpen = nullptr;
  for (CHive* hive : {&r.m_machine, &r.m_user}) {
    hive->m_root.reset();
    hive->m_stamp = CFileStamp{};
    hive->m_generation = 0;
    hive->m_stale = false;
    hive->m_share.Close();
  }
}

bool ParseRegFileForTest(const void* data, size_t size, std::string* error, std::u16string* formatted) {
  CRegKey root;
  std::string why;
  if (!reg::ParseRegFile(data, size, root, why)) {
    if (error) *error = why;
    return false;
  }
  if (formatted) *formatted = reg::FormatRegFile(root);
  return true;
}

}  // namespace qvp

extern "C" {

LSTATUS WINAPI RegOpenKeyExW(HKEY handle, LPCWSTR subKey, DWORD, REGSAM desired, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::lock_guard<std::recursive_mutex> guard(Registry().m_lock);
  CResolved base;
  std::shared_ptr<CRegKey> key;
  LSTATUS status = FindSubKey(handle, subKey, desired, base, key);
  if (status != ERROR_SUCCESS) return status;
  *result = AddHandle(std::move(key), base.m_hive, desired);
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCreateKeyExW(HKEY handle, LPCWSTR subKey, DWORD, LPWSTR, DWORD options, REGSAM desired,
                               struct _SECURITY_ATTRIBUTES*, PHKEY result, LPDWORD disposition) {
  if (result == nullptr || subKey == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::lock_guard<std::recursive_mutex> guard(Registry().m_lock);
  CHiveLock lock;
  CResolved base;
  LSTATUS status = Resolve(handle, base, &lock);
  if (status != ERROR_SUCCESS) return status;
  std::vector<std::u16string> parts;
  if ((status = SplitPath(subKey, parts)) != ERROR_SUCCESS) return status;
  std::vector<std::u16string> full = ViewPath(base, parts, desired);
  const bool makeVolatile = (options & REG_OPTION_VOLATILE) != 0;
  std::shared_ptr<CRegKey> key = base.m_hive->m_root;
  bool created = false;
  for (size_t k = 0; k < full.size(); ++k) {
    auto it = key->m_keys.find(qvp::reg::Fold(full[k]));
    if (it != key->m_keys.end()) {
      key = it->second;
      continue;
    }
    if (!created && !Allowed(base.m_access, KEY_CREATE_SUB_KEY) && k >= PathOf(base.m_key).size())
      return ERROR_ACCESS_DENIED;
    if (key->m_volatile && !makeVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
    auto child = std::make_shared<CRegKey>();
    child->m_name = full[k];
    child->m_parent = key.get();
    child->m_volatile = makeVolatile;
    child->m_lastWrite = Now();
    key->m_keys.emplace(qvp::reg::Fold(full[k]), child);
    key = child;
    created = true;
  }
  if (created && (status = Changed(*base.m_hive, *key->m_parent)) != ERROR_SUCCESS) return status;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = AddHandle(std::move(key), base.m_hive, desired);
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY handle) {
  if (handle == HKEY_LOCAL_MACHINE || handle == HKEY_CURRENT_USER || handle == HKEY_CLASSES_ROOT ||
      handle == HKEY_USERS)
    return ERROR_SUCCESS;
  CRegistry& r = Registry();
  std::lock_guard<std::recursive_mutex> guard(r.m_lock);
  if (reinterpret_cast<uintptr_t>(handle) == r.m_lastHandle) r.m_lastOpen = nullptr;
  return r.m_open.erase(reinterpret_cast<uintptr_t>(handle)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI RegQueryValueExW(HKEY handle, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                LPDWORD dataSize) {
  if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> guard(Registry().m_lock);
  CResolved key;
  LSTATUS status = Resolve(handle, key);
  if (status != ERROR_SUCCESS) return status;
  if (!Allowed(key.m_access, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  const char16_t* name = valueName ? valueName : u"";
  CRegValue* value = key.m_key->FindValue(name, std::char_traits<char16_t>::length(name));
  if (!value) return ERROR_FILE_NOT_FOUND;
  return CopyData(*value, type, data, dataSize);
}

LSTATUS WINAPI RegSetValueExW(HKEY handle, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
  if (data == nullptr && dataSize != 0) return ERROR_NOACCESS;
  std::u16string name = valueName ? valueName : u"";
  if (name.size() > 16383 || name.find_first_of(u"\r\n") != std::u16string::npos) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> guard(Registry().m_lock);
  CHiveLock lock;
  CResolved key;
  LSTATUS status = Resolve(handle, key, &lock);
  if (status != ERROR_SUCCESS) return status;
  if (!Allowed(key.m_access, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  CRegValue* value = key.m_key->FindValue(name);
  if (!value) {
    key.m_key->m_values.push_back(CRegValue{name, type, {}});
    value = &key.m_key->m_values.back();
  }
  value->m_type = type;
  value->m_data.assign(data, data + dataSize);
  return Changed(*key.m_hive, *key.m_key);
}

LSTATUS WINAPI RegEnumKeyExW(HKEY handle, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD, LPWSTR keyClass,
                             LPDWORD classLength, FILETIME* lastWriteTime) {
  std::lock_guard<std::recursive_mutex> guard(Registry().m_lock);
  CResolved key;
  LSTATUS status = Resolve(handle, key);
  if (status != ERROR_SUCCESS) return status;
  if (!Allowed(key.m_access, KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  if (index >= key.m_key->m_keys.size()) return ERROR_NO_MORE_ITEMS;
  auto it = key.m_key->m_keys.begin();
  std::advance(it, index);
  status = CopyName(it->second->m_name, name, nameLength);
  if (status != ERROR_SUCCESS) return status;
  if (keyClass && classLength && *classLength > 0) keyClass[0] = 0;
  if (classLength) *classLength = 0;
  if (lastWriteTime) *lastWriteTime = it->second->m_lastWrite;
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumValueW(HKEY handle, DWORD index, LPWSTR valueName, LPDWORD valueNameLength, LPDWORD reserved,
                             LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> guard(Registry().m_lock);
  CResolved key;
  LSTATUS status = Resolve(handle, key);
  if (status != ERROR_SUCCESS) return status;
  if (!Allowed(key.m_access, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (index >= key.m_key->m_values.size()) return ERROR_NO_MORE_ITEMS;
  const CRegValue& value = key.m_key->m_values[index];
  status = CopyName(value.m_name, valueName, valueNameLength);
  if (status != ERROR_SUCCESS) return status;
  return CopyData(value, type, data, dataSize);
}

LSTATUS WINAPI RegDeleteValueW(HKEY handle, LPCWSTR valueName) {
  std::lock_guard<std::recursive_mutex> guard(Registry().m_lock);
  CHiveLock lock;
  CResolved key;
  LSTATUS status = Resolve(handle, key, &lock);
  if (status != ERROR_SUCCESS) return status;
  if (!Allowed(key.m_access, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  auto& values = key.m_key->m_values;
  std::u16string name = valueName ? valueName : u"";
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (qvp::path::EqualNoCase(it->m_name, name)) {
      values.erase(it);
      return Changed(*key.m_hive, *key.m_key);
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

LSTATUS WINAPI RegDeleteKeyExW(HKEY handle, LPCWSTR subKey, REGSAM desired, DWORD) {
  return DeleteKey(handle, subKey, desired, false);
}

LSTATUS WINAPI RegDeleteKeyW(HKEY handle, LPCWSTR subKey) { return DeleteKey(handle, subKey, 0, false); }

LSTATUS WINAPI SHDeleteKeyW(HKEY handle, LPCWSTR subKey) { return DeleteKey(handle, subKey, 0, true); }

LSTATUS WINAPI RegDeleteTreeW(HKEY handle, LPCWSTR subKey) {
  if (subKey != nullptr && subKey[0] != 0) return DeleteKey(handle, subKey, 0, true);
  // Without a sub-key the key itself stays and loses its contents.
  std::lock_guard<std::recursive_mutex> guard(Registry().m_lock);
  CHiveLock lock;
  CResolved key;
  LSTATUS status = Resolve(handle, key, &lock);
  if (status != ERROR_SUCCESS) return status;
  for (auto& [folded, child] : key.m_key->m_keys) MarkDeleted(*child);
  key.m_key->m_keys.clear();
  key.m_key->m_values.clear();
  return Changed(*key.m_hive, *key.m_key);
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY handle, LPWSTR keyClass, LPDWORD classLength, LPDWORD, LPDWORD subKeys,
                                LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values,
                                LPDWORD maxValueNameLength, LPDWORD maxValueLength, LPDWORD securityDescriptor,
                                FILETIME* lastWriteTime) {
  std::lock_guard<std::recursive_mutex> guard(Registry().m_lock);
  CResolved key;
  LSTATUS status = Resolve(handle, key);
  if (status != ERROR_SUCCESS) return status;
  if (keyClass && classLength && *classLength > 0) keyClass[0] = 0;
  if (classLength) *classLength = 0;
  DWORD maxKey = 0, maxName = 0, maxData = 0;
  for (const auto& [folded, child] : key.m_key->m_keys) maxKey = std::max<DWORD>(maxKey, child->m_name.size());
  for (const CRegValue& value : key.m_key->m_values) {
    maxName = std::max<DWORD>(maxName, value.m_name.size());
    maxData = std::max<DWORD>(maxData, value.m_data.size());
  }
  if (subKeys) *subKeys = static_cast<DWORD>(key.m_key->m_keys.size());
  if (maxSubKeyLength) *maxSubKeyLength = maxKey;
  if (maxClassLength) *maxClassLength = 0;
  if (values) *values = static_cast<DWORD>(key.m_key->m_values.size());
  if (maxValueNameLength) *maxValueNameLength = maxName;
  if (maxValueLength) *maxValueLength = maxData;
  if (securityDescriptor) *securityDescriptor = 0;
  if (lastWriteTime) *lastWriteTime = key.m_key->m_lastWrite;
  return ERROR_SUCCESS;
}

}  // extern "C"
