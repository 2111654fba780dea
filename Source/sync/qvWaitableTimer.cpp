/*
 * Wraps one auto-reset Windows waitable timer in an owned handle. Create replaces an earlier
 * timer, Set arms it, and Cancel and Close also succeed when there is no timer.
 */
#include "qvWaitableTimer.h"

#include "qvTrace.h"

namespace qv {

bool CWaitableTimer::Create() {
  Close();
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  if (timer == nullptr) {
    QV_TRACE_ERROR(1, TEXT("CreateWaitableTimerW failed, error %u"), GetLastError());
    return false;
  }
  m_timer.Attach(timer);
  return true;
}

bool CWaitableTimer::Set(const LARGE_INTEGER* dueTime) {
  if (!m_timer.IsValid()) {
    QV_TRACE_ERROR(2, TEXT("set of a timer that was not created"));
    return false;
  }
  // Period 0 makes it expire once; another Set replaces a due time still pending.
  if (!SetWaitableTimer(m_timer.Get(), dueTime, 0, nullptr, nullptr, FALSE)) {
    QV_TRACE_ERROR(3, TEXT("SetWaitableTimer failed, error %u"), GetLastError());
    return false;
  }
  return true;
}

bool CWaitableTimer::SetDefault() {
  LARGE_INTEGER due;
  // -150000000 units of 100 ns make 15 seconds, counted from now because the value is negative.
  GetDefaultDueTime(&due);
  return Set(&due);
}

bool CWaitableTimer::Cancel() {
  if (!m_timer.IsValid()) return true;
  if (!CancelWaitableTimer(m_timer.Get())) {
    QV_TRACE_ERROR(4, TEXT("CancelWaitableTimer failed, error %u"), GetLastError());
    return false;
  }
  return true;
}

bool CWaitableTimer::Close() {
  if (m_timer.IsValid()) {
    Cancel();
    m_timer.Close();
  }
  m_tolerableDelay = 0;
  return true;
}

}  // namespace qv
