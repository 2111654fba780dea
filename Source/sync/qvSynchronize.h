// Small helpers of the synchronisation layer: the kernel-handle holder, object names, wait
// results, a tick-count stopwatch, and the wait that the handle-based primitives share.
#pragma once

#include <atlstr.h>
#include <windows.h>

namespace qv {

// Owns one kernel handle; NULL and INVALID_HANDLE_VALUE count as none.
class CHandle {
 public:
  CHandle() : m_handle(nullptr) {}
  explicit CHandle(HANDLE handle) : m_handle(handle) {}
  virtual ~CHandle() { Close(); }
  CHandle(const CHandle&) = delete;
  CHandle& operator=(const CHandle&) = delete;
  CHandle& operator=(HANDLE handle) {
    Attach(handle);
    return *this;
  }

  // False (the handle kept) when CloseHandle fails.
  bool Close();
  bool Attach(HANDLE handle);
  bool IsValid() const { return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return m_handle; }
  operator HANDLE() const { return m_handle; }
  // For APIs that return a handle through an out-parameter.
  HANDLE* operator&() { return &m_handle; }

 private:
  HANDLE m_handle;
};

// out := name (NULL gives an empty text); with appendSilo the product silo's name is appended,
// and without one the result is FALSE.
BOOL MakeObjectName(LPCWSTR name, CStringW& out, BOOL appendSilo);

// i for WAIT_OBJECT_0 + i and WAIT_ABANDONED_0 + i (i < 64); any other value is traced and gives 0.
DWORD WaitResultToIndex(DWORD result);
BOOL IsWaitSatisfied(DWORD result);

class CTickStopwatch {
 public:
  CTickStopwatch() : m_start(0) {}
  virtual ~CTickStopwatch() = default;
  void Start() { m_start = GetTickCount(); }
  DWORD GetStart() const { return m_start; }
  // Unsigned 32-bit difference: right across one wrap of the tick count.
  static DWORD Elapsed(DWORD start, DWORD now) { return now - start; }
  static bool GetRemaining(DWORD start, DWORD now, DWORD timeoutMs, DWORD* remaining);

 private:
  DWORD m_start;
};

// Waits on one handle, plainly or dispatching the thread's window messages (never stopping on
// WM_QUIT, not alertable). The result of the wait; GetLastError is kept from it.
DWORD WaitForLockHandle(HANDLE handle, DWORD timeoutMs, BOOL pumpMessages);
// The same for an event or a semaphore: TRUE only for WAIT_OBJECT_0; a missing handle and a failed
// wait are traced.
BOOL LockSignalledHandle(HANDLE handle, DWORD timeoutMs, BOOL pumpMessages);

}  // namespace qv
