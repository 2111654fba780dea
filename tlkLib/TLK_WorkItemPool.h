// The work-item pool: a self-sizing set of worker threads fed by a completion port. Workers are
// started when more items wait than workers are idle, up to a limit; an idle worker retires.
//
// Items wait in the pool's own first-in, first-out list; the port carries only wake-ups and end
// keys. A worker that finds an item goes on taking items until the list is empty, and a queued
// item wakes a sleeping worker only when no worker is looking at the list already, so a busy
// pool takes items without a system call per item. One worker at a time goes on looking after its
// item before it sleeps, for a few microseconds or, where items have lately come in turns, for
// about twice the time between them, so that neither a steady stream nor a run of requests and
// answers needs wake-ups.
#pragma once

#include "qvCriticalSection.h"
#include "qvEvent.h"
#include "qvThread.h"
#include "TLK_WorkItemPoolList.h"

#include <atlstr.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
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
  bool RunEntry(const WorkItemEntry& entry);
  void Retire(CWorkItemPoolThread* worker);
  // The next waiting entry for a searching worker into `entry`, or false when the list is empty: the
  // worker then stops searching and counts as idle. `afterItem`: the worker comes back from running one.
  bool TakeNext(bool afterItem, WorkItemEntry& entry);
  // Under m_listLock: counts a sleeping worker as searching when items wait (the caller checked
  // that nobody searches); true when the caller is to post its wake-up.
  bool ClaimWakeLocked();
  // Posts a claimed wake-up after the list lock is let go, so that the woken worker does not wait
  // for that lock at once. A failed post is counted back; false then, with the error kept.
  bool PostWake();
  // Queue side: the time from the list running dry to this item goes into the estimate of how
  // soon items come.
  void NoteArrival();
  // How long a worker back from its item looks for the next one before it sleeps.
  int64_t LingerNs() const;

  UINT m_maxThreads;
  LONG m_idleThreads;
  LONG m_queuedItems;
  qv::CEvent m_stopEvent;
  bool m_stopped = false;  // m_stopEvent is set; under m_lock
  qv::CCriticalSection m_lock;
  std::atomic<UINT> m_idleTimeoutMs;
  std::map<DWORD, CWorkItemPoolThread*> m_workers;
  HANDLE m_completionPort;
  // Guards the list and the two counts below; taken after m_lock where both are held.
  CWorkItemPoolListLock m_listLock;
  CWorkItemPoolList<WorkItemEntry> m_waiting;
  // Workers that look at the list before they sleep again, with wake-ups posted and not yet taken.
  LONG m_searching;
  std::atomic<size_t> m_waitingCount{0};  // m_waiting's size, read without the lock
  std::atomic<bool> m_lingering{false};   // a worker looks at the list a little before it sleeps
  // When a worker back from its item last found the list empty (steady clock, ns; 0 once an item
  // came after it), and how long the next item took lately, estimated.
  std::atomic<int64_t> m_drainedAtNs{0};
  std::atomic<int64_t> m_arrivalGapNs{INT64_MAX / 4};
  CStringW m_threadName;
  qv::ComApartmentMode m_workerApartment;
};

}  // namespace tlk
