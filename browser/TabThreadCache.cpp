#include "TabThreadCache.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "HandOffSignal.h"
#include "qvTrace.h"

namespace {

// Enough for the tabs of a few windows closing together; more end at once.
constexpr size_t MAX_WAITING = 16;

// What the ended tab's services posted to this thread's windows, such as their releases.
void DispatchPosted() {
  MSG msg = {};
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

struct CTabThreadCache::CWorker {
  CTabThreadCache* cache = nullptr;
  HANDLE thread = nullptr;
  HANDLE wake = nullptr;  // auto-reset: a body or the retirement was handed over
  uint64_t generation = 0;
  std::atomic<bool> handed{false};  // set with the body, for the thread looking for one without the lock
  // Under the cache lock.
  Body body = nullptr;
  void* context = nullptr;
  bool inBody = false;   // from the hand-over until the body has returned
  bool asleep = false;   // waits on its wake event, no longer looking for a body
  bool retired = false;  // claimed by Retire, which joins it
  size_t slot = 0;       // its place in m_workers while it is listed there
};

CTabThreadCache& CTabThreadCache::Get() {
  // Destroyed with the module, so that an unload leaves no memory of it behind.
  static CTabThreadCache cache;
  return cache;
}

CTabThreadCache::~CTabThreadCache() {
  // The threads that ended since the model's shutdown; one still running (it outlived its tab's
  // stop) keeps its record, since no wait may be made while the module unloads, and from now on
  // touches none of the lists, which are freed with the cache.
  std::vector<CWorker*> ended;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    ended = ClaimLocked([](CWorker* w) { return WaitForSingleObject(w->thread, 0) == WAIT_OBJECT_0; });
    m_closed = true;
  }
  Join(ended);
}

void CTabThreadCache::ListLocked(CWorker* worker) {
  worker->slot = m_workers.size();
  m_workers.push_back(worker);
}

void CTabThreadCache::UnlistLocked(CWorker* worker) {
  CWorker* last = m_workers.back();
  m_workers[worker->slot] = last;
  last->slot = worker->slot;
  m_workers.pop_back();
}

void CTabThreadCache::EndLocked(CWorker* worker) {
  m_ended.push_back(worker);
  UnlistLocked(worker);
}

template <typename Match>
std::vector<CTabThreadCache::CWorker*> CTabThreadCache::ClaimLocked(Match match) {
  std::vector<CWorker*> claimed;
  std::copy_if(m_ended.begin(), m_ended.end(), std::back_inserter(claimed), match);
  m_ended.erase(std::remove_if(m_ended.begin(), m_ended.end(), match), m_ended.end());
  std::vector<CWorker*> kept;
  for (CWorker* worker : m_workers) {
    if (match(worker)) {
      claimed.push_back(worker);
    } else {
      worker->slot = kept.size();
      kept.push_back(worker);
    }
  }
  m_workers.swap(kept);
  return claimed;
}

void CTabThreadCache::Join(const std::vector<CWorker*>& workers) {
  for (CWorker* worker : workers) {
    WaitForSingleObject(worker->thread, INFINITE);
    CloseHandle(worker->thread);
    CloseHandle(worker->wake);
    delete worker;
  }
}

bool CTabThreadCache::Run(Body body, void* context) {
  if (body == nullptr) return false;
  CWorker* worker = nullptr;
  uint64_t generation = 0;
  bool wake = false;
  std::vector<CWorker*> ended;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    ended.swap(m_ended);
    generation = m_generation;
    if (!m_waiting.empty()) {
      worker = m_waiting.back();
      m_waiting.pop_back();
      worker->body = body;
      worker->context = context;
      worker->inBody = true;
      wake = worker->asleep;
      worker->asleep = false;
      worker->handed.store(true, std::memory_order_release);
    }
  }
  Join(ended);
  if (worker != nullptr) {
    if (wake) SetEvent(worker->wake);
    return true;
  }
  worker = new (std::nothrow) CWorker();
  if (worker == nullptr) return false;
  worker->cache = this;
  worker->generation = generation;
  worker->body = body;
  worker->context = context;
  worker->inBody = true;
  worker->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (worker->wake == nullptr) {
    delete worker;
    return false;
  }
  {
    // Listed before it runs, so that it is always someone's to join.
    std::lock_guard<std::mutex> guard(m_lock);
    ListLocked(worker);
    worker->thread = CreateThread(nullptr, 0, &WorkerMain, worker, 0, nullptr);
    if (worker->thread == nullptr) UnlistLocked(worker);
  }
  if (worker->thread == nullptr) {
    QV_TRACE_ERROR(1, TEXT("no thread for a tab, error %u"), GetLastError());
    CloseHandle(worker->wake);
    delete worker;
    return false;
  }
  return true;
}

DWORD WINAPI CTabThreadCache::WorkerMain(LPVOID parameter) {
  CWorker* worker = static_cast<CWorker*>(parameter);
  CTabThreadCache* cache = worker->cache;
  for (;;) {
    Body body = nullptr;
    void* context = nullptr;
    {
      std::lock_guard<std::mutex> guard(cache->m_lock);
      std::swap(body, worker->body);
      std::swap(context, worker->context);
    }
    if (body != nullptr) body(context);
    {
      std::lock_guard<std::mutex> guard(cache->m_lock);
      worker->inBody = false;
    }
    // From a false answer on, the record belongs to whoever joins this thread.
    if (!cache->Next(worker)) return 0;
  }
}

bool CTabThreadCache::Next(CWorker* worker) {
  DispatchPosted();
  DWORD idleMs = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (worker->retired || m_closed) return false;
    if (worker->generation != m_generation || m_waiting.size() >= MAX_WAITING) {
      EndLocked(worker);
      return false;
    }
    m_waiting.push_back(worker);
    worker->handed.store(false, std::memory_order_relaxed);
    worker->asleep = false;
    idleMs = m_idleTimeoutMs;
  }
  // The next tab often follows at once (a window's tabs restored or closed together): looking for
  // it a while spares both threads a sleep and a wake-up.
  LookForHandOff([worker] { return worker->handed.load(std::memory_order_acquire); });
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (worker->body != nullptr) return true;
    worker->asleep = true;
  }
  const ULONGLONG deadline = GetTickCount64() + idleMs;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    const DWORD result = MsgWaitForMultipleObjects(1, &worker->wake, FALSE, left, QS_ALLINPUT);
    if (result == WAIT_OBJECT_0 + 1) {
      DispatchPosted();
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (worker->body != nullptr) return true;
      if (result == WAIT_OBJECT_0 && !worker->retired) continue;
    }
    // Ending: nothing already posted here is lost with the thread's queue.
    DispatchPosted();
    std::lock_guard<std::mutex> guard(m_lock);
    if (worker->body != nullptr) return true;
    if (worker->retired || m_closed) return false;
    m_waiting.erase(std::remove(m_waiting.begin(), m_waiting.end(), worker), m_waiting.end());
    EndLocked(worker);
    return false;
  }
}

void CTabThreadCache::Retire() {
  std::vector<CWorker*> idle;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_generation;  // a thread still running a body ends after it
    m_waiting.clear();
    idle = ClaimLocked([](CWorker* w) { return !w->inBody; });
    for (CWorker* worker : idle) worker->retired = true;
  }
  for (CWorker* worker : idle) SetEvent(worker->wake);
  Join(idle);
}

size_t CTabThreadCache::GetWaitingCountForTest() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_waiting.size();
}

size_t CTabThreadCache::GetBusyCountForTest() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_workers.size() - m_waiting.size();
}

void CTabThreadCache::SetIdleTimeoutForTest(DWORD timeoutMs) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_idleTimeoutMs = timeoutMs;
}
