#include "TrustList.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <set>
#include <vector>
#include <utility>

#include <windows.h>

#include <qvplatform/loader.h>

#include "qvTrace.h"

namespace qvtrust {

namespace {

constexpr off_t MAX_LIST_BYTES = 1 << 20;

// Owned by this user or by root, and writable by nobody else.
bool IsSafeOwnerAndMode(const struct stat& st) {
  return (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A folder no other user can change an entry of: safe as above, or owned by root with the sticky
// bit (as the system's temporary folder is), where only an entry's owner may replace it.
bool IsSafeFolder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (IsSafeOwnerAndMode(st) || (st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0));
}

// Every folder from the root down to the one holding the last component of the absolute `path`,
// each followed through its links.
bool AreSafeFolders(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  const size_t last = path.find_last_of('/');
  for (size_t end = 0; end != std::string::npos && end <= last; end = path.find('/', end + 1)) {
    std::string folder = end == 0 ? "/" : path.substr(0, end);
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0 || !IsSafeFolder(st)) {
      QV_TRACE_ERROR(35, TEXT("folder %hs of module %hs can be changed by other users"), folder.c_str(), path.c_str());
      return false;
    }
  }
  return true;
}

// Whether no other user can change the module: the open file itself, and the folders on its path
// as named and as its links resolve.
bool IsSafeModule(const std::string& path, int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !IsSafeOwnerAndMode(st)) {
    QV_TRACE_ERROR(36, TEXT("module file %hs can be changed by other users"), path.c_str());
    return false;
  }
  char resolved[PATH_MAX];
  std::string named = path;
  if (named.empty() || named[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return false;
    named = std::string(cwd) + "/" + named;
  }
  return realpath(named.c_str(), resolved) != nullptr && AreSafeFolders(named) && AreSafeFolders(resolved);
}

class CFile {
 public:
  explicit CFile(int fd) : m_fd(fd) {}
  ~CFile() {
    if (m_fd >= 0) close(m_fd);
  }
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

bool ReadAll(int fd, std::string& out) {
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > static_cast<size_t>(MAX_LIST_BYTES)) return false;
  }
}

// The SHA-256 of the open file's bytes in lower-case hexadecimal; "" when they cannot be read.
// Read from the start whatever the descriptor's offset, which a duplicate shares.
std::string DigestOfFile(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  hash_state state;
  sha256_init(&state);
  // On the heap, not in thread-local storage: the verifier unloads, and thread-local blocks of an
  // unloaded module stay behind in every thread that used them.
  std::vector<unsigned char> buffer(65536);
  for (off_t offset = 0;;) {
    ssize_t n = pread(fd, buffer.data(), buffer.size(), offset);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    sha256_process(&state, buffer.data(), static_cast<unsigned long>(n));
    offset += n;
  }
  unsigned char digest[32];
  sha256_done(&state, digest);
  return HexOf(digest, sizeof(digest));
}

// The (digest, file name) pairs of a safe list; false when the list is missing, unsafe or
// malformed: a list that cannot be read exactly trusts nothing.
bool ReadTrustList(const std::string& folder, TrustEntries& entries) {
  struct stat dir {};
  if (stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || !IsSafeOwnerAndMode(dir)) {
    QV_TRACE_ERROR(30, TEXT("trust list folder %hs is missing or writable by other users"), folder.c_str());
    return false;
  }
  std::string path = folder + "/" + TRUST_LIST_NAME;
  CFile file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (file.Get() < 0 || fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MAX_LIST_BYTES) {
    QV_TRACE_ERROR(31, TEXT("trust list %hs cannot be read"), path.c_str());
    return false;
  }
  if (!IsSafeOwnerAndMode(st)) {
    QV_TRACE_ERROR(32, TEXT("trust list %hs is writable by other users; it is not used"), path.c_str());
    return false;
  }
  std::string text;
  if (!ReadAll(file.Get(), text)) return false;
  unsigned badLine = 0;
  if (!ParseTrustList(text, entries, &badLine)) {
    QV_TRACE_ERROR(33, TEXT("trust list %hs: line %u is malformed; the list is not used"), path.c_str(), badLine);
    return false;
  }
  return true;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsTrustedFile(const std::string& listFolder, const std::string& modulePath, bool matchName) {
  TrustEntries entries;
  if (!ReadTrustList(listFolder, entries)) return false;
  // The file the loader holds open for this check, when it does: its bytes are the ones it loads.
  CFile file(qvp::OpenModuleFileForReading(modulePath));
  if (file.Get() < 0) {
    QV_TRACE_ERROR(34, TEXT("module file %hs cannot be opened"), modulePath.c_str());
    return false;
  }
  if (!IsSafeModule(modulePath, file.Get())) return false;
  std::string digest = DigestOfFile(file.Get());
  if (digest.empty()) {
    QV_TRACE_ERROR(34, TEXT("module file %hs cannot be read"), modulePath.c_str());
    return false;
  }
  if (matchName) return entries.count({digest, BaseName(modulePath)}) != 0;
  for (const auto& entry : entries) {
    if (entry.first == digest) return true;
  }
  return false;
}

std::string ModuleFileOfPath(const WCHAR* path) { return qvp::ResolveModuleFilePath(path); }

std::string ModuleFileOfAddress(const void* address) {
  // The platform's loader names the file a module came from, also one loaded from a copy.
  const std::string path = qvp::ModuleFilePathFromAddress(address);
  char resolved[PATH_MAX];
  if (path.empty() || realpath(path.c_str(), resolved) == nullptr) return {};
  return resolved;
}

}  // namespace qvtrust
