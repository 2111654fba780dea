// A Win32 file handle that reads and writes whole counts of bytes and keeps the error of its
// last failed operation.
#pragma once

#include <windows.h>

#include "qvSynchronize.h"

namespace qv {

class CFile {
 public:
  CFile() = default;
  virtual ~CFile() = default;
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;

  BOOL Open(const WCHAR* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* attributes, DWORD disposition,
            DWORD flagsAndAttributes);
  BOOL Close();
  BOOL IsOpen() const { return m_handle.IsValid() ? TRUE : FALSE; }
  // TRUE only when exactly `count` bytes were read (or written).
  BOOL Read(void* buffer, DWORD count);
  BOOL Write(const void* buffer, DWORD count);
  bool ReadBool(void* buffer, DWORD count) { return Read(buffer, count) != FALSE; }
  bool WriteBool(const void* buffer, DWORD count) { return Write(buffer, count) != FALSE; }
  BOOL Seek(ULONGLONG offset);
  BOOL GetPosition(ULONGLONG* position);
  // The file ends at `size` and the position is left there.
  BOOL SetLength(ULONGLONG size);
  BOOL GetSize(ULONGLONG* size);
  ULONGLONG GetSizeOrZero();
  DWORD GetLastError() const { return m_lastError; }
  HANDLE GetHandle() const { return m_handle.Get(); }

 private:
  BOOL Fail(UINT traceNumber, const WCHAR* operation);

  CHandle m_handle;
  DWORD m_lastError = 0;
};

}  // namespace qv
