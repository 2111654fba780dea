// Wrapper of a named mutex that another component created; it only opens one.
#pragma once

#include "qvLockable.h"

namespace qv {

class CMutex : public ILockable {
 public:
  CMutex() : m_handle(nullptr), m_lastError(0) {}
  ~CMutex() override { Close(); }
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  // access and inherit are ignored; the mutex is opened for waiting and releasing.
  BOOL Open(DWORD access, BOOL inherit, LPCWSTR name);
  // An abandoned mutex counts as acquired.
  BOOL Lock(DWORD timeoutMs = INFINITE, BOOL pumpMessages = FALSE) override;
  BOOL Unlock() override;
  HANDLE GetHandle() override { return m_handle; }
  BOOL Close();
  DWORD GetLastError() const { return m_lastError; }

 private:
  HANDLE m_handle;
  DWORD m_lastError;
};

}  // namespace qv
