// The per-user run folder and the socket file names of pipes and channels in it.
#include <qvplatform/config.h>
#include <qvplatform/runfolder.h>
#include <qvplatform/trace.h>

#include "PathText.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <tomcrypt.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void TraceRefused(const std::string& folder, const char* why) {
  std::string text = "run folder refused: " + folder + ": " + why;
  QvTraceWriteA(QvPlatformTraceProvider(), TRACE_LEVEL_ERROR, __FILE__, 1, text.c_str());
}

std::string ConfiguredFolder() {
  const char* env = getenv("QV_IPC_DIR");
  std::string folder = (env != nullptr && *env != '\0') ? std::string(env)
                                                        : qvp::GetConfigFolder(qvp::ConfigKey::DataDir) + "/run";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// Creates the missing folders of `path` (mode 0700); the checks below judge the last one.
void MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0700);
  mkdir(path.c_str(), 0700);
}

}  // namespace

namespace qvp {

BOOL GetRunFolder(std::string& folder) {
  std::string path = ConfiguredFolder();
  MakeFolders(path);
  // O_NOFOLLOW: a link in the last place is refused rather than followed to wherever it points.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      TraceRefused(path, "a symbolic link");
      SetLastError(ERROR_ACCESS_DENIED);
    } else {
      TraceRefused(path, strerror(error));
      SetLastError(error == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
    }
    return FALSE;
  }
  struct stat st{};
  BOOL ok = FALSE;
  if (fstat(fd, &st) != 0) {
    TraceRefused(path, strerror(errno));
    SetLastError(ERROR_ACCESS_DENIED);
  } else if (st.st_uid != geteuid()) {
    TraceRefused(path, "owned by another user");
    SetLastError(ERROR_ACCESS_DENIED);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    TraceRefused(path, "writable by others");
    SetLastError(ERROR_ACCESS_DENIED);
  } else {
    // The user's own folder that others merely read: closed to them as well.
    if ((st.st_mode & 07777) != 0700) fchmod(fd, 0700);
    ok = TRUE;
  }
  close(fd);
  if (ok) {
    folder = path;
    SetLastError(ERROR_SUCCESS);
  }
  return ok;
}

std::string GetRunFileName(const std::u16string& name) {
  hash_state digest;
  sha256_init(&digest);
  for (char16_t c : name) {
    char16_t folded = qvp::path::FoldCase(c);
    unsigned char bytes[2] = {static_cast<unsigned char>(folded & 0xFF), static_cast<unsigned char>(folded >> 8)};
    sha256_process(&digest, bytes, 2);
  }
  unsigned char sum[32];
  sha256_done(&digest, sum);
  // 128 bits keep names apart and leave room in a socket address for a long folder.
  static const char hex[] = "0123456789abcdef";
  std::string file = "qv-";
  for (int i = 0; i < 16; ++i) {
    file += hex[sum[i] >> 4];
    file += hex[sum[i] & 15];
  }
  return file;
}

BOOL GetRunFilePath(const std::u16string& name, std::string& path) {
  std::string folder;
  if (!GetRunFolder(folder)) return FALSE;
  path = folder + "/" + GetRunFileName(name);
  return TRUE;
}

}  // namespace qvp
