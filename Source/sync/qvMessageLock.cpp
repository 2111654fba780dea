#include "qvMessageLock.h"

#include "qvExceptionInfo.h"
#include "qvSynchronize.h"
#include "qvTrace.h"

namespace qv {

namespace {

// Time left of a wait that started at `start`; false when none is left. 0 and INFINITE pass as
// they are.
bool Remaining(DWORD start, DWORD timeoutMs, DWORD* remaining) {
  if (timeoutMs == INFINITE || timeoutMs == 0) {
    *remaining = timeoutMs;
    return true;
  }
  return CTickStopwatch::GetRemaining(start, GetTickCount(), timeoutMs, remaining);
}

bool TimedOut(DWORD start, DWORD timeoutMs) {
  DWORD remaining = 0;
  // A zero time-out ends after the first dispatched message, so that a queue that never runs
  // empty cannot hold a poll forever.
  return timeoutMs != INFINITE && (timeoutMs == 0 || !Remaining(start, timeoutMs, &remaining));
}

// A WM_QUIT that the wait took from the queue goes back before the wait returns, so the
// thread's own message loop still ends on it.
class CQuitKeeper {
 public:
  ~CQuitKeeper() {
    if (m_taken) PostQuitMessage(m_exitCode);
  }
  void Take(const MSG& msg) {
    m_taken = true;
    m_exitCode = static_cast<int>(msg.wParam);
  }

 private:
  bool m_taken = false;
  int m_exitCode = 0;
};

}  // namespace

DWORD CMessageLock::Wait(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs, BOOL alertable) {
  (void)waitAll;
  if (m_pumpMessages) return PumpWait(count, handles, timeoutMs, alertable);
  return WaitForMultipleObjectsEx(count, handles, FALSE, timeoutMs, alertable);
}

DWORD CMessageLock::PumpWait(DWORD count, const HANDLE* handles, DWORD timeoutMs, BOOL alertable) {
  CExceptionInfo info;
  DWORD result = WAIT_FAILED;
  try {
    CQuitKeeper quit;
    const DWORD start = GetTickCount();
    for (;;) {
      DWORD remaining = 0;
      if (!Remaining(start, timeoutMs, &remaining)) return WAIT_TIMEOUT;
      result = MsgWaitForMultipleObjectsEx(count, handles, remaining, QS_ALLINPUT, alertable ? MWMO_ALERTABLE : 0);
      if (result == WAIT_FAILED) {
        QV_TRACE_ERROR(1, TEXT("message wait failed, error %u"), GetLastError());
        return result;
      }
      if (result != WAIT_OBJECT_0 + count) {
        if (result != WAIT_TIMEOUT && result != WAIT_IO_COMPLETION && !IsWaitSatisfied(result))
          QV_TRACE_ERROR(2, TEXT("message wait gave unexpected result 0x%08x"), result);
        return result;
      }
      MSG msg;
      if (!PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
        QV_TRACE_INFO(3, TEXT("message wait woke without a message"));
        continue;
      }
      do {
        if (msg.message == WM_QUIT && m_stopOnQuit) {
          QV_TRACE_INFO(4, TEXT("message wait stops on WM_QUIT (exit code %d)"), static_cast<int>(msg.wParam));
          return WAIT_OBJECT_0 + count;
        }
        // Taken without blocking: a message procedure run in between may have taken it already.
        if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) break;
        if (msg.message == WM_QUIT) quit.Take(msg);
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        if (count > 0) {
          result = WaitForMultipleObjects(count, handles, FALSE, 0);
          if (result != WAIT_TIMEOUT) return result;
        }
        if (TimedOut(start, timeoutMs)) return WAIT_TIMEOUT;
      } while (PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    }
  }
  QV_CATCH_ALLOC(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    return WAIT_FAILED;
  }
  return result;
}

}  // namespace qv
