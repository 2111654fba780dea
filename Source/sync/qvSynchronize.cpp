#include "qvSynchronize.h"

#include "qvSyncTrace.h"

namespace qv {

#if !__has_include("qvTrace.h")
QVTRACEHANDLE SyncTraceProvider() {
  static const GUID id = {0x5b0e6a41, 0x93c2, 0x4d7e, {0x8a, 0x1f, 0x2c, 0x64, 0x0d, 0x91, 0xe3, 0x57}};
  static QVTRACEHANDLE provider = QvTraceRegister(&id, "qvSync");
  return provider;
}
#endif

bool CHandle::Close() {
  if (IsValid()) {
    if (!CloseHandle(m_handle)) {
      QV_TRACE_ERROR(1, u"CloseHandle failed, error %u", GetLastError());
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

DWORD WaitResultToIndex(DWORD result) {
  if (result < WAIT_OBJECT_0 + MAXIMUM_WAIT_OBJECTS) return result - WAIT_OBJECT_0;
  if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + MAXIMUM_WAIT_OBJECTS) return result - WAIT_ABANDONED_0;
  QV_TRACE_ERROR(2, u"wait result 0x%08x names no object", result);
  return 0;
}

BOOL IsWaitSatisfied(DWORD result) { return (result & ~0xBFu) == 0 ? TRUE : FALSE; }

bool CTickStopwatch::GetRemaining(DWORD start, DWORD now, DWORD timeoutMs, DWORD* remaining) {
  if (timeoutMs == 0) {
    *remaining = 0;
    return true;
  }
  DWORD elapsed = Elapsed(start, now);
  if (elapsed < timeoutMs) {
    *remaining = timeoutMs - elapsed;
    return true;
  }
  *remaining = 0;
  return false;
}

DWORD WaitForLockHandle(HANDLE handle, DWORD timeoutMs, BOOL pumpMessages) {
  if (pumpMessages) {
    // TODO(window thread): dispatch the thread's messages through the message-pumping wait.
  }
  return WaitForSingleObject(handle, timeoutMs);
}

BOOL LockSignalledHandle(HANDLE handle, DWORD timeoutMs, BOOL pumpMessages) {
  if (handle == nullptr) {
    QV_TRACE_ERROR(3, u"wait on an object without a handle");
    return FALSE;
  }
  DWORD result = WaitForLockHandle(handle, timeoutMs, pumpMessages);
  if (result == WAIT_FAILED) QV_TRACE_ERROR(4, u"wait failed, error %u", GetLastError());
  return result == WAIT_OBJECT_0 ? TRUE : FALSE;
}

}  // namespace qv
