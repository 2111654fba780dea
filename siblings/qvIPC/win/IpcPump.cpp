#include "IpcPump.h"

#include <algorithm>

#include "qvSiblingModule.h"

namespace qvipc {
namespace {

// With more connections waiting than one wait takes, the rest are looked at this often.
constexpr DWORD CROWDED_ROUND_MS = 10;

}  // namespace

CPump::CPump() : m_wake(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

CPump::~CPump() {
  Stop();
  if (m_wake != nullptr) CloseHandle(m_wake);
}

bool CPump::Start(HANDLE listenEvent, std::function<void()> onAcceptable, std::function<void()> onIdle) {
  if (m_wake == nullptr) return false;
  m_listen = listenEvent;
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
  if (m_wake != nullptr) SetEvent(m_wake);
}

void CPump::Run() {
  std::vector<HANDLE> handles;
  std::vector<std::shared_ptr<CConnection>> watched;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_stop) return;
      watched = m_watched;
    }
    handles.clear();
    handles.push_back(m_wake);
    if (m_listen != nullptr) handles.push_back(m_listen);
    auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto& connection : watched) {
      handles.push_back(connection->WriteEvent());
      next = std::min(next, connection->DropTime());
    }
    DWORD timeout = INFINITE;
    if (next != std::chrono::steady_clock::time_point::max())
      timeout = static_cast<DWORD>(
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1));
    DWORD count = static_cast<DWORD>(handles.size());
    if (count > MAXIMUM_WAIT_OBJECTS) {
      count = MAXIMUM_WAIT_OBJECTS;
      timeout = std::min(timeout, CROWDED_ROUND_MS);
    }
    if (WaitForMultipleObjects(count, handles.data(), FALSE, timeout) == WAIT_FAILED) return;
    if (m_listen != nullptr && m_onAcceptable && WaitForSingleObject(m_listen, 0) == WAIT_OBJECT_0) m_onAcceptable();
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
