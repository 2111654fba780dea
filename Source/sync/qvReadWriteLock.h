// The writer-preferring reader/writer lock of the process-wide registries, and its guards.
#pragma once

#include "qvCriticalSection.h"
#include "qvEvent.h"
#include "qvSemaphore.h"

namespace qv {

class IReadWriteLock {
 public:
  virtual ~IReadWriteLock() = default;
  virtual BOOL LockShared(DWORD timeoutMs, BOOL pumpMessages) = 0;
  virtual BOOL UnlockShared() = 0;
  virtual BOOL LockExclusive(DWORD timeoutMs, BOOL pumpMessages) = 0;
  virtual BOOL UnlockExclusive() = 0;
};

// A reader does not enter while a writer waits or holds the lock; a leaving writer hands over to
// the next waiting writer before any reader; the last leaving reader hands over to a waiting
// writer. Every wait is unlimited (a finite time-out only gives a warning).
class CReadWriteLock : public IReadWriteLock {
 public:
  CReadWriteLock();
  ~CReadWriteLock() override = default;
  CReadWriteLock(const CReadWriteLock&) = delete;
  CReadWriteLock& operator=(const CReadWriteLock&) = delete;

  BOOL LockShared(DWORD timeoutMs = INFINITE, BOOL pumpMessages = FALSE) override;
  BOOL UnlockShared() override;
  BOOL LockExclusive(DWORD timeoutMs = INFINITE, BOOL pumpMessages = FALSE) override;
  BOOL UnlockExclusive() override;

 private:
  friend class CReadWriteLockProbe;  // tests read the counters
  static constexpr UINT WRITER = 0x10000;
  static bool WriterHolds(UINT state) { return (state & 0xFFFF0000u) != 0; }

  // Destroyed in reverse order: semaphore, event, critical section.
  CCriticalSection m_guard;
  CEvent m_readerGate;
  CSemaphore m_writerHandoff;
  UINT m_waitingWriters;
  UINT m_waitingReaders;
  UINT m_state;  // readers holding the lock, or WRITER
};

// Holds the lock in one mode for its scope.
template <BOOL (IReadWriteLock::*LOCK)(DWORD, BOOL), BOOL (IReadWriteLock::*UNLOCK)()>
class CReadWriteLockGuard {
 public:
  explicit CReadWriteLockGuard(IReadWriteLock& lock) : m_lock(&lock), m_locked((lock.*LOCK)(INFINITE, FALSE)) {}
  virtual ~CReadWriteLockGuard() { Unlock(); }
  CReadWriteLockGuard(const CReadWriteLockGuard&) = delete;
  CReadWriteLockGuard& operator=(const CReadWriteLockGuard&) = delete;
  void Lock() {
    if (!m_locked) m_locked = (m_lock->*LOCK)(INFINITE, FALSE);
  }
  // TRUE when the guard no longer holds the lock.
  BOOL Unlock() {
    if (m_locked) m_locked = !(m_lock->*UNLOCK)();
    return !m_locked;
  }
  BOOL IsLocked() const { return m_locked; }

 private:
  IReadWriteLock* m_lock;
  BOOL m_locked;
};

class CSharedLockGuard : public CReadWriteLockGuard<&IReadWriteLock::LockShared, &IReadWriteLock::UnlockShared> {
 public:
  using CReadWriteLockGuard::CReadWriteLockGuard;
};

class CExclusiveLockGuard
    : public CReadWriteLockGuard<&IReadWriteLock::LockExclusive, &IReadWriteLock::UnlockExclusive> {
 public:
  using CReadWriteLockGuard::CReadWriteLockGuard;
};

}  // namespace qv
