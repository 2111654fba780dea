// Thread-pool waits: each registration has a wait thread that runs the callback whenever the object
// is signalled (or the time-out passes), until it is unregistered.
#include "KernelInternal.h"

#include <new>
#include <thread>

namespace qvp {

namespace {

class CRegisteredWait : public CKernelObject {
 public:
  CRegisteredWait(CWaitableObject* object, WAITORTIMERCALLBACK callback, PVOID context, ULONG timeoutMs, ULONG flags)
      : m_object(object), m_callback(callback), m_context(context), m_timeoutMs(timeoutMs), m_flags(flags) {}
  ~CRegisteredWait() override {
    m_object->Release();
    m_cancel->Release();
    m_finished->Release();
  }

  void Main() {
    m_threadId.store(GetCurrentThreadId(), std::memory_order_release);
    CWaitableObject* objects[2] = {m_cancel, m_object};
    for (;;) {
      DWORD result = WaitForObjects(2, objects, FALSE, m_timeoutMs);
      if (result == WAIT_OBJECT_0 + 1 || result == WAIT_ABANDONED_0 + 1 || result == WAIT_TIMEOUT) {
        m_callback(m_context, result == WAIT_TIMEOUT ? TRUE : FALSE);
        if ((m_flags & WT_EXECUTEONLYONCE) != 0) break;
        continue;
      }
      if (result == WAIT_FAILED) QVP_TRACE(TRACE_LEVEL_ERROR, 1, "registered wait failed");
      break;  // cancelled
    }
    m_finished->Set();
    FireCompletion();
    Release();  // the wait thread's reference
  }

  // Sets the completion event given to UnregisterWaitEx, once, by whichever side comes last.
  void FireCompletion() {
    HANDLE completion = m_completion.exchange(nullptr);
    if (completion != nullptr) {
      SetEvent(completion);
      CloseHandle(completion);  // our own duplicate
    }
  }

  CWaitableObject* m_object;
  WAITORTIMERCALLBACK m_callback;
  PVOID m_context;
  ULONG m_timeoutMs;
  ULONG m_flags;
  CEventObject* m_cancel = new CEventObject(true, false);
  CEventObject* m_finished = new CEventObject(true, false);
  std::atomic<HANDLE> m_completion{nullptr};
  std::atomic<DWORD> m_threadId{0};
  std::atomic<bool> m_unregistered{false};
};

}  // namespace

}  // namespace qvp

using namespace qvp;

extern "C" {

BOOL WINAPI RegisterWaitForSingleObject(PHANDLE phNewWaitObject, HANDLE hObject, WAITORTIMERCALLBACK Callback,
                                        PVOID Context, ULONG dwMilliseconds, ULONG dwFlags) {
  if (phNewWaitObject == nullptr || Callback == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CWaitableObject* object = ReferenceHandleAs<CWaitableObject>(hObject);
  if (object == nullptr) return FALSE;
  CRegisteredWait* wait = new (std::nothrow) CRegisteredWait(object, Callback, Context, dwMilliseconds, dwFlags);
  if (wait == nullptr) {
    object->Release();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  HANDLE handle = InsertHandle(wait);  // the handle's reference is the registration's
  if (handle == nullptr) {
    wait->Release();
    return FALSE;
  }
  wait->AddRef();  // the wait thread's reference
  try {
    std::thread(&CRegisteredWait::Main, wait).detach();
  } catch (...) {
    wait->Release();
    CloseHandle(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  *phNewWaitObject = handle;
  return TRUE;
}

// CompletionEvent INVALID_HANDLE_VALUE: returns once every running callback has finished; NULL:
// returns at once (FALSE with ERROR_IO_PENDING while a callback still runs); an event: that event
// is set once the callbacks have finished. From the registration's own callback a blocking
// unregister would wait for itself: it is refused with ERROR_POSSIBLE_DEADLOCK and the wait is
// only cancelled.
BOOL WINAPI UnregisterWaitEx(HANDLE WaitHandle, HANDLE CompletionEvent) {
  CRegisteredWait* wait = ReferenceHandleAs<CRegisteredWait>(WaitHandle);
  if (wait == nullptr) return FALSE;
  if (wait->m_unregistered.exchange(true)) {
    wait->Release();
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  CloseHandle(WaitHandle);
  bool self = wait->m_threadId.load(std::memory_order_acquire) == GetCurrentThreadId();
  BOOL result = TRUE;
  if (CompletionEvent != nullptr && CompletionEvent != INVALID_HANDLE_VALUE) {
    HANDLE copy = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), CompletionEvent, GetCurrentProcess(), &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS))
      wait->m_completion.store(copy);
  }
  wait->m_cancel->Set();
  CWaitableObject* finished = wait->m_finished;
  if (wait->m_completion.load() != nullptr && WaitForObjects(1, &finished, FALSE, 0) == WAIT_OBJECT_0)
    wait->FireCompletion();  // the wait thread ended before the event was handed over
  if (CompletionEvent == INVALID_HANDLE_VALUE) {
    if (self) {
      SetLastError(ERROR_POSSIBLE_DEADLOCK);
      result = FALSE;
    } else {
      WaitForObjects(1, &finished, FALSE, INFINITE);
    }
  } else if (CompletionEvent == nullptr) {
    if (WaitForObjects(1, &finished, FALSE, 0) != WAIT_OBJECT_0) {
      SetLastError(ERROR_IO_PENDING);
      result = FALSE;
    }
  }
  wait->Release();
  return result;
}

BOOL WINAPI UnregisterWait(HANDLE WaitHandle) { return UnregisterWaitEx(WaitHandle, nullptr); }

}  // extern "C"
