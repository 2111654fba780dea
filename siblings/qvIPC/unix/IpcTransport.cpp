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

constexpr size_t SOCKET_ROOM = 4u << 20;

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
  m_spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return S_OK;
}

bool CListener::Accept(int& fd) {
  for (;;) {
    if (m_fd < 0) return false;
    fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return true;
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if ((errno != EMFILE && errno != ENFILE) || !RefuseOne()) return false;  // nothing more waiting
  }
}

bool CListener::RefuseOne() {
  // A connection left waiting keeps the socket readable, and the pump would wake for it at once
  // again and again: the spare descriptor makes room to take it and end it.
  if (m_spareFd < 0) return false;
  close(m_spareFd);
  int taken = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (taken >= 0) {
    QV_TRACE_ERROR(4, TEXT("the channel is out of descriptors: a connection is refused"));
    close(taken);
  }
  m_spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return taken >= 0;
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
  if (m_spareFd >= 0) {
    close(m_spareFd);
    m_spareFd = -1;
  }
}

CConnection::CConnection(StreamHandle fd, qv::WString endpoint) : m_endpoint(std::move(endpoint)) {
  m_io.fd = fd;
  // What a socket takes before the peer reads: a large message then goes out in one call, not in
  // the default's pieces of about 200 KB, each waiting for the peer to read the one before. The
  // system keeps it within its own bound, and the memory is taken only as bytes wait.
  const int room = static_cast<int>(SOCKET_ROOM);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
}

CConnection::~CConnection() { close(m_io.fd); }

WaitHandle CConnection::OutputWait() const { return m_io.fd; }

bool CConnection::ReapWriteLocked() { return true; }

bool CConnection::SendLocked(std::string_view frame, bool& queued, std::unique_lock<std::mutex>&) {
  size_t sent = 0;
  if (m_queue.empty()) {
    // Straight from the caller's frame: only what the socket does not take now is copied.
    while (sent < frame.size()) {
      ssize_t n = send(m_io.fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    if (sent == frame.size()) return true;
  }
  // The pump is told only when the queue begins: until it is empty again it watches anyway.
  queued = m_queue.empty();
  m_queue.emplace_back(frame.substr(sent));
  m_queued += frame.size() - sent;
  return true;
}

bool CConnection::WriteQueuedLocked(std::unique_lock<std::mutex>& guard) {
  // Frames that wait are many small ones when the peer fell behind: one call takes a batch.
  constexpr size_t BATCH = 64;
  iovec parts[BATCH];
  bool progress = false;
  while (!m_queue.empty()) {
    size_t count = 0;
    for (auto it = m_queue.begin(); it != m_queue.end() && count < BATCH; ++it, ++count) {
      const size_t skip = count == 0 ? m_io.frontWritten : 0;
      parts[count].iov_base = const_cast<char*>(it->data() + skip);
      parts[count].iov_len = it->size() - skip;
    }
    msghdr header{};
    header.msg_iov = parts;
    header.msg_iovlen = count;
    // Written without the lock, so that a Write queues behind meanwhile instead of waiting for the
    // batch: the frames stay where they are, as only this side removes them.
    m_io.flushing = true;
    guard.unlock();
    const ssize_t n = sendmsg(m_io.fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    const int error = errno;
    guard.lock();
    m_io.flushing = false;
    if (m_broken) return false;  // broken meanwhile: what waits goes now
    if (n < 0) {
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      return false;
    }
    progress = progress || n > 0;
    m_queued -= static_cast<size_t>(n);
    size_t written = static_cast<size_t>(n);
    while (written > 0) {
      const size_t left = m_queue.front().size() - m_io.frontWritten;
      if (written < left) {
        m_io.frontWritten += written;
        break;
      }
      written -= left;
      m_queue.pop_front();
      m_io.frontWritten = 0;
    }
    if (n == 0) break;
  }
  if (progress) RoomMadeLocked();
  return true;
}

void CConnection::EndStreamLocked() { shutdown(m_io.fd, SHUT_RDWR); }

void CConnection::DropQueueLocked() {
  // Frames being written stay until their write returns.
  if (m_io.flushing) return;
  m_queue.clear();
  m_queued = 0;
  m_io.frontWritten = 0;
}

CConnection::ReadResult CConnection::ReadSome(size_t want, int waitMs, const char** error) {
  // What has arrived is taken without a poll first, unless the last read took all there was and
  // ended with a frame: the peer then most likely waits for an answer, and a read before the poll
  // would find nothing. The rest of a frame under way is read first.
  uint8_t buffer[READ_CHUNK];
  bool polled = false;
  auto wait = [&]() {
    pollfd p{m_io.fd, POLLIN, 0};
    polled = true;
    return poll(&p, 1, waitMs) >= 0 || errno == EINTR;
  };
  if (m_io.drained && m_reader.AtFrameStart() && waitMs != 0 && !wait()) {
    *error = "poll failed";
    return ReadResult::Ended;
  }
  // The rest of a large frame's collection goes straight into its stream, as much as has come.
  size_t room = 0;
  uint8_t* body = m_reader.BodyRoom(&room);
  uint8_t* into = body != nullptr ? body : buffer;
  if (body != nullptr) want = room;
  for (;;) {
    ssize_t n = recv(m_io.fd, into, want, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (polled || waitMs == 0) return ReadResult::Nothing;
      if (!wait()) {
        *error = "poll failed";
        return ReadResult::Ended;
      }
      continue;
    }
    if (n <= 0) {
      *error = CONNECTION_ENDED;
      return ReadResult::Ended;
    }
    m_io.drained = static_cast<size_t>(n) < want;
    if (body != nullptr) {
      m_reader.Commit(static_cast<size_t>(n));
    } else {
      m_reader.Append(buffer, static_cast<size_t>(n));
    }
    return ReadResult::Bytes;
  }
}

}  // namespace qvipc
