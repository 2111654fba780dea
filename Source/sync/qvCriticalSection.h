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
  BOOL Lock(DWORD timeoutMs = INFINITE, BOOL pumpMessages = FALSE) override;
  BOOL Unlock() override;
  HANDLE GetHandle() override;

  BOOL Enter();
  HANDLE GetOwningThread() const;

 private:
  CRITICAL_SECTION m_section;
  BOOL m_initialized;
};

}  // namespace qv
