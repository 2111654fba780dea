// A wait on kernel objects that keeps dispatching the waiting thread's window messages, so that a
// thread owning windows can wait without freezing them.
#pragma once

#include <windows.h>

namespace qv {

class CMessageLock {
 public:
  // stopOnQuit: end the wait when a WM_QUIT is waiting, leaving it queued for the thread's loop.
  CMessageLock(BOOL pumpMessages, BOOL stopOnQuit) : m_pumpMessages(pumpMessages), m_stopOnQuit(stopOnQuit) {}
  virtual ~CMessageLock() = default;

  // Ends on the first signalled handle (waitAll is ignored). The result of the wait; with pumping,
  // WAIT_OBJECT_0 + count when it stopped on a WM_QUIT.
  DWORD Wait(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs, BOOL alertable);
  DWORD WaitOne(HANDLE handle, DWORD timeoutMs) { return Wait(1, &handle, FALSE, timeoutMs, FALSE); }

 private:
  DWORD PumpWait(DWORD count, const HANDLE* handles, DWORD timeoutMs, BOOL alertable);

  BOOL m_pumpMessages;
  BOOL m_stopOnQuit;
};

}  // namespace qv
