// The standard handles: objects of the handle table over file descriptors 0, 1 and 2.
#include "StdHandles.h"

#include <qvplatform/console.h>
#include <qvplatform/file.h>
#include <qvplatform/kobject.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvp::console {
namespace {

// Windows has no SIGPIPE: a write to a pipe without reader fails with ERROR_NO_DATA instead of
// ending the process.
[[maybe_unused]] const bool g_sigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

class CStdStreamObject : public CKernelObject {
 public:
  CStdStreamObject(int fd, bool pipe) : m_fd(fd), m_pipe(pipe) {}

  const int m_fd;
  const bool m_pipe;  // a pipe or socket: pipe semantics for the end of the stream
  std::atomic<bool> m_noWait{false};  // PIPE_NOWAIT through this handle

 protected:
  // Closing the handle closes the stream; the descriptor is kept on /dev/null so that it is
  // never reused for another file that stray output would then reach.
  void OnLastHandleClosed() override {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, m_fd);
      close(null);
    }
  }
};

struct CStdTable {
  std::mutex lock;
  HANDLE handles[3] = {nullptr, nullptr, nullptr};
  bool made[3] = {false, false, false};
};

CStdTable& Table() {
  static CStdTable* table = new CStdTable;
  return *table;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A stream that another handle of the same open file made non-blocking still waits through this one.
bool WaitedFor(const CStdStreamObject& stream, short event) {
  if (stream.m_noWait || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
  pollfd ready{stream.m_fd, event, 0};
  while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
  return true;
}

// One reference to the stream behind a handle; empty when the handle is no standard stream.
struct CStreamRef {
  explicit CStreamRef(HANDLE handle) {
    CKernelObject* object = ReferenceHandle(handle);
    if (object == nullptr) return;
    m_object = dynamic_cast<CStdStreamObject*>(object);
    if (m_object == nullptr) object->Release();
  }
  ~CStreamRef() {
    if (m_object != nullptr) m_object->Release();
  }
  CStreamRef(const CStreamRef&) = delete;
  CStreamRef& operator=(const CStreamRef&) = delete;
  CStdStreamObject* m_object = nullptr;
};

}  // namespace

bool ReadStandardHandle(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read, BOOL* result) {
  CStreamRef stream(handle);
  if (stream.m_object == nullptr) return false;
  if (read) *read = 0;
  if (buffer == nullptr && toRead != 0) {
    *result = Fail(ERROR_NOACCESS);
    return true;
  }
  if (toRead == 0) {
    *result = TRUE;
    return true;
  }
  for (;;) {
    ssize_t n = ::read(stream.m_object->m_fd, buffer, toRead);
    if (n < 0 && (errno == EINTR || WaitedFor(*stream.m_object, POLLIN))) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      *result = Fail(ERROR_NO_DATA);  // PIPE_NOWAIT and nothing there
    } else if (n < 0) {
      *result = Fail(errno == EPIPE || errno == ECONNRESET ? ERROR_BROKEN_PIPE : Win32ErrorFromErrno(errno));
    } else if (n == 0 && stream.m_object->m_pipe) {
      *result = Fail(ERROR_BROKEN_PIPE);  // the writer closed its end
    } else {
      if (read) *read = static_cast<DWORD>(n);
      *result = TRUE;
    }
    return true;
  }
}

bool WriteStandardHandle(HANDLE handle, LPCVOID buffer, DWORD toWrite, LPDWORD written, BOOL* result) {
  CStreamRef stream(handle);
  if (stream.m_object == nullptr) return false;
  if (written) *written = 0;
  if (buffer == nullptr && toWrite != 0) {
    *result = Fail(ERROR_NOACCESS);
    return true;
  }
  DWORD done = 0;
  while (done < toWrite) {
    ssize_t n = ::write(stream.m_object->m_fd, static_cast<const char*>(buffer) + done, toWrite - done);
    if (n < 0 && (errno == EINTR || WaitedFor(*stream.m_object, POLLOUT))) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // PIPE_NOWAIT: what fitted
    if (n <= 0) {
      if (written) *written = done;
      DWORD error = n == 0 ? ERROR_DISK_FULL
                    : (errno == EPIPE || errno == ECONNRESET) ? ERROR_NO_DATA
                                                               : Win32ErrorFromErrno(errno);
      *result = Fail(error);
      return true;
    }
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  *result = TRUE;
  return true;
}

}  // namespace qvp::console

using namespace qvp::console;

extern "C" {

BOOL WINAPI SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                                    LPDWORD lpCollectDataTimeout) {
  CStreamRef stream(hNamedPipe);
  if (stream.m_object == nullptr || !stream.m_object->m_pipe) return Fail(ERROR_INVALID_HANDLE);
  if (lpMaxCollectionCount != nullptr || lpCollectDataTimeout != nullptr ||
      (lpMode != nullptr && (*lpMode & ~PIPE_NOWAIT) != PIPE_READMODE_BYTE))
    return Fail(ERROR_INVALID_PARAMETER);
  if (lpMode == nullptr) return TRUE;
  const bool noWait = (*lpMode & PIPE_NOWAIT) != 0;
  const int fd = stream.m_object->m_fd;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, noWait ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0)
    return Fail(qvp::Win32ErrorFromErrno(errno));
  stream.m_object->m_noWait = noWait;
  return TRUE;
}

HANDLE WINAPI GetStdHandle(DWORD nStdHandle) {
  int fd = -1;
  switch (nStdHandle) {
    case STD_INPUT_HANDLE: fd = 0; break;
    case STD_OUTPUT_HANDLE: fd = 1; break;
    case STD_ERROR_HANDLE: fd = 2; break;
    default: SetLastError(ERROR_INVALID_HANDLE); return INVALID_HANDLE_VALUE;
  }
  CStdTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  // Made once: after CloseHandle the old value stays, as on Windows.
  if (!table.made[fd]) {
    struct stat info {};
    if (fcntl(fd, F_GETFD) < 0 || fstat(fd, &info) != 0) return nullptr;  // no such stream
    const bool pipe = S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
    auto* object = new (std::nothrow) CStdStreamObject(fd, pipe);
    if (object == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    HANDLE handle = qvp::InsertHandle(object);
    if (handle == nullptr) {
      object->Release();
      return nullptr;
    }
    table.handles[fd] = handle;
    table.made[fd] = true;
  }
  return table.handles[fd];
}

}  // extern "C"
