#include "qvLockGuard.h"

namespace qv {

CLockGuard::CLockGuard(ILockable& lockable, DWORD timeoutMs)
    : m_lockable(&lockable), m_locked(lockable.Lock(timeoutMs, FALSE)) {}

CLockGuard::~CLockGuard() {
  if (m_locked) Unlock();
}

// A guard that already holds its lock does not take it a second time: it would release only once.
void CLockGuard::Lock(DWORD timeoutMs) {
  if (m_locked) return;
  m_locked = m_lockable->Lock(timeoutMs, FALSE);
}

// A guard that does not hold its lock releases nothing: a second Unlock must not give back a
// recursion level that an outer guard of the same thread still holds.
BOOL CLockGuard::Unlock() {
  if (!m_locked) return TRUE;
  BOOL released = m_lockable->Unlock();
  m_locked = !released;
  return released;
}

}  // namespace qv
