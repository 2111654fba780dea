/*
 * Opens an existing named mutex, then takes and releases it through the handle. Open must succeed
 * before Lock, and Unlock must come from the thread that locked, since Windows ties a mutex to its
 * owning thread.
 */
#include "qvMutex.h"

#include "qvTrace.h"
#include "qvSynchronize.h"

namespace qv {

BOOL CMutex::Open(DWORD, BOOL, LPCWSTR name) {
  if (name == nullptr) {
    QV_TRACE_ERROR(1, TEXT("mutex open without a name"));
    return FALSE;
  }
  Close();
  CStringW objectName;
  if (!MakeObjectName(name, objectName, FALSE)) {
    m_lastError = ERROR_FUNCTION_FAILED;
    QV_TRACE_ERROR(8, TEXT("no object name for the mutex %s"), name);
    return FALSE;
  }
  m_handle = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, objectName.GetString());
  // Read at once, before a trace can change the thread's error code. The `::` is needed because
  // the member GetLastError hides the system function.
  m_lastError = ::GetLastError();
  if (m_handle == nullptr) {
    QV_TRACE_ERROR(2, TEXT("OpenMutexW(%s) failed, error %u"), name, m_lastError);
    return FALSE;
  }
  return TRUE;
}

BOOL CMutex::Lock(DWORD timeoutMs, BOOL pumpMessages) {
  if (m_handle == nullptr) {
    m_lastError = ERROR_INVALID_HANDLE;
    QV_TRACE_ERROR(3, TEXT("wait on a mutex that is not open"));
    return FALSE;
  }
  DWORD result = WaitForLockHandle(m_handle, timeoutMs, pumpMessages);
  // Meaningful only after WAIT_FAILED: a time-out or a successful wait sets no error code, so an
  // older one may be stored.
  m_lastError = ::GetLastError();
  if (result == WAIT_FAILED) QV_TRACE_ERROR(4, TEXT("wait on a mutex failed, error %u"), m_lastError);
  // WAIT_ABANDONED means the former owner ended without releasing. This thread now owns the mutex
  // and must Unlock it, but the data it protects may be half changed.
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED ? TRUE : FALSE;
}

BOOL CMutex::Unlock() {
  if (m_handle == nullptr) {
    m_lastError = ERROR_INVALID_HANDLE;
    QV_TRACE_ERROR(5, TEXT("release of a mutex that is not open"));
    return FALSE;
  }
  BOOL released = ReleaseMutex(m_handle);
  m_lastError = ::GetLastError();
  if (!released) QV_TRACE_ERROR(6, TEXT("ReleaseMutex failed, error %u"), m_lastError);
  return released;
}

BOOL CMutex::Close() {
  if (m_handle == nullptr) return TRUE;
  // The handle is forgotten only once CloseHandle succeeds, so a failed Close leaves it in place.
  if (!CloseHandle(m_handle)) {
    m_lastError = ::GetLastError();
    QV_TRACE_ERROR(7, TEXT("closing a mutex failed, error %u"), m_lastError);
    return FALSE;
  }
  m_handle = nullptr;
  m_lastError = 0;
  return TRUE;
}

}  // namespace qv
