// The recursive critical section that nearly every object of the system locks with.
#pragma once

#include "qvLockable.h"

namespace qv {

class CCriticalSection : public ILockable {
 public:
  CCriticalSection();
  ~CCriticalSection() override;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  BOOL Initialize();
  void Delete();

  // The wait is always unlimited and never pumps; other arguments only give a warning.
  // Inline: nearly every object of the system takes this lock on its hot paths.
  BOOL Lock(DWORD timeoutMs = INFINITE, BOOL pumpMessages = FALSE) override {
    if (pumpMessages || timeoutMs != INFINITE) WarnUnsupported(timeoutMs, pumpMessages);
    return Enter();
  }
  BOOL Unlock() override { return Leave(); }
  HANDLE GetHandle() override;

  BOOL Enter() {
    if (!m_initialized) return NotInitialized(TRUE);
    EnterCriticalSection(&m_section);
    return TRUE;
  }
  BOOL Leave() {
    if (!m_initialized) return NotInitialized(FALSE);
    LeaveCriticalSection(&m_section);
    return TRUE;
  }
  HANDLE GetOwningThread() const;

 private:
  static void WarnUnsupported(DWORD timeoutMs, BOOL pumpMessages);
  // Traces the use of a section that is not initialised; FALSE.
  static BOOL NotInitialized(BOOL entering);

  CRITICAL_SECTION m_section;
  BOOL m_initialized;
};

// Scoped hold of one critical section, as CLockGuard with no time-out gives, without its virtual
// calls: for objects that lock their own section on every call.
class CCriticalSectionGuard {
 public:
  explicit CCriticalSectionGuard(CCriticalSection& section) : m_section(section), m_locked(section.Enter()) {}
  ~CCriticalSectionGuard() {
    if (m_locked) m_section.Leave();
  }
  CCriticalSectionGuard(const CCriticalSectionGuard&) = delete;
  CCriticalSectionGuard& operator=(const CCriticalSectionGuard&) = delete;

 private:
  CCriticalSection& m_section;
  BOOL m_locked;
};

}  // namespace qv
