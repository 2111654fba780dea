/*
 * Supplies the pieces that the handle-based primitives build on. LockSignalledHandle checks the
 * handle and goes through WaitForLockHandle, which waits plainly or runs a CMessageLock.
 * CTickStopwatch works out what is left of a time-out, and CHandle closes the handle it owns.
 */
#include "qvSynchronize.h"

#include "qvSiloInfo.h"

#include "qvExceptionInfo.h"
#include "qvMessageLock.h"
#include "qvTrace.h"

namespace qv {

bool CHandle::Close() {
  if (IsValid()) {
    if (!CloseHandle(m_handle)) {
      QV_TRACE_ERROR(1, TEXT("CloseHandle failed, error %u"), GetLastError());
      return false;
    }
  }
  m_handle = nullptr;
  return true;
}

bool CHandle::Attach(HANDLE handle) {
  Close();
  m_handle = handle;
  return true;
}

BOOL MakeObjectName(LPCWSTR name, CStringW& out, BOOL appendSilo) {
  qv::CExceptionInfo info;
  try {
    out = name != nullptr ? name : TEXT("");
    if (appendSilo) {
      const WCHAR* silo = CSiloInfo::GetSiloName();
      if (silo == nullptr) {
        QV_TRACE_ERROR(5, TEXT("no product silo name for the object name %s"), out.GetString());
        // The output already holds the bare name here, so a caller must not use it after FALSE.
        return FALSE;
      }
      out += silo;
    }
    return TRUE;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return FALSE;
}

DWORD WaitResultToIndex(DWORD result) {
  // WAIT_OBJECT_0 is 0, so no lower bound is needed: 3 gives 3, while 0x82 falls in the abandoned
  // range from 0x80 and gives 2.
  if (result < WAIT_OBJECT_0 + MAXIMUM_WAIT_OBJECTS) return result - WAIT_OBJECT_0;
  if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + MAXIMUM_WAIT_OBJECTS) return result - WAIT_ABANDONED_0;
  QV_TRACE_ERROR(2, TEXT("wait result 0x%08x names no object"), result);
  return 0;
}

// The mask ignores bits 0 to 5 and bit 7, which accepts just 0x00-0x3F (signalled) and 0x80-0xBF
// (abandoned). WAIT_IO_COMPLETION (0xC0) keeps bit 6 and WAIT_TIMEOUT (0x102) keeps bit 8, so both
// give FALSE.
BOOL IsWaitSatisfied(DWORD result) { return (result & ~0xBFu) == 0 ? TRUE : FALSE; }

bool CTickStopwatch::GetRemaining(DWORD start, DWORD now, DWORD timeoutMs, DWORD* remaining) {
  // Zero means a poll and returns true; the comparison below would call it expired before the
  // first look.
  if (timeoutMs == 0) {
    *remaining = 0;
    return true;
  }
  // With start 0xFFFFFFF0 and now 0x10, 32 ms have elapsed across the wrap, so a time-out of 100
  // leaves 68.
  DWORD elapsed = Elapsed(start, now);
  if (elapsed < timeoutMs) {
    *remaining = timeoutMs - elapsed;
    return true;
  }
  *remaining = 0;
  return false;
}

DWORD WaitForLockHandle(HANDLE handle, DWORD timeoutMs, BOOL pumpMessages) {
  if (pumpMessages) return CMessageLock(TRUE, FALSE).WaitOne(handle, timeoutMs);
  return WaitForSingleObject(handle, timeoutMs);
}

BOOL LockSignalledHandle(HANDLE handle, DWORD timeoutMs, BOOL pumpMessages) {
  if (handle == nullptr) {
    QV_TRACE_ERROR(3, TEXT("wait on an object without a handle"));
    return FALSE;
  }
  DWORD result = WaitForLockHandle(handle, timeoutMs, pumpMessages);
  if (result == WAIT_FAILED) QV_TRACE_ERROR(4, TEXT("wait failed, error %u"), GetLastError());
  return result == WAIT_OBJECT_0 ? TRUE : FALSE;
}

}  // namespace qv
