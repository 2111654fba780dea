#include "TabCloser.h"

#include "TabInstance.h"
#include "qvTrace.h"

CTabCloser::CTabCloser() : m_thread(this) {}

CTabCloser::~CTabCloser() { Drain(); }

DWORD CTabCloser::CClosingThread::Run() {
  m_owner->RunBatches();
  return 0;
}

void CTabCloser::Close(TabList tabs) {
  if (tabs.empty()) return;
  {
    std::unique_lock<std::mutex> guard(m_lock);
    m_batches.push_back(std::move(tabs));
    if (m_running) return;
    m_running = true;
  }
  {
    // The previous run of the thread has left its loop; Start joins it first.
    std::lock_guard<std::mutex> thread(m_threadLock);
    if (m_thread.Start()) return;
  }
  QV_TRACE_ERROR(1, TEXT("no closing thread; tabs close on the caller's thread"));
  RunBatches();
}

void CTabCloser::RunBatches() {
  std::unique_lock<std::mutex> guard(m_lock);
  while (!m_batches.empty()) {
    TabList tabs = std::move(m_batches.front());
    m_batches.pop_front();
    guard.unlock();
    TabInstance::CloseTabs(tabs);
    tabs.clear();
    guard.lock();
  }
  m_running = false;
  m_idle.notify_all();
}

void CTabCloser::Drain() {
  {
    // The closing thread itself never waits for its own batches.
    std::lock_guard<std::mutex> thread(m_threadLock);
    if (m_thread.GetThreadId() == GetCurrentThreadId()) return;
  }
  {
    std::unique_lock<std::mutex> guard(m_lock);
    m_idle.wait(guard, [this] { return !m_running; });
  }
  std::lock_guard<std::mutex> thread(m_threadLock);
  m_thread.Wait(INFINITE);
}
