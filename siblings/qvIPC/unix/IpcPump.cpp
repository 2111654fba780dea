#include "IpcPump.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "qvSiblingModule.h"

namespace qvipc {

CPump::CPump() { m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

CPump::~CPump() {
  Stop();
  if (m_wakeFd >= 0) close(m_wakeFd);
}

bool CPump::Start(int listenFd, std::function<void()> onAcceptable, std::function<void()> onIdle) {
  if (m_wakeFd < 0) return false;
  m_listenFd = listenFd;
  m_onAcceptable = std::move(onAcceptable);
  m_onIdle = std::move(onIdle);
  try {
    m_thread = std::thread([this] {
      qvsib::Guarded(0, [this] {
        Run();
        return 0;
      });
    });
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void CPump::Stop() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
  }
  Wake();
  if (m_thread.joinable()) m_thread.join();
  std::lock_guard<std::mutex> guard(m_lock);
  m_watched.clear();
}

void CPump::Watch(const std::shared_ptr<CConnection>& connection) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stop) return;
    if (std::find(m_watched.begin(), m_watched.end(), connection) == m_watched.end()) m_watched.push_back(connection);
  }
  Wake();
}

void CPump::Wake() {
  uint64_t one = 1;
  ssize_t ignored = write(m_wakeFd, &one, sizeof(one));
  (void)ignored;
}

void CPump::Run() {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<CConnection>> watched;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_stop) return;
      watched = m_watched;
    }
    fds.clear();
    fds.push_back({m_wakeFd, POLLIN, 0});
    if (m_listenFd >= 0) fds.push_back({m_listenFd, POLLIN, 0});
    auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto& connection : watched) {
      fds.push_back({connection->Fd(), POLLOUT, 0});
      next = std::min(next, connection->DropTime());
    }
    int timeout = -1;
    if (next != std::chrono::steady_clock::time_point::max())
      timeout = static_cast<int>(
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1));
    int rc = poll(fds.data(), fds.size(), timeout);
    if (rc < 0 && errno != EINTR) return;
    uint64_t count = 0;
    ssize_t ignored = read(m_wakeFd, &count, sizeof(count));
    (void)ignored;
    size_t index = 1;
    if (m_listenFd >= 0) {
      if (fds[index].revents != 0 && m_onAcceptable) m_onAcceptable();
      ++index;
    }
    now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<CConnection>> done;
    for (auto& connection : watched) {
      if (!connection->Flush(now) || !connection->HasQueued()) done.push_back(connection);
    }
    if (!done.empty()) {
      std::lock_guard<std::mutex> guard(m_lock);
      for (auto& connection : done) {
        // Written out, or gone; a Write after this looks at it again through Watch.
        if (connection->HasQueued() && !connection->IsBroken()) continue;
        m_watched.erase(std::remove(m_watched.begin(), m_watched.end(), connection), m_watched.end());
      }
    }
    watched.clear();
    if (m_onIdle) m_onIdle();
  }
}

}  // namespace qvipc
