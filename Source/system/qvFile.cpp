/*
 * Wraps synchronous Win32 file calls around one owned handle and turns their results into BOOL.
 * Failures other than those of Open go through Fail, which records the error and traces it. A
 * successful call leaves m_lastError as it was, so the value means something only right after a
 * FALSE.
 */
#include "qvFile.h"

#include "qvTrace.h"

namespace qv {

// The error is taken before tracing, since the trace may make system calls that overwrite it. The
// constant FALSE lets callers fail in one return statement.
BOOL CFile::Fail(UINT traceNumber, const WCHAR* operation) {
  m_lastError = ::GetLastError();
  QV_TRACE_ERROR(traceNumber, TEXT("%s failed: %u"), operation, m_lastError);
  return FALSE;
}

BOOL CFile::Open(const WCHAR* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* attributes, DWORD disposition,
                 DWORD flagsAndAttributes) {
  if (path == nullptr || path[0] == 0) {
    m_lastError = ERROR_INVALID_PARAMETER;
    QV_TRACE_ERROR(1, TEXT("Open: no file name"));
    return FALSE;
  }
  // The old handle goes first, so its share mode cannot block reopening the same file. A failed
  // open therefore leaves the object closed, while an empty path returns above with the old handle
  // still open.
  m_handle.Close();
  HANDLE handle = ::CreateFileW(path, access, share, attributes, disposition, flagsAndAttributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    m_lastError = ::GetLastError();
    QV_TRACE_ERROR(2, TEXT("CreateFileW(%s) failed: %u"), path, m_lastError);
    return FALSE;
  }
  m_handle.Attach(handle);
  return TRUE;
}

BOOL CFile::Close() {
  m_handle.Close();
  return TRUE;
}

BOOL CFile::Read(void* buffer, DWORD count) {
  DWORD read = 0;
  if (::ReadFile(m_handle.Get(), buffer, count, &read, nullptr) && read == count) return TRUE;
  return Fail(3, TEXT("ReadFile"));
}

BOOL CFile::Write(const void* buffer, DWORD count) {
  DWORD written = 0;
  if (::WriteFile(m_handle.Get(), buffer, count, &written, nullptr) && written == count) return TRUE;
  return Fail(4, TEXT("WriteFile"));
}

// A low part of all ones is also a valid position; only the error tells a failure.
BOOL CFile::Seek(ULONGLONG offset) {
  // Offset 0x100000010 splits into high 1 and low 0x10.
  LONG high = static_cast<LONG>(offset >> 32);
  // A successful call may leave an old error in place, which would make a low part of 0xFFFFFFFF
  // look like a failure.
  SetLastError(0);
  DWORD low = ::SetFilePointer(m_handle.Get(), static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && ::GetLastError() != 0) return Fail(5, TEXT("SetFilePointer"));
  return TRUE;
}

BOOL CFile::GetPosition(ULONGLONG* position) {
  *position = 0;
  LONG high = 0;
  SetLastError(0);
  DWORD low = ::SetFilePointer(m_handle.Get(), 0, &high, FILE_CURRENT);
  if (low == INVALID_SET_FILE_POINTER && ::GetLastError() != 0) return Fail(6, TEXT("SetFilePointer"));
  *position = (static_cast<ULONGLONG>(static_cast<DWORD>(high)) << 32) + low;
  return TRUE;
}

BOOL CFile::SetLength(ULONGLONG size) {
  // SetEndOfFile cuts or extends at the current position, hence the seek first.
  if (!Seek(size)) return FALSE;
  if (!::SetEndOfFile(m_handle.Get())) return Fail(7, TEXT("SetEndOfFile"));
  return TRUE;
}

BOOL CFile::GetSize(ULONGLONG* size) {
  *size = 0;
  DWORD high = 0;
  SetLastError(0);
  DWORD low = ::GetFileSize(m_handle.Get(), &high);
  if (low == INVALID_FILE_SIZE && ::GetLastError() != 0) return Fail(8, TEXT("GetFileSize"));
  *size = (static_cast<ULONGLONG>(high) << 32) + low;
  return TRUE;
}

// Zero stands for both an empty file and a failed query.
ULONGLONG CFile::GetSizeOrZero() {
  ULONGLONG size = 0;
  return GetSize(&size) ? size : 0;
}

}  // namespace qv
