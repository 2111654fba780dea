// The handle table, the dispatcher lock and the waits on kernel objects.
#include "KernelInternal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <new>
#include <vector>

namespace qvp {

namespace {

// Hands out handles to reference-counted kernel objects and blocks threads until those objects are
// signalled, with one mutex guarding the tables and wait lists. A wait tries to acquire at once;
// failing that, it links one entry per object, unlocks and sleeps on its own futex word. The
// signalling thread acquires on the sleeper's behalf, unlinks it and sets that word, so the woken
// thread only reads the result. The mutex is not recursive, and functions ending in Locked expect
// the caller to hold it.
std::mutex g_dispatcher;

// Handle values are multiples of four starting at 4, as on Windows, so that NULL, -1 (the
// invalid value) and the pseudo-handles -1 and -2 never name a slot.
struct CHandleTable {
  std::vector<CKernelObject*> slots;
  std::vector<size_t> freeSlots;
};
CHandleTable& Table() {
  static CHandleTable* table = new CHandleTable();  // never destroyed: threads may outlive statics
  return *table;
}

// Inverse of the value built in Insert: handle 4 gives slot 0, handle 12 gives slot 2. Zero would
// wrap around, so Lookup rejects it first.
size_t SlotOf(HANDLE handle) { return (reinterpret_cast<uintptr_t>(handle) >> 2) - 1; }

}  // namespace

// Waits ---------------------------------------------------------------------------------------

struct CWaitBlock {
  // Set to 1 with release order after result is written, so a waiter that loads 1 with acquire
  // order may read result without the mutex.
  std::atomic<uint32_t> done{0};
  DWORD result = WAIT_FAILED;
  DWORD threadId = 0;
  bool waitAll = false;
  DWORD count = 0;
  CWaitableObject* const* objects = nullptr;
  CWaitEntry* entries = nullptr;
};

struct CWaitEntry {
  CWaitBlock* block;
  DWORD index;
  CWaitEntry* prev;
  CWaitEntry* next;
};

struct CDispatcher {
  // Takes no reference, so the pointer is good only while the mutex is held. The low-bits test
  // also turns away the pseudo-handles -1 and -2.
  static CKernelObject* Lookup(HANDLE handle) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0 || (value & 3) != 0) return nullptr;
    CHandleTable& table = Table();
    size_t slot = SlotOf(handle);
    return slot < table.slots.size() ? table.slots[slot] : nullptr;
  }

  static void Link(CWaitableObject* object, CWaitEntry* entry) {
    entry->next = nullptr;
    entry->prev = object->m_waitTail;
    if (object->m_waitTail != nullptr)
      object->m_waitTail->next = entry;
    else
      object->m_waitHead = entry;
    object->m_waitTail = entry;
  }

  static void Unlink(CWaitableObject* object, CWaitEntry* entry) {
    if (entry->prev != nullptr)
      entry->prev->next = entry->next;
    else
      object->m_waitHead = entry->next;
    if (entry->next != nullptr)
      entry->next->prev = entry->prev;
    else
      object->m_waitTail = entry->prev;
    entry->prev = entry->next = nullptr;
  }

  // A block sits in the lists of all its objects and must leave every one before the waiter
  // returns and its entries are gone.
  static void UnlinkAll(CWaitBlock& block) {
    for (DWORD i = 0; i < block.count; ++i) Unlink(block.objects[i], &block.entries[i]);
  }

  // Tries to satisfy the whole wait now. Under the dispatcher lock.
  static bool TryAcquire(CWaitBlock& block) {
    // Wait-all checks every object before it acquires one, so a wait that cannot finish yet takes
    // nothing.
    if (block.waitAll) {
      for (DWORD i = 0; i < block.count; ++i)
        if (!block.objects[i]->IsSignaledFor(block.threadId)) return false;
      DWORD result = WAIT_OBJECT_0;
      // The first abandoned object decides the result: if objects 1 and 2 of three are abandoned,
      // it becomes WAIT_ABANDONED_0 + 1 and stays so. The rest are still acquired, because Acquire
      // stands to the left of the &&.
      for (DWORD i = 0; i < block.count; ++i)
        if (block.objects[i]->Acquire(block.threadId) && result == WAIT_OBJECT_0) result = WAIT_ABANDONED_0 + i;
      block.result = result;
      return true;
    }
    for (DWORD i = 0; i < block.count; ++i) {
      if (block.objects[i]->IsSignaledFor(block.threadId)) {
        block.result = (block.objects[i]->Acquire(block.threadId) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        return true;
      }
    }
    return false;
  }

  // The signalled object satisfies what it can of the waits queued on it.
  static void Satisfy(CWaitableObject* object, CDispatcherLock& lock) {
    CWaitEntry* entry = object->m_waitHead;
    while (entry != nullptr) {
      CWaitBlock& block = *entry->block;
      bool satisfied = false;
      // A wait-all depends on its other objects too, so the whole set is tried; a wait-any takes
      // just this one.
      if (block.waitAll) {
        satisfied = TryAcquire(block);
      } else if (object->IsSignaledFor(block.threadId)) {
        block.result = (object->Acquire(block.threadId) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + entry->index;
        satisfied = true;
      }
      if (!satisfied) {
        entry = entry->next;
        continue;
      }
      // Unlink before done is set: once the waiter sees 1 it may return without the mutex, and its
      // block and entries are gone. After the store only the address of done is used.
      UnlinkAll(block);
      block.done.store(1, std::memory_order_release);
      lock.DeferWake(&block.done);
      // The satisfied block may have had other entries on this object: start again from the head.
      entry = object->m_waitHead;
    }
  }

  static DWORD CountWaiters(CWaitableObject* object) {
    DWORD count = 0;
    for (CWaitEntry* entry = object->m_waitHead; entry != nullptr; entry = entry->next) ++count;
    return count;
  }

  static void LastHandleClosed(CKernelObject* object) { object->OnLastHandleClosed(); }

  // Removes a handle; returns the object whose reference the handle held (NULL when invalid), and
  // whether this was its last handle.
  static CKernelObject* RemoveHandle(HANDLE handle, bool* lastHandle) {
    CKernelObject* object = Lookup(handle);
    if (object == nullptr) return nullptr;
    Table().slots[SlotOf(handle)] = nullptr;
    try {
      Table().freeSlots.push_back(SlotOf(handle));
    } catch (const std::bad_alloc&) {
      // The slot is not reused; the handle is closed all the same.
    }
    *lastHandle = --object->m_handles == 0;
    // The name goes with the last handle, even if a waiter's reference keeps the object alive. The
    // name table holds a plain pointer without a reference.
    if (*lastHandle && !object->m_name.empty()) {
      NameTable().erase(object->m_name);
      object->m_name.clear();
    }
    return object;
  }

  // On success the handle takes over the caller's reference; on null the caller still owns it. The
  // most recently freed slot is reused first.
  static HANDLE Insert(CKernelObject* object) {
    CHandleTable& table = Table();
    size_t slot;
    try {
      if (!table.freeSlots.empty()) {
        slot = table.freeSlots.back();
        table.freeSlots.pop_back();
      } else {
        table.slots.push_back(nullptr);
        slot = table.slots.size() - 1;
      }
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    table.slots[slot] = object;
    ++object->m_handles;
    return reinterpret_cast<HANDLE>((slot + 1) << 2);
  }

  // False when memory runs out; nothing is changed then.
  static bool SetName(CKernelObject* object, const std::u16string& name) {
    try {
      NameTable()[name] = object;
      object->m_name = name;
    } catch (const std::bad_alloc&) {
      NameTable().erase(name);
      return false;
    }
    return true;
  }

  static void ClearName(CKernelObject* object) {
    NameTable().erase(object->m_name);
    object->m_name.clear();
  }
};

std::unordered_map<std::u16string, CKernelObject*>& NameTable() {
  static auto* names = new std::unordered_map<std::u16string, CKernelObject*>();
  return *names;
}

// Objects --------------------------------------------------------------------------------------

CKernelObject::~CKernelObject() = default;

void CKernelObject::Release() noexcept {
  // The acquire-release order makes other threads' last uses of the object visible before the
  // final Release deletes it.
  if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

CWaitableObject::~CWaitableObject() = default;

void CWaitableObject::SatisfyWaiters(CDispatcherLock& lock) {
  if (m_waitHead != nullptr) CDispatcher::Satisfy(this, lock);
}

// Flag and waiters are handled under one lock, so a thread either finds the event signalled in its
// own first try or is already queued and found here.
void CEventObject::Set() {
  CDispatcherLock lock;
  m_signaled = true;
  SatisfyWaiters(lock);
}

void CEventObject::Reset() {
  CDispatcherLock lock;
  m_signaled = false;
}

// The dispatcher lock --------------------------------------------------------------------------

CDispatcherLock::CDispatcherLock() {
  g_dispatcher.lock();
  m_locked = true;
}

CDispatcherLock::~CDispatcherLock() {
  // Unlocks before waking, so that a woken thread does not run straight into a mutex still held
  // here.
  if (m_locked) g_dispatcher.unlock();
  FlushWakes();
}

void CDispatcherLock::Unlock() {
  if (m_locked) {
    m_locked = false;
    g_dispatcher.unlock();
  }
  FlushWakes();
}

void CDispatcherLock::Relock() {
  if (!m_locked) {
    g_dispatcher.lock();
    m_locked = true;
  }
}

void CDispatcherLock::DeferWake(std::atomic<uint32_t>* word) {
  // With the array full this wake goes out at once; dropping it would leave the thread asleep.
  if (m_wakeCount == kDeferred) {
    WakeWord(word, INT_MAX);  // rare: many waiters released at once
    return;
  }
  m_wakes[m_wakeCount++] = word;
}

// A woken waiter may already have returned and its word be gone; a wake on a stale address is at
// worst a spurious wake-up of whoever reuses it, which every waiter tolerates.
void CDispatcherLock::FlushWakes() {
  for (int i = 0; i < m_wakeCount; ++i) WakeWord(m_wakes[i], INT_MAX);
  m_wakeCount = 0;
}

// Futex words -----------------------------------------------------------------------------------

bool WaitOnWord(std::atomic<uint32_t>* word, uint32_t expected, ULONGLONG deadlineMs) {
  // FUTEX_WAIT returns at once if the word no longer holds expected, so a wake sent just before
  // the call is not lost. True does not mean that the word changed; the caller must look again.
  if (deadlineMs == ~0ull) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
    return true;
  }
  ULONGLONG now = GetTickCount64();
  if (now >= deadlineMs) return false;
  // GetTickCount64 counts CLOCK_MONOTONIC milliseconds, so the deadline maps onto that clock.
  timespec abs{};
  // This futex call takes an absolute time, so a retry after a spurious wake-up does not stretch
  // the wait. Deadline 12345 gives 12 s and 345000000 ns.
  abs.tv_sec = static_cast<time_t>(deadlineMs / 1000);
  abs.tv_nsec = static_cast<long>((deadlineMs % 1000) * 1000000);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE, expected, &abs, nullptr,
          FUTEX_BITSET_MATCH_ANY);
  return GetTickCount64() < deadlineMs;
}

void WakeWord(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// All ones stands for no deadline and is matched in WaitOnWord. At tick 1000 a wait of 250 ms
// gives 1250.
ULONGLONG DeadlineFor(DWORD milliseconds) { return milliseconds == INFINITE ? ~0ull : GetTickCount64() + milliseconds; }

bool AwaitDone(std::atomic<uint32_t>* done, ULONGLONG deadline) {
  // A short spin catches a signal that follows within microseconds without a sleep.
  for (int spin = 0; spin < 200 && done->load(std::memory_order_acquire) == 0; ++spin) __builtin_ia32_pause();
  while (done->load(std::memory_order_acquire) == 0) {
    // The second load catches a signal that arrived as the time ran out, which then counts as
    // success.
    if (!WaitOnWord(done, 0, deadline) && done->load(std::memory_order_acquire) == 0) return false;
  }
  return true;
}

// Handles ----------------------------------------------------------------------------------------

HANDLE InsertHandle(CKernelObject* object) {
  CDispatcherLock lock;
  HANDLE handle = CDispatcher::Insert(object);
  if (handle == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

// An empty name means unnamed. The name is entered first, so a failed insert must take it back, or
// the table would keep a pointer without a handle behind it.
HANDLE InsertNamedLocked(CKernelObject* object, const std::u16string& name, CDispatcherLock&) {
  if (!name.empty() && !CDispatcher::SetName(object, name)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE handle = CDispatcher::Insert(object);
  if (handle == nullptr) {
    if (!name.empty()) CDispatcher::ClearName(object);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return handle;
}

HANDLE InsertExistingLocked(CKernelObject* object, CDispatcherLock&) {
  object->AddRef();
  HANDLE handle = CDispatcher::Insert(object);
  if (handle == nullptr) {
    object->Release();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return handle;
}

CKernelObject* LookupHandleLocked(HANDLE handle, CDispatcherLock&) {
  CKernelObject* object = handle == GetCurrentThread() ? CurrentThreadObject() : CDispatcher::Lookup(handle);
  if (object == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

CKernelObject* ReferenceHandle(HANDLE handle) {
  CDispatcherLock lock;
  CKernelObject* object = LookupHandleLocked(handle, lock);
  // Taken before the mutex is released, or another thread could close the last handle and delete
  // the object first. The caller must Release it.
  if (object != nullptr) object->AddRef();
  return object;
}

// The wait itself: the lock is held on entry; the objects are alive while it is held.
namespace {

constexpr DWORD kInlineEntries = 8;

DWORD WaitLocked(CDispatcherLock& lock, CWaitBlock& block, DWORD milliseconds) {
  for (DWORD i = 0; i < block.count; ++i) {
    for (DWORD j = 0; block.waitAll && j < i; ++j) {
      if (block.objects[i] == block.objects[j]) {
        SetLastError(ERROR_INVALID_PARAMETER);  // the same object twice in a wait-all
        return WAIT_FAILED;
      }
    }
  }
  if (CDispatcher::TryAcquire(block)) return block.result;
  if (milliseconds == 0) return WAIT_TIMEOUT;

  CWaitEntry inlineEntries[kInlineEntries];
  std::vector<CWaitEntry> heapEntries;
  CWaitEntry* entries = inlineEntries;
  // The vector is sized once, before linking, since the objects' lists hold pointers to the
  // entries and a later resize could move them.
  if (block.count > kInlineEntries) {
    heapEntries.resize(block.count);
    entries = heapEntries.data();
  }
  block.entries = entries;
  for (DWORD i = 0; i < block.count; ++i) {
    entries[i] = CWaitEntry{&block, i, nullptr, nullptr};
    // These references keep the objects alive while the mutex is free, even if another thread
    // closes their last handles.
    block.objects[i]->AddRef();
    CDispatcher::Link(block.objects[i], &entries[i]);
  }
  lock.Unlock();

  DWORD result;
  if (!AwaitDone(&block.done, DeadlineFor(milliseconds))) {
    lock.Relock();
    // Between the timeout and Relock another thread may have satisfied the block and acquired for
    // it. Reporting a timeout would lose that acquisition, so done decides.
    if (block.done.load(std::memory_order_acquire) != 0) {
      result = block.result;  // satisfied while the time ran out
    } else {
      CDispatcher::UnlinkAll(block);
      result = WAIT_TIMEOUT;
    }
    lock.Unlock();
  } else {
    result = block.result;
  }
  // Released without the mutex and after the last use of the entries, as this may delete an
  // object.
  for (DWORD i = 0; i < block.count; ++i) block.objects[i]->Release();
  return result;
}

// Waits on the objects, or first resolves the handles into them (under the same lock).
DWORD Wait(DWORD count, const HANDLE* handles, CWaitableObject** objects, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || (handles == nullptr && objects == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  CWaitableObject* resolved[MAXIMUM_WAIT_OBJECTS];
  CWaitBlock block;
  block.threadId = GetCurrentThreadId();
  block.waitAll = waitAll != FALSE && count > 1;
  block.count = count;
  block.objects = handles != nullptr ? resolved : objects;
  DWORD result;
  {
    CDispatcherLock lock;
    for (DWORD i = 0; handles != nullptr && i < count; ++i) {
      // The cast gives null for objects that cannot be waited on, such as a completion port. Plain
      // pointers suffice because the mutex stays held until WaitLocked has added its references.
      resolved[i] = dynamic_cast<CWaitableObject*>(LookupHandleLocked(handles[i], lock));
      if (resolved[i] == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
    }
    result = WaitLocked(lock, block, milliseconds);
  }
  if (result != WAIT_TIMEOUT && result != WAIT_FAILED) ArmThreadExitCleanup();
  return result;
}

DWORD WaitHandles(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return Wait(count, handles, nullptr, waitAll, milliseconds);
}

}  // namespace

// Bypasses the handle table: the caller must keep the objects alive until they are queued, and the
// array until this returns.
DWORD WaitForObjects(DWORD count, CWaitableObject* const* objects, BOOL waitAll, DWORD milliseconds) {
  return Wait(count, nullptr, const_cast<CWaitableObject**>(objects), waitAll, milliseconds);
}

// Counts queued entries, so a wait-any that lists an object twice counts twice. The result is -1
// as a DWORD for a bad handle.
DWORD GetWaiterCount(HANDLE handle) {
  CDispatcherLock lock;
  CKernelObject* object = LookupHandleLocked(handle, lock);
  if (object == nullptr) return static_cast<DWORD>(-1);
  if (auto* waitable = dynamic_cast<CWaitableObject*>(object)) return CDispatcher::CountWaiters(waitable);
  return PortWaiterCountLocked(object);
}

DWORD CurrentThreadId() noexcept { return GetCurrentThreadId(); }

}  // namespace qvp

using namespace qvp;

extern "C" {

BOOL WINAPI CloseHandle(HANDLE hObject) {
  // The pseudo-handles of the process and the thread: closing them has no effect.
  if (hObject == GetCurrentProcess() || hObject == GetCurrentThread()) return TRUE;
  bool last = false;
  CKernelObject* object;
  {
    CDispatcherLock lock;
    object = CDispatcher::RemoveHandle(hObject, &last);
  }
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Called without the mutex, because an override may lock it itself, as the completion port's
  // does. The handle's reference is dropped last, so the object outlives the call.
  if (last) CDispatcher::LastHandleClosed(object);
  object->Release();
  return TRUE;
}

HANDLE WINAPI GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

BOOL WINAPI DuplicateHandle(HANDLE hSourceProcess, HANDLE hSource, HANDLE hTargetProcess, LPHANDLE lpTarget, DWORD,
                            BOOL, DWORD options) {
  if (hSourceProcess != GetCurrentProcess() || hTargetProcess != GetCurrentProcess() || lpTarget == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HANDLE copy;
  {
    CDispatcherLock lock;
    CKernelObject* object = LookupHandleLocked(hSource, lock);
    if (object == nullptr) return FALSE;
    copy = InsertExistingLocked(object, lock);
  }
  if (copy == nullptr) return FALSE;
  *lpTarget = copy;
  // The copy already exists, so closing the source does not take the object's last handle.
  if ((options & DUPLICATE_CLOSE_SOURCE) != 0 && hSource != GetCurrentThread()) CloseHandle(hSource);
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitHandles(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL) {
  return WaitHandles(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  return WaitHandles(nCount, lpHandles, bWaitAll, dwMilliseconds);
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                      BOOL) {
  return WaitHandles(nCount, lpHandles, bWaitAll, dwMilliseconds);
}

void WINAPI Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  if (dwMilliseconds == INFINITE) {
    // pause returns after each handled signal, so it is called again.
    for (;;) pause();
  }
  timespec ts{};
  ts.tv_sec = dwMilliseconds / 1000;
  ts.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000;
  // An interrupted nanosleep writes the time left back into ts, so the loop sleeps only the rest.
  // 1500 ms starts as 1 s and 500000000 ns.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL) {
  Sleep(dwMilliseconds);
  return 0;
}

BOOL WINAPI SwitchToThread(void) { return sched_yield() == 0 ? TRUE : FALSE; }

}  // extern "C"
