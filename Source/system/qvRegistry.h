// A registry key object: one open key, the registry view it was opened in, and the Win32 result of
// the last operation (0 = success; every BOOL operation is TRUE exactly when it is 0).
#pragma once

#include <windows.h>

#include <atlstr.h>

#include "qvMemory.h"

namespace qv {

class CRegistry {
 public:
  CRegistry() = default;
  // Holds an existing handle without opening anything; the destructor will close it.
  CRegistry(HKEY key, REGSAM access) : m_key(key), m_viewFlags(ExtractViewFlags(access)) {}
  virtual ~CRegistry() { Close(); }
  CRegistry(const CRegistry&) = delete;
  CRegistry& operator=(const CRegistry&) = delete;

  BOOL Open(HKEY parent, const WCHAR* subKey, REGSAM access, BOOL createIfMissing, DWORD createOptions);
  BOOL Open(HKEY parent, const WCHAR* subKey, REGSAM access, BOOL createIfMissing = FALSE) {
    return Open(parent, subKey, access, createIfMissing, 0);
  }
  BOOL Create(HKEY parent, const WCHAR* subKey, REGSAM access, DWORD options);
  BOOL Close();

  // REG_SZ or REG_EXPAND_SZ (unexpanded), with room for a terminator the data may lack.
  BOOL QueryStringValue(const WCHAR* name, CStringW& out);
  // REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ into the caller's buffer (size in bytes, in and out);
  // a null buffer asks for the size. The data must end with a NUL.
  BOOL QueryStringValue(const WCHAR* name, WCHAR* buffer, DWORD* size);
  // REG_DWORD; out holds what was read even when the type is wrong.
  BOOL QueryDWORDValue(const WCHAR* name, DWORD* out);
  // As QueryDWORDValue, but out is written only on success.
  BOOL QueryValue(const WCHAR* name, DWORD* out);
  BOOL QueryBinaryValue(const WCHAR* name, CMemory& buffer);
  BOOL QueryBinaryValueData(const WCHAR* name, void* data, DWORD* size);

  BOOL SetStringValue(const WCHAR* name, const WCHAR* value);
  BOOL SetDWORDValue(const WCHAR* name, DWORD value);
  LONG EnumKey(DWORD index, WCHAR* name, DWORD* length);
  LONG EnumValue(DWORD index, WCHAR* name, DWORD* length);
  BOOL DeleteSubKey(const WCHAR* subKey);
  // The two steps of deleting a tree; they return their code without storing it.
  LONG RecurseDeleteKey(const WCHAR* subKey);
  LONG DeleteKeyEx(const WCHAR* subKey);

  // The view bits of an access mask (KEY_WOW64_64KEY, KEY_WOW64_32KEY).
  static REGSAM ExtractViewFlags(REGSAM access);

  LONG GetLastError() const { return m_lastError; }
  bool IsOpen() const { return m_key != nullptr; }
  HKEY GetKey() const { return m_key; }
  HKEY* GetKeyAddress() { return &m_key; }
  DWORD GetViewFlags() const { return m_viewFlags; }

 private:
  BOOL Store(LONG result) {
    m_lastError = result;
    return result == ERROR_SUCCESS ? TRUE : FALSE;
  }

  HKEY m_key = nullptr;
  DWORD m_viewFlags = 0;
  LONG m_lastError = 0;
};

}  // namespace qv
