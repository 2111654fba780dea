#include "TLK_WorkItemPool.h"

#include "qvExceptionInfo.h"
#include "qvLockGuard.h"
#include "qvTrace.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace tlk {

namespace {
constexpr UINT kMaxThreads = 10;
constexpr UINT kIdleTimeoutMs = 180000;
constexpr HRESULT kTooManyThreads = static_cast<HRESULT>(0x8007009B);  // HRESULT_FROM_WIN32(ERROR_TOO_MANY_TCBS)
constexpr HRESULT kPossibleDeadlock = static_cast<HRESULT>(0x8007046B);
// The completion key that wakes a worker to look at the list; a NULL key ends it.
constexpr ULONG_PTR kWakeKey = 1;
// How long a worker looks for the next item before it sleeps. At least as long as a sleep and its
// wake-up cost the two threads, so that a stream's next item comes without them; longer, up to
// twice the time the next item took lately, when items come in turns (a request, its answer, the
// next request): the lingering worker then takes each without a wake-up, whose latency would
// otherwise be on every round trip. The spin costs a processor for the whole gap, so gaps longer
// than a quick round trip (a loaded machine's) are not spun through. Bounded by time, not by a
// count of pauses, whose length differs tenfold between processors.
constexpr int64_t kShortestLingerNs = 20000;
constexpr int64_t kLongestLingerNs = 100000;
constexpr int kSpinsPerClockRead = 16;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

HRESULT LastErrorOr(HRESULT fallback) {
  HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
  return FAILED(hr) ? hr : fallback;
}
}  // namespace

CWorkItemPoolThread::~CWorkItemPoolThread() {
  if (!GetOptions().autoDelete) Stop(INFINITE);
}

DWORD CWorkItemPoolThread::Run() { return m_pool->WorkerLoop(this); }

CWorkItemPool::CWorkItemPool()
    : m_maxThreads(0),
      m_idleThreads(0),
      m_queuedItems(0),
      m_stopEvent(false),
      m_idleTimeoutMs(0),
      m_completionPort(nullptr),
      m_searching(0),
      m_workerApartment(qv::ComApartmentMode::None) {}

CWorkItemPool::~CWorkItemPool() { Shutdown(); }

HRESULT CWorkItemPool::Start() {
  qv::CLockGuard guard(m_lock);
  m_workerApartment = qv::ComApartmentMode::None;
  m_maxThreads = kMaxThreads;
  m_idleTimeoutMs.store(kIdleTimeoutMs, std::memory_order_relaxed);
  QV_TRACE_INFO(1, TEXT("work-item pool: at most %u workers, idle time-out %u ms"), m_maxThreads, kIdleTimeoutMs);
  if (m_completionPort != nullptr) return S_OK;
  m_completionPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  if (m_completionPort == nullptr) {
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    QV_TRACE_ERROR(2, TEXT("work-item pool: no completion port, 0x%08x"), static_cast<UINT>(hr));
    return hr;
  }
  m_stopped = false;
  if (!m_stopEvent.Create()) {
    HRESULT hr = LastErrorOr(E_OUTOFMEMORY);
    QV_TRACE_ERROR(3, TEXT("work-item pool: no stop event, 0x%08x"), static_cast<UINT>(hr));
    CloseHandle(m_completionPort);
    m_completionPort = nullptr;
    return hr;
  }
  return S_OK;
}

HRESULT CWorkItemPool::Queue(IWorkItem* item) {
  qv::CLockGuard guard(m_lock);
  if (m_completionPort == nullptr) {
    QV_TRACE_ERROR(4, TEXT("work-item pool: queue without a completion port"));
    return E_HANDLE;
  }
  if (item == nullptr) {
    QV_TRACE_ERROR(5, TEXT("work-item pool: queue of a NULL item"));
    return E_INVALIDARG;
  }
  // The stop event's state, kept beside it under the lock: no kernel call per item.
  if (m_stopped) {
    QV_TRACE_INFO(6, TEXT("work-item pool: stopped (wait result %u), item refused"), static_cast<UINT>(WAIT_OBJECT_0));
    return E_ABORT;
  }

  qv::CExceptionInfo info;
  // Listed by value: the list's blocks hold many entries, and a queued item allocates nothing of
  // its own on the queueing thread for the worker to free.
  const WorkItemEntry entry{item, nullptr, true};
  CWorkItemPoolThread* unlisted = nullptr;  // a new worker not yet in the map
  bool listed = false;
  // Takes the entry back out of the list, unless a worker took it already (it then runs).
  auto withdraw = [&]() -> bool {
    qv::CLockGuard list(m_listLock);
    for (size_t i = 0; i < m_waiting.size(); ++i) {
      if (m_waiting[i].item == entry.item) {
        m_waiting.erase(i);
        m_waitingCount.fetch_sub(1, std::memory_order_relaxed);
        InterlockedDecrement(&m_queuedItems);
        return true;
      }
    }
    return false;
  };
  try {
    // Read before the item is listed: a worker may run and delete it at once.
    const DWORD type = item->GetType();
    LONG queued = 0;
    LONG idle = 0;
    NoteArrival();
    bool wake = false;
    {
      qv::CLockGuard list(m_listLock);
      m_waiting.push_back(entry);
      m_waitingCount.fetch_add(1, std::memory_order_relaxed);
      listed = true;
      queued = InterlockedIncrement(&m_queuedItems);
      idle = InterlockedCompareExchange(&m_idleThreads, 0, 0);
      // Enough idle workers (the usual case): whether one is to be woken is known now, under the
      // same hold of the lock.
      if (idle >= queued) wake = m_searching == 0 && ClaimWakeLocked();
    }
    if (idle < queued) {
      if (m_workers.size() >= m_maxThreads && type != WORK_ITEM_TYPE_UNLIMITED) {
        QV_TRACE_WARNING(7, TEXT("work-item pool: %d idle, %d queued, %u workers, type %u: no new worker"), idle,
                         queued, static_cast<UINT>(m_workers.size()), type);
      } else {
        QV_TRACE_INFO(8, TEXT("work-item pool: %d idle, %d queued, %u workers, type %u: new worker"), idle, queued,
                      static_cast<UINT>(m_workers.size()), type);
        // The list's node is had before the worker starts: a started worker that could not be listed
        // could not be stopped either, as it ends only on an end key or by retiring under our lock.
        std::map<DWORD, CWorkItemPoolThread*> spare;
        spare.emplace(0, nullptr);
        auto node = spare.extract(spare.begin());
        unlisted = new CWorkItemPoolThread(this);
        unlisted->GetOptions().apartment = m_workerApartment;
        if (!m_threadName.IsEmpty()) unlisted->GetOptions().threadName = m_threadName.GetString();
        {
          // A new worker looks at the list first.
          qv::CLockGuard list(m_listLock);
          InterlockedIncrement(&m_searching);
        }
        if (!unlisted->Start()) {
          HRESULT hr = LastErrorOr(kTooManyThreads);
          QV_TRACE_ERROR(9, TEXT("work-item pool: worker not started, 0x%08x"), static_cast<UINT>(hr));
          {
            qv::CLockGuard list(m_listLock);
            InterlockedDecrement(&m_searching);
          }
          delete unlisted;
          unlisted = nullptr;
          if (!withdraw()) return S_OK;
          return hr;
        }
        node.key() = unlisted->GetThreadId();
        node.mapped() = unlisted;
        m_workers.insert(std::move(node));
        unlisted = nullptr;
      }
      qv::CLockGuard list(m_listLock);
      wake = m_searching == 0 && ClaimWakeLocked();
    }
    if (wake && !PostWake()) {
      HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
      QV_TRACE_ERROR(10, TEXT("work-item pool: post failed, 0x%08x"), static_cast<UINT>(hr));
      if (withdraw()) return hr;
    }
    QV_TRACE_INFO(11, TEXT("work-item pool: item queued, %d waiting"), queued);
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  bool ours = !listed || withdraw();
  if (unlisted != nullptr) {
    QV_TRACE_ERROR(12, TEXT("work-item pool: stopping a worker that could not be listed"));
    unlisted->Stop(INFINITE);
    delete unlisted;
  }
  if (!ours) return S_OK;  // a worker has it already
  return E_OUTOFMEMORY;
}

bool CWorkItemPool::ClaimWakeLocked() {
  if (m_idleThreads <= 0 || m_waiting.empty()) return false;
  // The worker that takes the wake-up searches from now on.
  InterlockedDecrement(&m_idleThreads);
  InterlockedIncrement(&m_searching);
  return true;
}

bool CWorkItemPool::PostWake() {
  if (PostQueuedCompletionStatus(m_completionPort, 0, kWakeKey, nullptr)) return true;
  const DWORD error = GetLastError();
  {
    qv::CLockGuard list(m_listLock);
    InterlockedIncrement(&m_idleThreads);
    InterlockedDecrement(&m_searching);
  }
  SetLastError(error);
  return false;
}

void CWorkItemPool::NoteArrival() {
  // Read first: in a flood the list never runs dry, and a write per item would move the line
  // between the queueing thread and the workers.
  if (m_drainedAtNs.load(std::memory_order_relaxed) == 0) return;
  const int64_t drained = m_drainedAtNs.exchange(0, std::memory_order_relaxed);
  if (drained == 0) return;
  // The first item after the list ran dry tells how long the next one takes; the estimate follows
  // a change of pace within a few items.
  const int64_t gap = std::max<int64_t>(0, NowNs() - drained);
  const int64_t before = m_arrivalGapNs.load(std::memory_order_relaxed);
  m_arrivalGapNs.store(before + (std::min(gap, 2 * kLongestLingerNs) - before) / 4, std::memory_order_relaxed);
}

int64_t CWorkItemPool::LingerNs() const {
  const int64_t gap = m_arrivalGapNs.load(std::memory_order_relaxed);
  // Items that come further apart than the longest linger are not waited for at all beyond the
  // shortest.
  if (gap > kLongestLingerNs) return kShortestLingerNs;
  return std::clamp<int64_t>(2 * gap, kShortestLingerNs, kLongestLingerNs);
}

bool CWorkItemPool::TakeNext(bool afterItem, WorkItemEntry& entry) {
  qv::CLockGuard list(m_listLock);
  if (afterItem) InterlockedIncrement(&m_searching);
  if (m_waiting.empty() && afterItem) {
    const int64_t start = NowNs();
    m_drainedAtNs.store(start, std::memory_order_relaxed);
    if (!m_lingering.exchange(true, std::memory_order_acquire)) {
      // One worker at a time looks on before it sleeps: the next item is then taken without a
      // wake-up.
      list.Unlock();
      const int64_t end = start + LingerNs();
      while (m_waitingCount.load(std::memory_order_relaxed) == 0 && NowNs() < end) {
        for (int spin = 0; spin < kSpinsPerClockRead && m_waitingCount.load(std::memory_order_relaxed) == 0; ++spin)
          _mm_pause();
      }
      m_lingering.store(false, std::memory_order_release);
      list.Lock();
    }
  }
  if (m_waiting.empty()) {
    InterlockedDecrement(&m_searching);
    InterlockedIncrement(&m_idleThreads);
    return false;
  }
  entry = m_waiting.front();
  m_waiting.pop_front();
  m_waitingCount.fetch_sub(1, std::memory_order_relaxed);
  InterlockedDecrement(&m_searching);
  LONG queued = InterlockedDecrement(&m_queuedItems);
  // More waits and nobody else looks: a sleeping worker takes over the search. A failed post
  // leaves the items to the next worker that comes back.
  const bool wake = m_searching == 0 && ClaimWakeLocked();
  list.Unlock();
  if (wake) PostWake();
  QV_TRACE_INFO(23, TEXT("work-item pool: item taken, %d waiting"), queued);
  return true;
}

HRESULT CWorkItemPool::Stop() {
  qv::CLockGuard guard(m_lock);
  if (m_stopEvent.IsValid() && WaitForSingleObject(m_stopEvent.GetHandle(), 0) == WAIT_OBJECT_0) return S_OK;
  m_stopEvent.Set();
  m_stopped = true;
  HRESULT result = S_OK;
  if (m_completionPort == nullptr) {
    QV_TRACE_ERROR(13, TEXT("work-item pool: stop without a completion port"));
    result = E_HANDLE;
  }
  for (auto& worker : m_workers) {
    if (m_completionPort != nullptr && !PostQueuedCompletionStatus(m_completionPort, 0, 0, nullptr)) {
      result = HRESULT_FROM_WIN32(GetLastError());
      QV_TRACE_ERROR(14, TEXT("work-item pool: end key not posted, 0x%08x"), static_cast<UINT>(result));
    }
    worker.second->SignalStop();
  }
  return result;
}

HRESULT CWorkItemPool::Shutdown() {
  qv::CLockGuard guard(m_lock);
  Stop();
  std::vector<HANDLE> handles;
  qv::CExceptionInfo info;
  try {
    for (auto& worker : m_workers) {
      if (worker.first == GetCurrentThreadId()) {
        QV_TRACE_ERROR(15, TEXT("work-item pool: shutdown on its own worker %u refused"), worker.first);
        return kPossibleDeadlock;
      }
      handles.push_back(worker.second->GetThreadHandle());
    }
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) QV_TRACE_EXCEPTION(info);

  HRESULT result = S_OK;
  if (!handles.empty()) {
    guard.Unlock();
    for (size_t first = 0; first < handles.size(); first += MAXIMUM_WAIT_OBJECTS) {
      DWORD count = static_cast<DWORD>(std::min<size_t>(MAXIMUM_WAIT_OBJECTS, handles.size() - first));
      DWORD wait = WaitForMultipleObjects(count, handles.data() + first, TRUE, INFINITE);
      if (wait == WAIT_FAILED) {
        result = HRESULT_FROM_WIN32(GetLastError());
        QV_TRACE_ERROR(16, TEXT("work-item pool: wait for the workers failed, 0x%08x"), static_cast<UINT>(result));
      } else if (!qv::IsWaitSatisfied(wait)) {
        QV_TRACE_ERROR(17, TEXT("work-item pool: wait for the workers gave %u"), wait);
      } else {
        QV_TRACE_INFO(18, TEXT("work-item pool: %u workers ended"), count);
      }
    }
    guard.Lock();
  }
  for (auto& worker : m_workers) delete worker.second;
  m_workers.clear();
  if (m_completionPort != nullptr) {
    // Items that no worker took are still the pool's: free them unrun.
    DWORD bytes;
    ULONG_PTR key;
    LPOVERLAPPED overlapped;
    while (GetQueuedCompletionStatus(m_completionPort, &bytes, &key, &overlapped, 0)) {
    }
    qv::CLockGuard list(m_listLock);
    for (size_t i = 0; i < m_waiting.size(); ++i) {
      InterlockedDecrement(&m_queuedItems);
      if (m_waiting[i].deleteItem) delete m_waiting[i].item;
    }
    m_waiting.clear();
    m_waitingCount.store(0, std::memory_order_relaxed);
    m_idleThreads = 0;
    m_searching = 0;
    CloseHandle(m_completionPort);
    m_completionPort = nullptr;
  }
  return result;
}

bool CWorkItemPool::RunEntry(const WorkItemEntry& entry) {
  qv::CExceptionInfo info;
  try {
    entry.item->Execute(m_stopEvent.GetHandle());
  }
  QV_CATCH_FULL(info)
  if (info.IsSet()) QV_TRACE_EXCEPTION(info);
  if (entry.completionEvent != nullptr) SetEvent(entry.completionEvent);
  if (entry.deleteItem) {
    try {
      delete entry.item;
    }
    QV_CATCH_FULL(info)
    if (info.IsSet()) QV_TRACE_EXCEPTION(info);
  }
  return !info.IsSet();
}

void CWorkItemPool::Retire(CWorkItemPoolThread* worker) {
  auto it = m_workers.find(GetCurrentThreadId());
  if (it == m_workers.end()) {
    QV_TRACE_ERROR(19, TEXT("work-item pool: retiring worker %u is not listed"), GetCurrentThreadId());
  } else {
    m_workers.erase(it);
  }
  worker->GetOptions().autoDelete = TRUE;  // its thread deletes the object when it ends
}

DWORD CWorkItemPool::WorkerLoop(CWorkItemPoolThread* worker) {
  DWORD exitCode = 0;
  bool afterItem = false;
  for (;;) {
    WorkItemEntry entry{};
    if (TakeNext(afterItem, entry)) {
      if (!RunEntry(entry)) exitCode = ERROR_NOT_ENOUGH_MEMORY;
      afterItem = true;
      continue;
    }
    afterItem = false;
    // Counted idle by TakeNext: a Queue from now on wakes this worker (or another idle one).
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED overlapped = nullptr;
    for (;;) {
      BOOL got = GetQueuedCompletionStatus(m_completionPort, &bytes, &key, &overlapped,
                                           m_idleTimeoutMs.load(std::memory_order_relaxed));
      DWORD error = got ? 0 : GetLastError();
      if (got) break;
      if (error != WAIT_TIMEOUT) {
        QV_TRACE_ERROR(20, TEXT("work-item pool: port wait failed, error %u"), error);
        qv::CLockGuard list(m_listLock);
        InterlockedDecrement(&m_idleThreads);
        return error;
      }
      QV_TRACE_INFO(21, TEXT("work-item pool: worker %u idle"), GetCurrentThreadId());
      // Polled again under both locks. A wake-up is claimed for an idle worker under the list lock
      // and posted after it: while every idle worker is claimed, this one stays for its wake-up.
      qv::CLockGuard guard(m_lock);
      qv::CLockGuard list(m_listLock);
      if (GetQueuedCompletionStatus(m_completionPort, &bytes, &key, &overlapped, 0)) break;
      if (m_idleThreads > 0) {
        InterlockedDecrement(&m_idleThreads);
        Retire(worker);
        return WAIT_TIMEOUT;
      }
    }
    if (key == 0) {
      QV_TRACE_INFO(22, TEXT("work-item pool: worker %u told to end"), GetCurrentThreadId());
      qv::CLockGuard list(m_listLock);
      InterlockedDecrement(&m_idleThreads);
      return exitCode;
    }
    // A wake-up: whoever posted it counted this worker as searching.
  }
}

}  // namespace tlk
