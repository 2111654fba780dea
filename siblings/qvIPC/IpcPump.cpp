/*
 * One thread loops over a wait, the accept callback, a flush of the watched connections and the
 * idle callback. Other threads reach it through the watched list and the stop flag, both under
 * m_lock, followed by Wake so that a wait under way sees the change. Each round works on a copy of
 * the list, so neither the wait nor the writes hold the lock.
 */
#include "IpcPump.h"

#include <algorithm>

#include "qvSiblingModule.h"

namespace qvipc {

bool CPump::Start(WaitHandle listen, std::function<void()> onAcceptable, std::function<void()> onIdle) {
  if (!m_io.IsOpen()) return false;
  m_listen = listen;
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

void CPump::Run() {
  std::vector<std::shared_ptr<CConnection>> watched;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_stop) return;
      watched = m_watched;
    }
    auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    // The wait ends at the earliest drop time. The cast cuts fractions, so 2.4 ms left becomes 2
    // and the added 1 makes it 3, not waking early; a time 5 ms past gives -4, raised to 0.
    for (auto& connection : watched) next = std::min(next, connection->DropTime());
    int64_t timeout = -1;
    if (next != std::chrono::steady_clock::time_point::max())
      timeout = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
    bool acceptable = false;
    if (!WaitRound(watched, timeout, acceptable)) return;
    if (acceptable && m_onAcceptable) m_onAcceptable();
    now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<CConnection>> done;
    for (auto& connection : watched) {
      if (!connection->Flush(now) || !connection->HasQueued()) done.push_back(connection);
    }
    if (!done.empty()) {
      std::lock_guard<std::mutex> guard(m_lock);
      // Asked again under the lock: a write may have queued output since the flush, and its Watch
      // added nothing because the connection was still listed.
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
