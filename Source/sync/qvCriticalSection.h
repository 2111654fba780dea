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
  BOOL Unlock() override {
    if (!m_initialized) return NotInitialized(FALSE);
    LeaveCriticalSection(&m_section);
    return TRUE;
  }
  HANDLE GetHandle() override;

  BOOL Enter() {
    if (!m_initialized) return NotInitialized(TRUE);
    EnterCriticalSection(&m_section);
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

}  // namespace qv
