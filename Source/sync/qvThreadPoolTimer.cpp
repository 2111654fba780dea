/*
 * Joins a kernel timer to a thread-pool wait: Start clears old state, creates the timer and
 * registers its handle, and Stop closes that handle last, once the registration is gone.
 */
#include "qvThreadPoolTimer.h"

#include "qvTrace.h"

namespace qv {

bool CThreadPoolTimer::Start() {
  if (!Stop()) return false;
  if (!Create()) {
    QV_TRACE_ERROR(1, TEXT("thread-pool timer: no timer"));
    return false;
  }
  if (!Register(GetTimerHandle())) {
    QV_TRACE_ERROR(2, TEXT("thread-pool timer: timer not registered"));
    return false;
  }
  return true;
}

bool CThreadPoolTimer::Stop() {
  if (IsInOwnCallback()) {
    QV_TRACE_ERROR(3, TEXT("thread-pool timer: Stop from its own callback refused"));
    return false;
  }
  Cancel();
  Unregister();
  Close();
  return true;
}

}  // namespace qv
