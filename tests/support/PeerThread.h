// Runs queued work on a thread of its own, as the extension's answers arrive on the channel.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace testsupport {

class CPeerThread {
 public:
  CPeerThread() : m_thread([this] { Loop(); }) {}
  ~CPeerThread() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_stop = true;
    }
    m_ready.notify_all();
    m_thread.join();
  }
  void Run(std::function<void()> work) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_work.push_back(std::move(work));
    }
    m_ready.notify_all();
  }
  // Returns once every queued piece of work has run, so that nothing of it outlives a test.
  void Drain() {
    std::unique_lock<std::mutex> hold(m_lock);
    m_idle.wait(hold, [this] { return m_work.empty() && !m_running; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
      m_ready.wait(hold, [this] { return m_stop || !m_work.empty(); });
      if (m_work.empty()) return;
      auto work = std::move(m_work.front());
      m_work.pop_front();
      m_running = true;
      hold.unlock();
      work();
      work = nullptr;  // what the work captured goes before the thread counts as idle
      hold.lock();
      m_running = false;
      m_idle.notify_all();
    }
  }

  std::mutex m_lock;
  std::condition_variable m_ready;
  std::condition_variable m_idle;
  std::deque<std::function<void()>> m_work;
  bool m_stop = false;
  bool m_running = false;
  std::thread m_thread;
};

}  // namespace testsupport
