// Lets a number of threads go at once, once every one of them has arrived, so that they meet in
// the code under test. std::latch is not used: mingw-w64's standard library waits on it through a
// shared waiter table that can lose a wake-up, and a thread then waits for ever.
#pragma once

#include <condition_variable>
#include <mutex>

namespace testsupport {

class CStartLine {
 public:
  explicit CStartLine(int count) : m_left(count) {}
  CStartLine(const CStartLine&) = delete;
  CStartLine& operator=(const CStartLine&) = delete;

  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(m_lock);
    if (--m_left <= 0) {
      m_go.notify_all();
      return;
    }
    m_go.wait(lock, [this] { return m_left <= 0; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_go;
  int m_left;
};

}  // namespace testsupport
