/*
 * Has the system thread pool wait on a kernel object and call OnSignaled when it is signalled.
 * Register stores the wait handle, WaitCallback leads from the pool's plain callback to the
 * object, and Unregister sets the cancel event before it blocks, so a running OnSignaled can
 * notice and finish. The handle is swapped out atomically, so two callers cannot both remove one
 * registration.
 */
#include "qvRegisteredWait.h"

#include "qvTrace.h"

namespace qv {

namespace {
// Kept per thread, so that IsInOwnCallback is true only on the thread inside that object's
// OnSignaled.
thread_local const CRegisteredWait* t_runningCallback = nullptr;
}

CRegisteredWait::CRegisteredWait() : m_cancelEvent(false), m_lastError(0), m_waitHandle(nullptr) {
  if (!m_cancelEvent.Create()) {
    m_lastError = ::GetLastError();
    QV_TRACE_ERROR(1, TEXT("registered wait without a cancel event, error %u"), m_lastError);
  }
}

// The derived part is already destroyed here, so a derived class must call Unregister in its own
// destructor, while its OnSignaled still exists.
CRegisteredWait::~CRegisteredWait() { Unregister(); }

bool CRegisteredWait::Register(HANDLE object) {
  if (!m_cancelEvent.IsValid()) {
    QV_TRACE_ERROR(2, TEXT("register without a cancel event, error %u"), m_lastError);
    return false;
  }
  // An earlier Unregister leaves this manual-reset event signalled; without the reset, new
  // callbacks would find themselves cancelled.
  m_cancelEvent.Reset();
  HANDLE wait = nullptr;
  if (!RegisterWaitForSingleObject(&wait, object, &CRegisteredWait::WaitCallback, this, INFINITE, WT_EXECUTEDEFAULT)) {
    m_lastError = ::GetLastError();
    QV_TRACE_ERROR(3, TEXT("RegisterWaitForSingleObject failed, error %u"), m_lastError);
    return false;
  }
  HANDLE previous = m_waitHandle.exchange(wait);
  if (previous != nullptr) {
    QV_TRACE_WARNING(4, TEXT("an earlier registration is replaced"));
    UnregisterWaitBlocking(previous);
  }
  m_lastError = 0;
  return true;
}

void CRegisteredWait::Unregister() {
  m_cancelEvent.Set();
  UnregisterWaitBlocking(m_waitHandle.exchange(nullptr));
}

bool CRegisteredWait::UnregisterWaitBlocking(HANDLE wait) {
  if (wait == nullptr) return false;
  // INVALID_HANDLE_VALUE makes the call wait for running callbacks, so using it from the same
  // registration's OnSignaled would deadlock.
  if (!UnregisterWaitEx(wait, INVALID_HANDLE_VALUE)) {
    QV_TRACE_ERROR(5, TEXT("UnregisterWaitEx failed, error %u"), ::GetLastError());
    return false;
  }
  return true;
}

bool CRegisteredWait::IsInOwnCallback() const { return t_runningCallback == this; }

void CALLBACK CRegisteredWait::WaitCallback(PVOID context, BOOLEAN timedOut) {
  CRegisteredWait* wait = static_cast<CRegisteredWait*>(context);
  if (wait == nullptr) {
    QV_TRACE_ERROR(6, TEXT("registered wait callback without its object"));
    return;
  }
  const CRegisteredWait* outer = t_runningCallback;
  t_runningCallback = wait;
  wait->OnSignaled(wait->m_cancelEvent.GetHandle(), timedOut != FALSE);
  t_runningCallback = outer;
}

}  // namespace qv
