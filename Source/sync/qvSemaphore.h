// Unnamed semaphore with initial count 0 and maximum 1: the writer hand-off of the reader/writer lock.
#pragma once

#include "qvLockable.h"

namespace qv {

class CSemaphore : public ILockable {
 public:
  CSemaphore();
  ~CSemaphore() override;
  CSemaphore(const CSemaphore&) = delete;
  CSemaphore& operator=(const CSemaphore&) = delete;

  BOOL Create();
  void Close();
  BOOL Lock(DWORD timeoutMs = INFINITE, BOOL pumpMessages = FALSE) override;
  BOOL Unlock() override { return Release(); }
  BOOL Release();
  HANDLE GetHandle() override { return m_handle; }

 private:
  HANDLE m_handle;
};

}  // namespace qv
