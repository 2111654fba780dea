// The interface every lockable primitive shares, so that one guard serves them all.
#pragma once

#include <windows.h>

namespace qv {

class ILockable {
 public:
  virtual ~ILockable() = default;
  // Acquires, waiting at most timeoutMs (INFINITE for no limit); with pumpMessages the wait
  // dispatches the calling thread's window messages.
  virtual BOOL Lock(DWORD timeoutMs, BOOL pumpMessages) = 0;
  virtual BOOL Unlock() = 0;
  // The waitable kernel object, or NULL when there is none.
  virtual HANDLE GetHandle() = 0;
};

}  // namespace qv
