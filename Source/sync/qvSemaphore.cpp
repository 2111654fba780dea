/*
 * Passes a single permit between threads: Release adds it and Lock takes it. Unlike a mutex it has
 * no owner, so the releasing thread need not be the one that locked.
 */
#include "qvSemaphore.h"

#include "qvTrace.h"
#include "qvSynchronize.h"

namespace qv {

CSemaphore::CSemaphore() : m_handle(nullptr) { Create(); }

CSemaphore::~CSemaphore() { Close(); }

BOOL CSemaphore::Create() {
  Close();
  // Starts at 0 with a maximum of 1: the first Lock waits for a Release, and a Release while the
  // permit is unclaimed fails.
  m_handle = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  if (m_handle == nullptr) {
    QV_TRACE_ERROR(1, TEXT("CreateSemaphoreW failed, error %u"), GetLastError());
    return FALSE;
  }
  return TRUE;
}

void CSemaphore::Close() {
  if (m_handle != nullptr) {
    CloseHandle(m_handle);
    m_handle = nullptr;
  }
}

BOOL CSemaphore::Lock(DWORD timeoutMs, BOOL pumpMessages) {
  return LockSignalledHandle(m_handle, timeoutMs, pumpMessages);
}

BOOL CSemaphore::Release() {
  if (m_handle == nullptr) {
    QV_TRACE_ERROR(4, TEXT("release of a semaphore without a handle"));
    return FALSE;
  }
  return ReleaseSemaphore(m_handle, 1, nullptr) != 0 ? TRUE : FALSE;
}

}  // namespace qv
