// Scoped lock of any lockable primitive.
#pragma once

#include "qvLockable.h"

namespace qv {

class CLockGuard {
 public:
  // Never pumps messages. A caller with a finite time-out reads IsLocked right after.
  explicit CLockGuard(ILockable& lockable, DWORD timeoutMs = INFINITE);
  virtual ~CLockGuard();
  CLockGuard(const CLockGuard&) = delete;
  CLockGuard& operator=(const CLockGuard&) = delete;

  BOOL IsLocked() const { return m_locked; }
  void Lock(DWORD timeoutMs = INFINITE);
  // TRUE when the lock was released.
  BOOL Unlock();

 private:
  ILockable* m_lockable;
  BOOL m_locked;
};

}  // namespace qv
