// A one-shot kernel timer (synchronisation kind: a wait consumes the expiry).
#pragma once

#include "qvSynchronize.h"

namespace qv {

class CWaitableTimer {
 public:
  CWaitableTimer() : m_tolerableDelay(0) {}
  virtual ~CWaitableTimer() { Close(); }
  CWaitableTimer(const CWaitableTimer&) = delete;
  CWaitableTimer& operator=(const CWaitableTimer&) = delete;

  bool Create();
  // A negative due time is relative, in 100-nanosecond units.
  bool Set(const LARGE_INTEGER* dueTime);
  bool SetDefault();  // 15 seconds from now
  static void GetDefaultDueTime(LARGE_INTEGER* out) { out->QuadPart = DEFAULT_DUE_TIME; }
  bool Cancel();
  bool Close();
  bool IsValid() const { return m_timer.IsValid(); }
  HANDLE GetTimerHandle() const { return m_timer.Get(); }

 private:
  static constexpr LONGLONG DEFAULT_DUE_TIME = -150000000LL;
  CHandle m_timer;
  DWORD m_tolerableDelay;
};

}  // namespace qv
