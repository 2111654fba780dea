// The kernel's object model, for other platform areas that put their own objects behind HANDLEs
// (files, message queues ...): a reference-counted object base, the process-wide handle table, and
// the waitable-object base with the dispatcher lock under which every signal state changes.
#pragma once

#include <qvplatform/kernel.h>

#include <atomic>
#include <mutex>
#include <string>

namespace qvp {

class CDispatcherLock;
struct CWaitEntry;
struct CDispatcher;

// Lives while a handle or a reference holds it. A handle holds one reference.
class QVP_API CKernelObject {
 public:
  CKernelObject(const CKernelObject&) = delete;
  CKernelObject& operator=(const CKernelObject&) = delete;

  void AddRef() noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept;

 protected:
  CKernelObject() noexcept = default;
  virtual ~CKernelObject();

  // Runs once, outside every kernel lock, when the last handle to the object has been closed;
  // references taken by running waits may still keep the object alive after it.
  virtual void OnLastHandleClosed() {}

 private:
  friend struct CDispatcher;
  std::atomic<long> m_refs{1};
  long m_handles = 0;     // under the dispatcher lock
  std::u16string m_name;  // non-empty for a named object; under the dispatcher lock
};

// An object that a wait can be satisfied by. Its signal state changes only under a CDispatcherLock.
class QVP_API CWaitableObject : public CKernelObject {
 public:
  // Both run with the dispatcher lock held.
  virtual bool IsSignaledFor(DWORD threadId) const = 0;
  // Takes the signal for a waiter that is being satisfied (consumes an auto-reset event, takes a
  // mutex for the thread ...). Returns true when it hands over an abandoned mutex.
  virtual bool Acquire(DWORD threadId) = 0;

  // With the dispatcher lock held, after the object became signalled: satisfies the waiting
  // threads that it now can, in the order they started to wait. The signalling thread does the
  // acquisition on the waiters' behalf, so a signal that is withdrawn right after (SetEvent then
  // ResetEvent) still releases every thread that was waiting at that moment.
  void SatisfyWaiters(CDispatcherLock& lock);

 protected:
  CWaitableObject() noexcept = default;
  ~CWaitableObject() override;

 private:
  friend struct CDispatcher;
  CWaitEntry* m_waitHead = nullptr;
  CWaitEntry* m_waitTail = nullptr;
};

// The one process-wide lock of the handle table and of every waitable object's state. Wake-ups
// found while it is held are delivered when it is released.
class QVP_API CDispatcherLock {
 public:
  CDispatcherLock();
  ~CDispatcherLock();
  CDispatcherLock(const CDispatcherLock&) = delete;
  CDispatcherLock& operator=(const CDispatcherLock&) = delete;

  void Unlock();
  void Relock();
  // Wakes a thread blocked in WaitOnWord on this word, after the lock is released.
  void DeferWake(std::atomic<uint32_t>* word);

 private:
  static constexpr int kDeferred = 8;
  std::atomic<uint32_t>* m_wakes[kDeferred];
  int m_wakeCount = 0;
  bool m_locked = false;
  void FlushWakes();
};

// Inserts the object under a new handle; the handle takes over one reference of the caller.
// NULL (ERROR_NOT_ENOUGH_MEMORY) when the table cannot grow.
QVP_API HANDLE InsertHandle(CKernelObject* object);
// The object behind a handle with a reference added, or NULL with ERROR_INVALID_HANDLE.
QVP_API CKernelObject* ReferenceHandle(HANDLE handle);
// The object behind a handle without a new reference: valid only while the lock is held.
QVP_API CKernelObject* LookupHandleLocked(HANDLE handle, CDispatcherLock& lock);

template <class T>
T* ReferenceHandleAs(HANDLE handle) {
  CKernelObject* object = ReferenceHandle(handle);
  if (object == nullptr) return nullptr;
  T* typed = dynamic_cast<T*>(object);
  if (typed == nullptr) {
    object->Release();
    SetLastError(ERROR_INVALID_HANDLE);
  }
  return typed;
}

// Waits on objects that the caller holds references to, with the results of
// WaitForMultipleObjectsEx (count 1..MAXIMUM_WAIT_OBJECTS).
QVP_API DWORD WaitForObjects(DWORD count, CWaitableObject* const* objects, BOOL waitAll, DWORD milliseconds);

// Blocks while *word == expected, at most until the deadline (GetTickCount64 milliseconds; ~0 for
// none). Returns false on time-out. Spurious returns happen; callers re-check their condition.
QVP_API bool WaitOnWord(std::atomic<uint32_t>* word, uint32_t expected, ULONGLONG deadlineMs);
QVP_API void WakeWord(std::atomic<uint32_t>* word, int count);

// A manual- or auto-reset event without a handle, for platform code that waits on its own objects.
class QVP_API CEventObject : public CWaitableObject {
 public:
  CEventObject(bool manualReset, bool initialState) noexcept : m_manualReset(manualReset), m_signaled(initialState) {}
  bool IsSignaledFor(DWORD) const override { return m_signaled; }
  bool Acquire(DWORD) override {
    if (!m_manualReset) m_signaled = false;
    return false;
  }
  void Set();
  void Reset();
  // The same, under a lock the caller holds.
  void SetLocked(CDispatcherLock& lock) {
    m_signaled = true;
    SatisfyWaiters(lock);
  }
  void ResetLocked() { m_signaled = false; }

 private:
  bool m_manualReset;
  bool m_signaled;
};

// For tests: how many threads are blocked waiting on the object (a waitable object or a completion
// port), or (DWORD)-1 for an invalid handle.
QVP_API DWORD GetWaiterCount(HANDLE handle);

// Runs on each thread that this layer created when its start routine has ended, before its handle
// is signalled: the window system ends the thread's windows and queue there.
QVP_API void SetThreadEndHook(void (*hook)());

// The calling thread's id, cached per thread.
QVP_API DWORD CurrentThreadId() noexcept;

}  // namespace qvp
