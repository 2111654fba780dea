// The work-item pool: a self-sizing set of worker threads fed by a completion port. Workers are
// started when more items wait than workers are idle, up to a limit; an idle worker retires.
#pragma once

#include "qvCriticalSection.h"
#include "qvEvent.h"
#include "qvThread.h"

#include <atlstr.h>
#include <windows.h>

#include <atomic>
#include <map>

namespace tlk {

class IWorkItem {
 public:
  virtual ~IWorkItem() = default;
  // hPoolStopEvent is the pool's stop event, which a long item may watch to give up early.
  virtual void Execute(HANDLE hPoolStopEvent) = 0;
  // WORK_ITEM_TYPE_UNLIMITED may start a worker past the pool's limit.
  virtual DWORD GetType() = 0;
};

constexpr DWORD WORK_ITEM_TYPE_UNLIMITED = 1;

// The completion key of one queued item; a NULL key tells a worker to end.
struct WorkItemEntry {
  IWorkItem* item;
  HANDLE completionEvent;  // set after the item ran; NULL for none
  bool deleteItem;
};

class CWorkItemPool;

class CWorkItemPoolThread : public qv::CThread {
 public:
  explicit CWorkItemPoolThread(CWorkItemPool* pool) : m_pool(pool) {}
  ~CWorkItemPoolThread() override;

 protected:
  DWORD Run() override;

 private:
  CWorkItemPool* m_pool;
};

class CWorkItemPool {
 public:
  CWorkItemPool();
  ~CWorkItemPool();
  CWorkItemPool(const CWorkItemPool&) = delete;
  CWorkItemPool& operator=(const CWorkItemPool&) = delete;

  HRESULT Start();
  // S_OK: the pool owns the item and deletes it after it ran. On any failure the caller keeps it.
  HRESULT Queue(IWorkItem* item);
  HRESULT Stop();
  // Waits for every worker; 0x8007046B when called on one of the pool's own workers.
  HRESULT Shutdown();

  DWORD WorkerLoop(CWorkItemPoolThread* worker);

  // For tests: how long a worker stays idle before it retires (Start sets 180000 ms).
  void SetIdleTimeout(DWORD idleTimeoutMs) { m_idleTimeoutMs.store(idleTimeoutMs, std::memory_order_relaxed); }

 private:
  friend class CWorkItemPoolProbe;  // tests read the counters

  // Runs one entry and frees it; false when the item raised an exception (recorded and traced).
  bool RunEntry(WorkItemEntry* entry);
  void Retire(CWorkItemPoolThread* worker);

  UINT m_maxThreads;
  LONG m_idleThreads;
  LONG m_queuedItems;
  qv::CEvent m_stopEvent;
  qv::CCriticalSection m_lock;
  std::atomic<UINT> m_idleTimeoutMs;
  std::map<DWORD, CWorkItemPoolThread*> m_workers;
  HANDLE m_completionPort;
  CStringW m_threadName;
  qv::ComApartmentMode m_workerApartment;
};

}  // namespace tlk
