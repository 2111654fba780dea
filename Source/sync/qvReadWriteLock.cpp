#include "qvReadWriteLock.h"

#include "qvTrace.h"

namespace qv {

CReadWriteLock::CReadWriteLock() : m_waitingWriters(0), m_waitingReaders(0), m_state(0) {}

BOOL CReadWriteLock::LockShared(DWORD timeoutMs, BOOL pumpMessages) {
  if (timeoutMs != INFINITE) QV_TRACE_WARNING(1, TEXT("reader/writer lock ignores the time-out of %u ms"), timeoutMs);
  m_guard.Enter();
  if (m_waitingWriters == 0 && !WriterHolds(m_state)) {
    bool openGate = ++m_state == 1 && m_waitingReaders != 0;
    m_guard.Unlock();
    if (openGate) m_readerGate.Set();
    return TRUE;
  }
  ++m_waitingReaders;
  do {
    m_readerGate.Reset();
    m_guard.Unlock();
    if (!m_readerGate.Lock(INFINITE, pumpMessages)) {
      QV_TRACE_ERROR(2, TEXT("reader wait on the reader/writer lock failed"));
      m_guard.Enter();
      --m_waitingReaders;
      m_guard.Unlock();
      return FALSE;
    }
    m_guard.Enter();
  } while (m_waitingWriters != 0 || WriterHolds(m_state));
  --m_waitingReaders;
  ++m_state;
  m_guard.Unlock();
  return TRUE;
}

BOOL CReadWriteLock::UnlockShared() {
  m_guard.Enter();
  // The gate is left as it is: a reader that counted itself waiting may not have passed it yet,
  // and only a writer's unlock would open it again. Readers close it themselves before waiting.
  --m_state;
  if (m_waitingWriters != 0 && m_state == 0) {
    m_state = WRITER;
    --m_waitingWriters;
    m_writerHandoff.Unlock();
  }
  m_guard.Unlock();
  return TRUE;
}

BOOL CReadWriteLock::LockExclusive(DWORD timeoutMs, BOOL pumpMessages) {
  if (timeoutMs != INFINITE) QV_TRACE_WARNING(3, TEXT("reader/writer lock ignores the time-out of %u ms"), timeoutMs);
  m_guard.Enter();
  if (m_state == 0) {
    m_state = WRITER;
    m_guard.Unlock();
    return TRUE;
  }
  ++m_waitingWriters;
  m_guard.Unlock();
  // The releasing side has set the state to WRITER for this writer.
  if (m_writerHandoff.Lock(INFINITE, pumpMessages)) return TRUE;
  QV_TRACE_ERROR(4, TEXT("writer wait on the reader/writer lock failed"));
  m_guard.Enter();
  --m_waitingWriters;
  m_guard.Unlock();
  return FALSE;
}

BOOL CReadWriteLock::UnlockExclusive() {
  m_guard.Enter();
  bool handOver = false;
  bool wakeReaders = false;
  if (m_waitingWriters != 0) {
    --m_waitingWriters;
    handOver = true;  // the state stays WRITER for the next writer
  } else {
    m_state = 0;
    wakeReaders = m_waitingReaders != 0;
  }
  m_guard.Unlock();
  if (handOver)
    m_writerHandoff.Unlock();
  else if (wakeReaders)
    m_readerGate.Set();
  return TRUE;
}

}  // namespace qv
