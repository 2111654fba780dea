// Gates and thread batches for the model's tests under parallel calls.
#pragma once

#include <windows.h>

#include <functional>
#include <thread>
#include <vector>

namespace browsertest {

// A manual-reset gate that many threads wait at.
class CGate {
 public:
  CGate() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~CGate() { CloseHandle(m_event); }
  CGate(const CGate&) = delete;
  CGate& operator=(const CGate&) = delete;
  void Open() { SetEvent(m_event); }
  bool Wait(DWORD ms = 30000) { return WaitForSingleObject(m_event, ms) == WAIT_OBJECT_0; }

 private:
  HANDLE m_event;
};

inline void RunThreads(size_t count, const std::function<void(size_t)>& body) {
  std::vector<std::thread> threads;
  for (size_t i = 0; i < count; ++i) threads.emplace_back(body, i);
  for (auto& thread : threads) thread.join();
}

}  // namespace browsertest
