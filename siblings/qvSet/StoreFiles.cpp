/*
 * Creates and checks the store's folder and file with POSIX calls, keeping no state between them.
 * The two private variants accept an object only after looking at its real type and owner, since
 * it may have been there before. The folder has to exist before the file in it can be created.
 */
#include "StoreFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qvplatform/config.h>

#include "qvSettingsManager.h"
#include "qvTrace.h"

namespace qvset {

qv::Result PrepareDataFolder(std::string& folder) {
  folder = qvp::GetConfigFolder(qvp::ConfigKey::DataDir);
  if (folder.empty()) return qv::SettingsResult::NotFound;
  // Makes only the last part of the path; an existing folder keeps the mode it has.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return qv::Result::AccessDenied;
  return qv::Result::Ok;
}

bool RemoveStoreFile(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  QV_TRACE_ERROR(13, TEXT("cannot replace the store file %hs: errno %d"), path.c_str(), errno);
  return false;
}

qv::Result EnsurePrivateFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    QV_TRACE_ERROR(11, TEXT("cannot create the settings folder %hs: errno %d"), folder.c_str(), errno);
    return qv::Result::AccessDenied;
  }
  struct stat st {};
  // lstat sees a link itself, so a link to a folder fails S_ISDIR. Mode 0755 passes; 0775 has the
  // group write bit and is refused.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    QV_TRACE_ERROR(12, TEXT("settings folder %hs is not a private folder of this user"), folder.c_str());
    return qv::Result::AccessDenied;
  }
  return qv::Result::Ok;
}

qv::Result PreparePrivateFile(const std::string& path, bool fresh) {
  int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (fresh ? O_EXCL : 0);
  int fd = open(path.c_str(), flags, 0600);
  if (fd < 0) {
    QV_TRACE_ERROR(14, TEXT("cannot create the store file %hs: errno %d"), path.c_str(), errno);
    return errno == ENOENT ? qv::SettingsResult::NotFound : qv::Result::AccessDenied;
  }
  struct stat st {};
  qv::Result result = qv::Result::Ok;
  // Working on the descriptor ties the checks and fchmod to the file opened, whatever the path
  // names by then. Mode 0644 leaves 044 under the mask 077, so it is narrowed to 0600.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    QV_TRACE_ERROR(15, TEXT("store file %hs is not a file of this user"), path.c_str());
    result = qv::Result::AccessDenied;
  } else if ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
    result = qv::Result::AccessDenied;
  }
  close(fd);
  return result;
}

}  // namespace qvset
