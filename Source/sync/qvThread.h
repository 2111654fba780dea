// The base of every thread the module starts: start (optionally waiting for the start-up),
// signal stop, bounded wait, run, and the thread's COM apartment and name.
#pragma once

#include "qvComApartment.h"
#include "qvEvent.h"
#include "qvSynchronize.h"
#include "qvWString.h"

#include <string>

namespace qv {

class CThreadOptions {
 public:
  virtual ~CThreadOptions() = default;
  BOOL autoDelete = FALSE;                // the thread deletes its object when its function ends
  BOOL useCreateThread = FALSE;           // CreateThread instead of _beginthreadex
  BOOL pumpMessagesWhileWaiting = FALSE;  // Start and Wait dispatch the waiting thread's messages
  ComApartmentMode apartment = ComApartmentMode::None;
  BOOL waitForStartup = FALSE;  // Start returns OnThreadStart's result
  WString threadName;
};

class CThread {
 public:
  CThread();
  // Unless autoDelete, stops the thread without limit.
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Signals stop and waits; a thread that does not end in time is left running (it cannot be
  // ended safely here), traced, and FALSE is returned. The handle is closed in every case.
  virtual BOOL Stop(DWORD timeoutMs);
  // Resumes a suspended thread and sets the stop event; callable from any thread.
  virtual BOOL SignalStop();

  CThreadOptions& GetOptions() { return m_options; }
  BOOL Start();
  // FALSE only when the wait timed out.
  BOOL Wait(DWORD timeoutMs);
  BOOL IsRunning();
  BOOL IsStopRequested() { return m_stopEvent.IsSet() ? TRUE : FALSE; }
  DWORD Resume();
  DWORD GetThreadId() const { return m_threadId; }
  HANDLE GetThreadHandle() const { return m_thread.Get(); }
  HANDLE GetStopEvent() { return m_stopEvent.GetHandle(); }

 protected:
  virtual DWORD Run() = 0;
  virtual BOOL OnThreadStart();
  virtual void OnThreadExit();

 private:
  // What Start waits for; it lives on Start's stack.
  struct CStartup {
    HANDLE event;
    BOOL result;
  };

  static DWORD WINAPI ThreadProc(LPVOID parameter);
  static unsigned __stdcall ThreadProcCrt(void* parameter);
  DWORD ThreadMain();

  CFlagEvent m_stopEvent;
  CStartup* m_startup;  // set only while Start waits for the start-up
  CHandle m_thread;
  CThreadOptions m_options;
  BOOL m_startResult;
  DWORD m_threadId;
};

}  // namespace qv
