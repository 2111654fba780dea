/*
 * Closes queued batches of tabs on one borrowed thread at a time. Close starts a runner only when
 * m_running is false, and RunBatches clears that flag under the same lock that saw the queue
 * empty, so no batch is left behind. Drain waits for that flag.
 */
#include "TabCloser.h"

#include "TabInstance.h"
#include "TabThreadCache.h"
#include "qvTrace.h"

CTabCloser::CTabCloser() = default;

CTabCloser::~CTabCloser() { Drain(); }

void CTabCloser::Body(void* closer) { static_cast<CTabCloser*>(closer)->RunBatches(); }

void CTabCloser::Close(TabList tabs) {
  if (tabs.empty()) return;
  {
    std::unique_lock<std::mutex> guard(m_lock);
    m_batches.push_back(std::move(tabs));
    if (m_running) return;
    m_running = true;
  }
  if (CTabThreadCache::Get().Run(&CTabCloser::Body, this)) return;
  QV_TRACE_ERROR(1, TEXT("no closing thread; tabs close on the caller's thread"));
  // Takes along batches that other threads have queued meanwhile.
  RunBatches();
}

void CTabCloser::RunBatches() {
  m_closingThreadId.store(GetCurrentThreadId());
  std::unique_lock<std::mutex> guard(m_lock);
  while (!m_batches.empty()) {
    TabList tabs = std::move(m_batches.front());
    m_batches.pop_front();
    guard.unlock();
    // Runs without m_lock, so other threads can hand over batches meanwhile.
    TabInstance::CloseTabs(tabs);
    tabs.clear();
    guard.lock();
  }
  m_closingThreadId.store(0);
  m_running = false;
  m_idle.notify_all();
}

void CTabCloser::Drain() {
  // The closing thread itself never waits for its own batches.
  if (m_closingThreadId.load() == GetCurrentThreadId()) return;
  std::unique_lock<std::mutex> guard(m_lock);
  m_idle.wait(guard, [this] { return !m_running; });
}
