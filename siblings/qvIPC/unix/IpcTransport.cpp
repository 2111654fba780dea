#include "IpcTransport.h"

#include <qvplatform/runfolder.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "qvIpc.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace qvipc {
namespace {

// The socket address of a path; a path too long for an address is reached through an open handle
// of its folder (`folderFd`, closed by the caller).
bool MakeAddress(const std::string& path, sockaddr_un& address, socklen_t& length, int& folderFd) {
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::string target = path;
  folderFd = -1;
  if (target.size() >= sizeof(address.sun_path)) {
    size_t slash = path.rfind('/');
    folderFd = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return false;
    target = "/proc/self/fd/" + std::to_string(folderFd) + path.substr(slash);
    if (target.size() >= sizeof(address.sun_path)) return false;
  }
  memcpy(address.sun_path, target.c_str(), target.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size() + 1);
  return true;
}

HRESULT LastWin32(HRESULT otherwise) {
  DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? otherwise : HRESULT_FROM_WIN32(error);
}

}  // namespace

void CloseStream(StreamHandle fd) { close(fd); }

HRESULT CheckRunFolder() {
  std::string folder;
  if (qvp::GetRunFolder(folder)) return S_OK;
  DWORD error = GetLastError();
  return HRESULT_FROM_WIN32(error == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : error);
}

bool PeerIsSameUser(int fd, const char* side) {
  ucred cred{};
  socklen_t size = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    QV_TRACE_ERROR(1, TEXT("%hs: the peer's credentials cannot be read (errno %d)"), side, errno);
    return false;
  }
  if (cred.uid != geteuid()) {
    QV_TRACE_ERROR(2, TEXT("%hs: peer process %d runs as user %u, not this user: cut"), side,
                   static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid));
    return false;
  }
  return true;
}

HRESULT ConnectByName(const WCHAR* name, int& fd) {
  fd = -1;
  std::string path;
  if (!qvp::GetRunFilePath(name, path)) return LastWin32(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  sockaddr_un address;
  socklen_t length = 0;
  int folderFd = -1;
  if (!MakeAddress(path, address, length, folderFd)) {
    if (folderFd >= 0) close(folderFd);
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  }
  // Non-blocking from the start: a server whose backlog is full answers busy at once.
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    if (folderFd >= 0) close(folderFd);
    return E_OUTOFMEMORY;
  }
  int rc;
  do {
    rc = connect(s, reinterpret_cast<sockaddr*>(&address), length);
  } while (rc != 0 && errno == EINTR);
  int error = errno;
  if (folderFd >= 0) close(folderFd);
  if (rc != 0) {
    close(s);
    if (error == ENOENT || error == ECONNREFUSED || error == ENOTSOCK) return qv::IPC_E_NO_SERVER;
    if (error == EAGAIN) return HRESULT_FROM_WIN32(ERROR_PIPE_BUSY);
    if (error == EACCES || error == EPERM) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    return qv::IPC_E_NO_SERVER;
  }
  if (!PeerIsSameUser(s, "client")) {
    close(s);
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  fd = s;
  return S_OK;
}

HRESULT CListener::Listen(const WCHAR* name) {
  Close();
  std::string path;
  if (!qvp::GetRunFilePath(name, path)) return LastWin32(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  // The lock is held for the server's life: whoever holds it owns the name, and a socket file
  // found without its lock is left over from a server that ended.
  int lockFd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    close(lockFd);
    return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  }
  sockaddr_un address;
  socklen_t length = 0;
  int folderFd = -1;
  if (!MakeAddress(path, address, length, folderFd)) {
    if (folderFd >= 0) close(folderFd);
    close(lockFd);
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  }
  unlink(path.c_str());
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  HRESULT hr = S_OK;
  if (s < 0) {
    hr = E_OUTOFMEMORY;
  } else if (bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(s, 128) != 0) {
    QV_TRACE_ERROR(3, TEXT("the channel socket cannot be offered (errno %d)"), errno);
    hr = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    close(s);
  }
  if (folderFd >= 0) close(folderFd);
  if (FAILED(hr)) {
    close(lockFd);
    return hr;
  }
  m_fd = s;
  m_lockFd = lockFd;
  m_path = path;
  return S_OK;
}

bool CListener::Accept(int& fd) {
  for (;;) {
    if (m_fd < 0) return false;
    fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return true;
    if (errno != EINTR && errno != ECONNABORTED) return false;  // nothing more waiting (or out of descriptors)
  }
}

void CListener::Close() {
  if (m_fd >= 0) {
    unlink(m_path.c_str());
    close(m_fd);
    m_fd = -1;
  }
  if (m_lockFd >= 0) {
    close(m_lockFd);
    m_lockFd = -1;
  }
}

CConnection::CConnection(int fd, qv::WString endpoint) : m_fd(fd), m_endpoint(std::move(endpoint)) {}

CConnection::~CConnection() { close(m_fd); }

HRESULT CConnection::Write(const std::string& frame, bool& queued) {
  std::lock_guard<std::mutex> guard(m_lock);
  queued = false;
  if (m_broken) return HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED);
  if (!m_queue.empty() && m_queued + frame.size() > QUEUE_QUOTA) {
    if (!m_full) {
      m_full = true;
      m_fullSince = std::chrono::steady_clock::now();
    }
    return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA);
  }
  size_t sent = 0;
  if (m_queue.empty()) {
    // Straight from the caller's frame: only what the socket does not take now is copied.
    while (sent < frame.size()) {
      ssize_t n = send(m_fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        BreakLocked();
        return HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED);
      }
      sent += static_cast<size_t>(n);
    }
    if (sent == frame.size()) return S_OK;
  }
  // The pump is told only when the queue begins: until it is empty again it watches anyway.
  queued = m_queue.empty();
  m_queue.push_back(sent == 0 ? frame : frame.substr(sent));
  m_queued += frame.size() - sent;
  return S_OK;
}

bool CConnection::WriteQueued(std::unique_lock<std::mutex>& guard) {
  // Frames that wait are many small ones when the peer fell behind: one call takes a batch.
  constexpr size_t BATCH = 64;
  iovec parts[BATCH];
  bool progress = false;
  while (!m_queue.empty()) {
    size_t count = 0;
    for (auto it = m_queue.begin(); it != m_queue.end() && count < BATCH; ++it, ++count) {
      const size_t skip = count == 0 ? m_frontWritten : 0;
      parts[count].iov_base = const_cast<char*>(it->data() + skip);
      parts[count].iov_len = it->size() - skip;
    }
    msghdr header{};
    header.msg_iov = parts;
    header.msg_iovlen = count;
    // Written without the lock, so that a Write queues behind meanwhile instead of waiting for the
    // batch: the frames stay where they are, as only this side removes them.
    m_flushing = true;
    guard.unlock();
    const ssize_t n = sendmsg(m_fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    const int error = errno;
    guard.lock();
    m_flushing = false;
    if (m_broken) {
      BreakLocked();  // broken meanwhile: what waits goes now
      return false;
    }
    if (n < 0) {
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      BreakLocked();
      return false;
    }
    progress = progress || n > 0;
    m_queued -= static_cast<size_t>(n);
    size_t written = static_cast<size_t>(n);
    while (written > 0) {
      const size_t left = m_queue.front().size() - m_frontWritten;
      if (written < left) {
        m_frontWritten += written;
        break;
      }
      written -= left;
      m_queue.pop_front();
      m_frontWritten = 0;
    }
    if (n == 0) break;
  }
  if (progress) {
    m_full = false;
    m_room.notify_all();
  }
  return true;
}

void CConnection::BreakLocked() {
  if (!m_broken) {
    m_broken = true;
    shutdown(m_fd, SHUT_RDWR);
  }
  // Frames being written stay until their write returns.
  if (!m_flushing) {
    m_queue.clear();
    m_queued = 0;
  }
  m_room.notify_all();
}

bool CConnection::Flush(std::chrono::steady_clock::time_point now) {
  std::unique_lock<std::mutex> guard(m_lock);
  if (m_broken) return false;
  if (!WriteQueued(guard)) return false;
  if (m_full && now - m_fullSince >= FULL_DROP_AFTER) {
    QV_TRACE_ERROR(4, TEXT("endpoint %s has read nothing for %d s with its queue full: dropped"), m_endpoint.c_str(),
                   static_cast<int>(FULL_DROP_AFTER.count()));
    BreakLocked();
    return false;
  }
  return true;
}

bool CConnection::HasQueued() {
  std::lock_guard<std::mutex> guard(m_lock);
  return !m_queue.empty();
}

std::chrono::steady_clock::time_point CConnection::DropTime() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_full ? m_fullSince + FULL_DROP_AFTER : std::chrono::steady_clock::time_point::max();
}

HRESULT CConnection::WaitForRoom(DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(m_lock);
  auto ready = [this] { return m_broken || m_queued < QUEUE_QUOTA / 2 || m_queue.empty(); };
  if (milliseconds == INFINITE)
    m_room.wait(lock, ready);
  else if (!m_room.wait_for(lock, std::chrono::milliseconds(milliseconds), ready))
    return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  return m_broken ? HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED) : S_OK;
}

void CConnection::Shutdown() {
  std::lock_guard<std::mutex> guard(m_lock);
  BreakLocked();
}

bool CConnection::IsBroken() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_broken;
}

CFrameReader::Status CConnection::ReadFrame(Frame& frame, int timeoutMs, const char** error) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    CFrameReader::Status status = m_reader.Next(frame);
    if (status == CFrameReader::Status::Frame) return status;
    if (status == CFrameReader::Status::Bad) {
      *error = m_reader.Error();
      return status;
    }
    // What has arrived is taken without a poll first; the poll only waits when nothing is there.
    uint8_t buffer[65536];
    size_t want = std::min(sizeof(buffer), std::max<size_t>(m_reader.Wanted(), m_exactReads ? 0 : 4096));
    ssize_t n = recv(m_fd, buffer, want, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int wait = -1;
      if (timeoutMs >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return CFrameReader::Status::More;
        wait = static_cast<int>(left.count());
      }
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, wait) < 0 && errno != EINTR) {
        *error = "poll failed";
        return CFrameReader::Status::Bad;
      }
      continue;
    }
    if (n <= 0) {
      *error = CONNECTION_ENDED;
      return CFrameReader::Status::Bad;
    }
    m_reader.Append(buffer, static_cast<size_t>(n));
  }
}

CFrameReader::Status CConnection::ReadHandshake(Frame& frame, const char** error) {
  m_reader.SetMaxLength(FRAME_HEADER_SIZE);
  m_exactReads = true;
  CFrameReader::Status status = ReadFrame(frame, HANDSHAKE_TIMEOUT_MS, error);
  if (status == CFrameReader::Status::Bad && strcmp(*error, FRAME_TOO_LONG_HERE) == 0)
    *error = "a frame longer than the handshake came first";
  m_reader.SetMaxLength(MAX_FRAME_SIZE - 4);
  m_exactReads = false;
  return status;
}

}  // namespace qvipc
