/*
 * Runs a derived class's Run on its own Windows thread. Start creates the thread suspended,
 * records its handle and id and resumes it. ThreadMain then sets up the COM apartment, calls
 * OnThreadStart, reports the result to a waiting Start and goes on to Run if it was TRUE. Stopping
 * is cooperative: SignalStop sets an event that Run has to watch, and Stop waits for the thread to
 * end.
 */
#include "qvThread.h"

#include <process.h>

#include "qvTrace.h"

namespace qv {

CThread::CThread() : m_startup(nullptr), m_startResult(FALSE), m_threadId(0) {}

CThread::~CThread() {
  // An autoDelete thread runs this destructor itself, from ThreadMain, so waiting for the thread
  // here would wait for itself.
  if (!m_options.autoDelete) Stop(INFINITE);
  m_thread.Close();
}

BOOL CThread::Start() {
  // Ends an earlier run first, so the object can be started again. The stop event is reset after
  // that, or the new thread would find the old stop request.
  Stop(INFINITE);
  m_thread.Close();
  m_stopEvent.Reset();
  m_startResult = FALSE;

  // The start-up record lives here, not in the object: an autoDelete thread may delete its object
  // right after it reported.
  CEvent startedEvent(false);
  CStartup startup{nullptr, FALSE};
  // Both options are copied now because m_options must not be read after Resume.
  const bool waitForStartup = m_options.waitForStartup != FALSE;
  const bool pump = m_options.pumpMessagesWhileWaiting != FALSE;
  if (waitForStartup) {
    if (!startedEvent.Create()) {
      QV_TRACE_ERROR(1, TEXT("thread start-up event not created"));
      return FALSE;
    }
    startup.event = startedEvent.GetHandle();
    m_startup = &startup;
  } else {
    m_startup = nullptr;
  }

  HANDLE handle;
  DWORD threadId = 0;
  // Created suspended, so m_thread and m_threadId are stored before ThreadMain can run.
  if (m_options.useCreateThread) {
    handle = CreateThread(nullptr, 0, &CThread::ThreadProc, this, CREATE_SUSPENDED, &threadId);
  } else {
    unsigned id = 0;
    handle = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &CThread::ThreadProcCrt, this, CREATE_SUSPENDED, &id));
    threadId = id;
  }
  if (handle == nullptr) {
    QV_TRACE_ERROR(2, TEXT("thread not created, error %u"), GetLastError());
    m_startup = nullptr;
    return FALSE;
  }
  m_thread.Attach(handle);
  m_threadId = threadId;
  QV_TRACE_INFO(3, TEXT("thread %u starts thread %u"), GetCurrentThreadId(), threadId);
  Resume();
  // From here an autoDelete thread may already have deleted this object.
  if (!waitForStartup) return TRUE;
  WaitForLockHandle(startup.event, INFINITE, pump ? TRUE : FALSE);
  if (!startup.result) QV_TRACE_ERROR(4, TEXT("thread %u did not start"), threadId);
  return startup.result;
}

BOOL CThread::Stop(DWORD timeoutMs) {
  BOOL result = TRUE;
  if (IsRunning()) {
    SignalStop();
    if (!Wait(timeoutMs)) {
      // It cannot be ended safely: it keeps running, detached, and keeps what it uses.
      QV_TRACE_ERROR(5, TEXT("thread %u did not stop within %u ms; it is left running"), m_threadId, timeoutMs);
      result = FALSE;
    }
  }
  m_thread.Close();
  return result;
}

BOOL CThread::SignalStop() {
  if (IsRunning()) {
    DWORD previous;
    // A suspended thread could not react to the stop. ResumeThread returns the count before the
    // call, so from a count of 3 it returns 3, 2 and 1, and at 1 the thread runs.
    do {
      previous = ResumeThread(m_thread.Get());
    } while (previous != static_cast<DWORD>(-1) && previous >= 2);
  } else {
    QV_TRACE_INFO(6, TEXT("stop signalled to thread %u, which is not running"), m_threadId);
  }
  return m_stopEvent.Set();
}

BOOL CThread::Wait(DWORD timeoutMs) {
  if (!IsRunning()) return TRUE;
  DWORD result = WaitForLockHandle(m_thread.Get(), timeoutMs, m_options.pumpMessagesWhileWaiting);
  return result == WAIT_TIMEOUT ? FALSE : TRUE;
}

BOOL CThread::IsRunning() {
  // A thread handle is signalled when its thread ends, so a zero wait that times out means it
  // still exists. A suspended thread counts as running too, which Resume needs when Start calls
  // it.
  return m_thread.IsValid() && WaitForSingleObject(m_thread.Get(), 0) == WAIT_TIMEOUT ? TRUE : FALSE;
}

DWORD CThread::Resume() {
  if (!IsRunning()) {
    QV_TRACE_ERROR(7, TEXT("resume of thread %u, which is not running"), m_threadId);
    return static_cast<DWORD>(-1);
  }
  return ResumeThread(m_thread.Get());
}

BOOL CThread::OnThreadStart() {
  QV_TRACE_INFO(8, TEXT("thread %u started"), GetCurrentThreadId());
  return TRUE;
}

void CThread::OnThreadExit() { QV_TRACE_INFO(9, TEXT("thread %u ends"), GetCurrentThreadId()); }

DWORD WINAPI CThread::ThreadProc(LPVOID parameter) {
  CThread* thread = static_cast<CThread*>(parameter);
  if (thread == nullptr) {
    QV_TRACE_ERROR(10, TEXT("thread started without its object"));
    return 0xFFFFFFFFu;
  }
  return thread->ThreadMain();
}

unsigned __stdcall CThread::ThreadProcCrt(void* parameter) { return ThreadProc(parameter); }

DWORD CThread::ThreadMain() {
  QV_TRACE_INFO(11, TEXT("thread %u runs"), GetCurrentThreadId());
  // Null when Start does not wait; reportStartup then does nothing.
  CStartup* startup = m_startup;
  auto reportStartup = [&](BOOL result) {
    if (startup != nullptr) {
      // Written before the event is set, because Start reads the result as soon as its wait ends.
      startup->result = result;
      SetEvent(startup->event);  // after this the record may be gone
    }
  };
  DWORD exitCode;
  const bool autoDelete = m_options.autoDelete != FALSE;
  {
    // The enclosing scope keeps this object alive through OnThreadExit and destroys it before the
    // delete that follows the scope.
    CComApartment apartment;
    HRESULT hr = apartment.Initialize(m_options.apartment);
    if (FAILED(hr)) {
      QV_TRACE_ERROR(12, TEXT("thread %u: COM initialisation failed, 0x%08x"), GetCurrentThreadId(),
                     static_cast<UINT>(hr));
      m_startResult = FALSE;
      reportStartup(FALSE);
      if (autoDelete) delete this;
      return 0xFFFFFFFFu;
    }
    if (!m_options.threadName.empty()) SetThreadDescription(GetCurrentThread(), m_options.threadName.c_str());
    m_startResult = OnThreadStart();
    reportStartup(m_startResult);
    // A failed start-up skips Run but still reaches OnThreadExit, which can release what
    // OnThreadStart had already made.
    if (!m_startResult) {
      QV_TRACE_WARNING(13, TEXT("thread %u: start-up failed"), GetCurrentThreadId());
      SignalStop();
      exitCode = 0xFFFFFFFFu;
    } else {
      exitCode = Run();
    }
    OnThreadExit();
  }
  if (m_options.autoDelete) {
    QV_TRACE_INFO(14, TEXT("thread %u deletes its object"), GetCurrentThreadId());
    // From here on only the local exitCode is used, no member.
    delete this;
  }
  QV_TRACE_INFO(15, TEXT("thread %u ends with %u"), GetCurrentThreadId(), exitCode);
  return exitCode;
}

}  // namespace qv
