// The pump's wait on Unix: poll on an eventfd, the listening socket and the watched sockets.
#include "IpcPump.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qvipc {

CPump::CPump() { m_io.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

CPump::~CPump() {
  Stop();
  if (m_io.wakeFd >= 0) close(m_io.wakeFd);
}

void CPump::Wake() {
  uint64_t one = 1;
  ssize_t ignored = write(m_io.wakeFd, &one, sizeof(one));
  (void)ignored;
}

bool CPump::WaitRound(const std::vector<std::shared_ptr<CConnection>>& watched, int64_t timeoutMs, bool& acceptable) {
  std::vector<pollfd>& fds = m_io.fds;
  fds.clear();
  fds.push_back({m_io.wakeFd, POLLIN, 0});
  if (m_listen != NO_WAIT) fds.push_back({m_listen, POLLIN, 0});
  for (auto& connection : watched) fds.push_back({connection->OutputWait(), POLLOUT, 0});
  int rc = poll(fds.data(), fds.size(), static_cast<int>(timeoutMs));
  if (rc < 0 && errno != EINTR) return false;
  uint64_t count = 0;
  // Reading sets the eventfd's count back to zero, so three Wake calls before a round end in one
  // wake-up; left unread, the count would make every later poll return at once. The descriptor is
  // non-blocking, so a round ended by a socket or the time-out does not hang here.
  ssize_t ignored = read(m_io.wakeFd, &count, sizeof(count));
  (void)ignored;
  // Entry 1 is the listener only when there is one; otherwise it may be a watched socket or not
  // exist, hence the test first.
  acceptable = m_listen != NO_WAIT && fds[1].revents != 0;
  return true;
}

}  // namespace qvipc
