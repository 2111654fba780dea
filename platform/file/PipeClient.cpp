/*
 * Opens the client end of a pipe as a connected Unix stream socket and hands it out as a file
 * handle. The name behind the four-character prefix becomes a socket path in the run folder; once
 * connected, the listener's user is checked, and only then is the descriptor wrapped in a
 * CFileObject and given a handle. OpenPipeClient skips the prefix without looking at it, so
 * IsPipeName must have accepted the name first.
 */
#include "PipeClient.h"

#include <qvplatform/runfolder.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "FileObjects.h"
#include "PathText.h"

namespace qvp::file {

// The tests run left to right and stop at the terminator, so a short string is not read past its
// end.
bool IsPipeName(LPCWSTR fileName) {
  // "\\.\name", with separators of either kind as Windows reads them.
  return fileName != nullptr && qvp::path::IsSep(fileName[0]) && qvp::path::IsSep(fileName[1]) &&
         fileName[2] == u'.' && qvp::path::IsSep(fileName[3]) && fileName[4] != 0;
}

HANDLE OpenPipeClient(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode) {
  std::string path;
  if (!qvp::GetRunFilePath(std::u16string(fileName + 4), path)) {
    return INVALID_HANDLE_VALUE;  // the run folder's error is set
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminator must fit too: a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof(address.sun_path)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    close(fd);
    SetLastError(error == EACCES || error == EPERM ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Only a listener of this user stands for the pipe.
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st {};
  fstat(fd, &st);
  const bool canRead = (desiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
  const bool canWrite = (desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
  CFileObject* object =
      new CFileObject(fd, desiredAccess, shareMode, canRead, canWrite, std::string(), false, st.st_dev, st.st_ino);
  HANDLE handle = qvp::InsertHandle(object);
  if (handle == nullptr) {
    object->Release();
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return handle;
}

}  // namespace qvp::file
