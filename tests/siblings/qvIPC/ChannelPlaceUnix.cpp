/*
 * Gives the test process a run folder of its own and lets a test write raw bytes to a channel's
 * server over a Unix stream socket. The constructor puts the folder's path into the environment,
 * so a CChannelPlace belongs before the first use of a channel. A peer keeps one descriptor from
 * its constructor to its destructor, and sending and both waits work on it.
 */
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <qvplatform/runfolder.h>

#include "ChannelPlace.h"
#include "SiblingLibrary.h"

namespace ipctest {

struct CChannelPlace::CState {
  qvtest::CTempFolder folder;
};

CChannelPlace::CChannelPlace() : m_state(new CState) {
  if (!m_state->folder.Path().empty()) setenv("QV_IPC_DIR", (m_state->folder.Path() + "/run").c_str(), 1);
}

CChannelPlace::~CChannelPlace() = default;

bool CChannelPlace::IsReady() const { return !m_state->folder.Path().empty(); }

CRawPeer::CRawPeer(const qv::WString& name) {
  std::string path;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  m_handle = fd;
  // The handle is already stored, so the destructor closes the socket after this early return too.
  if (fd < 0 || !qvp::GetRunFilePath(name, path)) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  m_connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

CRawPeer::~CRawPeer() {
  if (m_handle >= 0) close(static_cast<int>(m_handle));
}

bool CRawPeer::SendBytes(const std::string& bytes) {
  // MSG_NOSIGNAL makes a write to an ended connection fail here instead of raising SIGPIPE, which
  // would end the test process.
  return send(static_cast<int>(m_handle), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

bool CRawPeer::WaitForHangUp(int boundMs) {
  pollfd p{static_cast<int>(m_handle), POLLRDHUP, 0};
  return poll(&p, 1, boundMs) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

bool CRawPeer::WaitForClose(int boundMs) {
  timeval tv{boundMs / 1000, (boundMs % 1000) * 1000};
  setsockopt(static_cast<int>(m_handle), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buffer[65536];
  for (;;) {
    ssize_t n = recv(static_cast<int>(m_handle), buffer, sizeof(buffer), 0);
    if (n == 0) return true;
    // A reset counts as the server's end; a receive timeout gives false.
    if (n < 0) return errno == ECONNRESET;
  }
}

}  // namespace ipctest
