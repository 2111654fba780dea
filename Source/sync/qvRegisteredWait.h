// Runs OnSignaled on a thread-pool thread each time a kernel object is signalled, until removed.
#pragma once

#include "qvEvent.h"

#include <atomic>

namespace qv {

class CRegisteredWait {
 public:
  CRegisteredWait();
  virtual ~CRegisteredWait();
  CRegisteredWait(const CRegisteredWait&) = delete;
  CRegisteredWait& operator=(const CRegisteredWait&) = delete;

  // Replaces an earlier registration, which is removed with a blocking unregister.
  bool Register(HANDLE object);
  // Sets the cancel event and removes the registration, waiting for a running OnSignaled.
  void Unregister();
  static bool UnregisterWaitBlocking(HANDLE wait);
  bool IsRegistered() const { return m_waitHandle.load() != nullptr; }
  DWORD GetLastError() const { return m_lastError; }

 protected:
  // On a thread-pool thread; hCancelEvent is set while the registration is being removed.
  virtual void OnSignaled(HANDLE hCancelEvent, bool timedOut) = 0;
  // True on the thread that is running this object's OnSignaled.
  bool IsInOwnCallback() const;

 private:
  static void CALLBACK WaitCallback(PVOID context, BOOLEAN timedOut);

  CEvent m_cancelEvent;
  DWORD m_lastError;
  std::atomic<HANDLE> m_waitHandle;
};

}  // namespace qv
