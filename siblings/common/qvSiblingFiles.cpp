/*
 * POSIX versions of the shared file helpers, which locate the module's folder, map Windows paths,
 * read a bounded start of a file and stamp it. They keep no state between calls and report failure
 * by an empty string or false.
 */
#include "qvSiblingFiles.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <qvplatform/file.h>

namespace qvsib {

std::string OwnFolder() {
  Dl_info info{};
  // Looking up a function of this module finds the module's own file rather than the executable's.
  if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) return {};
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) == nullptr) return {};
  std::string path = resolved;
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string FileSystemPath(const WCHAR* path) {
  DWORD error = 0;
  return qvp::MapPath(path, &error);
}

bool ReadFileStart(const std::string& path, size_t limit, std::string& out) {
  out.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // With a limit of 100, a 500-byte file yields 101 bytes, and a size above the limit tells the
  // caller there is more.
  out.resize(limit + 1);
  size_t taken = 0;
  bool ok = true;
  while (taken < out.size()) {
    ssize_t n = read(fd, out.data() + taken, out.size() - taken);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    taken += static_cast<size_t>(n);
  }
  close(fd);
  out.resize(ok ? taken : 0);
  return ok;
}

bool GetFileStamp(const std::string& path, int64_t& size, int64_t& changed, bool& settled) {
  // The clock is read before the file, so a change in between makes the age smaller, even
  // negative, and leaves `settled` false.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  size = info.st_size;
  changed = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
  // Two seconds: the tick of the coarsest file systems' clocks.
  settled = now.tv_sec * 1000000000LL + now.tv_nsec - changed > 2000000000LL;
  return true;
}

}  // namespace qvsib
