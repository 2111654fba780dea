/*
 * Wraps an unnamed event whose signal stays until Reset, so one Set lets through the present
 * waiters and later ones too. A missing handle makes Set, Reset and Lock return FALSE.
 */
#include "qvEvent.h"

#include "qvTrace.h"
#include "qvSynchronize.h"

namespace qv {

CEvent::CEvent() : m_handle(nullptr) { Create(); }

CEvent::CEvent(bool create) : m_handle(nullptr) {
  if (create) Create();
}

CEvent::~CEvent() { Close(); }

BOOL CEvent::Create() {
  // A second Create drops the old handle, so no thread may still be waiting on it.
  Close();
  // Manual reset (TRUE), not signalled at first (FALSE): a successful Lock does not use up the
  // signal.
  m_handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (m_handle == nullptr) {
    QV_TRACE_ERROR(1, TEXT("CreateEventW failed, error %u"), GetLastError());
    return FALSE;
  }
  return TRUE;
}

BOOL CEvent::Set() {
  if (m_handle == nullptr) {
    QV_TRACE_ERROR(2, TEXT("set of an event without a handle"));
    return FALSE;
  }
  return SetEvent(m_handle);
}

BOOL CEvent::Reset() {
  if (m_handle == nullptr) {
    QV_TRACE_ERROR(3, TEXT("reset of an event without a handle"));
    return FALSE;
  }
  return ResetEvent(m_handle);
}

BOOL CEvent::Lock(DWORD timeoutMs, BOOL pumpMessages) { return LockSignalledHandle(m_handle, timeoutMs, pumpMessages); }

void CEvent::Close() {
  if (m_handle != nullptr) {
    CloseHandle(m_handle);
    m_handle = nullptr;
  }
}

}  // namespace qv
