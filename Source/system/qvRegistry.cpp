// The registry key object.
#include "qvRegistry.h"

#include <shlwapi.h>
#include <qvplatform/unicode.h>

#include "qvExceptionInfo.h"
#include "qvVersionInfo.h"

#include <mutex>

namespace qv {
namespace {

// Holds one registry key at a time and opens, creates, reads, writes, lists and deletes through
// it. Before taking a new key, Open and Create close the one held, and they keep the view bits of
// the access mask so that deleting works in the same 32-bit or 64-bit view. Results go through
// Store, which keeps the Win32 code in m_lastError and turns it into the BOOL; the recursive
// delete steps return their code, and DeleteSubKey stores it. Open turns to Create when opening
// fails and creation is wanted; Create may call Open back, but with creation off, so they cannot
// loop.
typedef LSTATUS(WINAPI* RegDeleteKeyExFn)(HKEY, LPCWSTR, REGSAM, DWORD);

// RegDeleteKeyExW from the advanced-services library, looked up once per process.
RegDeleteKeyExFn FindDeleteKeyEx() {
  // The search runs on the first call only; its result is kept for the process, even when it is
  // null.
  static RegDeleteKeyExFn function = [] {
    HMODULE module = GetModuleHandleW(TEXT("Advapi32.dll"));
    if (module == nullptr) {
      // Always loaded on Windows; here the system folder's stand-in is loaded for good.
      WCHAR path[MAX_PATH];
      UINT length = GetSystemDirectoryW(path, MAX_PATH);
      const WCHAR name[] = TEXT("\\Advapi32.dll");
      // The name's size includes its terminator, so "C:\Windows\system32" needs 19 + 14 = 33
      // places. A failed call gives 0, and a buffer too small gives a length that fails the second
      // test.
      if (length > 0 && length + sizeof(name) / sizeof(WCHAR) <= MAX_PATH) {
        std::copy(name, name + sizeof(name) / sizeof(WCHAR), path + length);
        module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
      }
    }
    return module ? reinterpret_cast<RegDeleteKeyExFn>(GetProcAddress(module, "RegDeleteKeyExW")) : nullptr;
  }();
  return function;
}

const WCHAR* Text(const WCHAR* name) { return name ? name : TEXT("(default)"); }

}  // namespace

REGSAM CRegistry::ExtractViewFlags(REGSAM access) {
  REGSAM view = access & KEY_WOW64_RES;
  // The view bits equal the whole mask only when both are set. That is only traced; the bits are
  // returned as given.
  if (view == KEY_WOW64_RES) QV_TRACE_ERROR(1, TEXT("access 0x%08x asks for both registry views"), access);
  return view;
}

BOOL CRegistry::Open(HKEY parent, const WCHAR* subKey, REGSAM access, BOOL createIfMissing, DWORD createOptions) {
  // The old key goes first, so after a failure the object holds no key rather than the previous
  // one.
  Close();
  HKEY key = nullptr;
  LONG result = RegOpenKeyExW(parent, subKey, 0, access, &key);
  Store(result);
  if (result == ERROR_SUCCESS && key != nullptr) {
    m_key = key;
    m_viewFlags = ExtractViewFlags(access);
    return TRUE;
  }
  // Any failure to open leads here, not just a missing key; Create then stores its own result over
  // this one.
  if (createIfMissing) {
    if (!Create(parent, subKey, access, createOptions))
      QV_TRACE_ERROR(2, TEXT("cannot create the key %s: %d"), Text(subKey), m_lastError);
    return IsOpen() ? TRUE : FALSE;
  }
  if (result == ERROR_FILE_NOT_FOUND)
    QV_TRACE_AT(TRACE_LEVEL_VERBOSE, 3, TEXT("no key %s"), Text(subKey));
  else
    QV_TRACE_ERROR(4, TEXT("cannot open the key %s: %d"), Text(subKey), result);
  return FALSE;
}

BOOL CRegistry::Create(HKEY parent, const WCHAR* subKey, REGSAM access, DWORD options) {
  // Tested before Close, so a null name leaves a key that is still held untouched.
  if (subKey == nullptr) return Store(ERROR_INVALID_PARAMETER);
  Close();
  const REGSAM view = ExtractViewFlags(access);
  if ((options & REG_OPTION_VOLATILE) && CWindowsVersion::IsVersionOrGreater(6, 0)) {
    // A key that exists already keeps its kind; find out whether it is volatile.
    HKEY existing = nullptr;
    LONG probe = RegOpenKeyExW(parent, subKey, 0, view | KEY_CREATE_SUB_KEY, &existing);
    if (probe == ERROR_SUCCESS) {
      HKEY test = nullptr;
      // A stable key cannot be created below a volatile one, so ERROR_CHILD_MUST_BE_VOLATILE shows
      // that the existing key is volatile. Success shows that it is stable.
      probe = RegCreateKeyExW(existing, TEXT("__volatile_test"), 0, nullptr, REG_OPTION_NON_VOLATILE, view, nullptr,
                              &test, nullptr);
      RegCloseKey(existing);
      if (probe == ERROR_CHILD_MUST_BE_VOLATILE) {
        // A key that is volatile already is opened as it is and keeps its contents.
        return Open(parent, subKey, access, FALSE);
      }
      if (probe != ERROR_SUCCESS) return Store(probe);
      RegCloseKey(test);
      // A stable key cannot be turned volatile, so it is deleted with everything below it, the
      // test key included, and made anew further down. Callers asking for a volatile key lose what
      // a stable one of that name held.
      CRegistry parentKey(parent, access);
      BOOL deleted = parentKey.DeleteSubKey(subKey);
      LONG deleteResult = parentKey.GetLastError();
      *parentKey.GetKeyAddress() = nullptr;  // the parent is not ours to close
      // The failure happened in the temporary object, so its code is carried over to this one.
      if (!deleted) return Store(deleteResult);
    } else if (probe != ERROR_FILE_NOT_FOUND) {
      return Store(probe);
    }
  }
  HKEY key = nullptr;
  LONG result = RegCreateKeyExW(parent, subKey, 0, nullptr, options, access, nullptr, &key, nullptr);
  if (result == ERROR_SUCCESS) {
    m_key = key;
    m_viewFlags = view;
  }
  return Store(result);
}

BOOL CRegistry::Close() {
  if (m_key != nullptr) {
    m_lastError = RegCloseKey(m_key);
    m_key = nullptr;
  }
  m_viewFlags = 0;
  // With no key held, m_lastError is unchanged and the answer follows the previous operation's
  // result.
  return m_lastError == ERROR_SUCCESS ? TRUE : FALSE;
}

BOOL CRegistry::QueryStringValue(const WCHAR* name, CStringW& out) {
  DWORD type = 0, size = 0;
  if (!Store(RegQueryValueExW(m_key, name, nullptr, &type, nullptr, &size))) return FALSE;
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    QV_TRACE_ERROR(5, TEXT("the value %s is of type %u, not a string"), Text(name), type);
    return Store(ERROR_INVALID_DATA);
  }
  // A character takes two bytes, so an odd size cannot be whole text.
  if (size % 2 != 0) {
    QV_TRACE_ERROR(6, TEXT("the string value %s has an odd size of %u bytes"), Text(name), size);
    return Store(ERROR_INVALID_DATA);
  }
  CExceptionInfo info;
  try {
    size += 2;  // room for a terminator the stored data may lack
    const int characters = static_cast<int>(size / 2);
    WCHAR* buffer = out.GetBuffer(characters);
    // GetBuffer gives one place more than asked for. Six stored bytes "abc" without a terminator
    // make size 8 and characters 4; five places are zeroed, and the text ends properly after the
    // read.
    std::fill(buffer, buffer + characters + 1, 0);
    // If the value has grown past the spare room since its size was asked, this fails and out is
    // emptied.
    LONG result = RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    if (result != ERROR_SUCCESS) {
      out.ReleaseBuffer(0);
      out.Empty();
      QV_TRACE_ERROR(7, TEXT("reading the string value %s failed: %d"), Text(name), result);
      return Store(result);
    }
    // The length is found by looking for the first NUL, so text after an embedded one is dropped.
    out.ReleaseBuffer(-1);
    return Store(ERROR_SUCCESS);
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return Store(ERROR_OUTOFMEMORY);
}

BOOL CRegistry::QueryStringValue(const WCHAR* name, WCHAR* buffer, DWORD* size) {
  // A null buffer is allowed and only asks for the size; a real buffer with a size of 0 is
  // refused.
  if (size == nullptr || (buffer != nullptr && *size == 0)) {
    QV_TRACE_ERROR(8, TEXT("no room given for the string value %s"), Text(name));
    return Store(ERROR_INVALID_PARAMETER);
  }
  DWORD type = 0;
  if (!Store(RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), size))) return FALSE;
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) {
    QV_TRACE_ERROR(9, TEXT("the value %s is of type %u, not a string"), Text(name), type);
    return Store(ERROR_INVALID_DATA);
  }
  // For 8 bytes, character 3 must be the NUL. When only the size was asked for, there is no text
  // to look at and just the even size is tested.
  if (*size % 2 != 0 || (buffer != nullptr && (*size == 0 || buffer[*size / 2 - 1] != 0))) {
    QV_TRACE_ERROR(10, TEXT("the string value %s is not a terminated text (%u bytes)"), Text(name), *size);
    return Store(ERROR_INVALID_DATA);
  }
  return TRUE;
}

BOOL CRegistry::QueryDWORDValue(const WCHAR* name, DWORD* out) {
  DWORD type = 0, size = sizeof(DWORD);
  if (!Store(RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &size))) return FALSE;
  // A shorter value would leave part of out as it was.
  if (type != REG_DWORD || size != sizeof(DWORD)) {
    QV_TRACE_ERROR(11, TEXT("the value %s is of type %u with %u bytes, not a DWORD"), Text(name), type, size);
    return Store(ERROR_INVALID_DATA);
  }
  return TRUE;
}

BOOL CRegistry::QueryValue(const WCHAR* name, DWORD* out) {
  // Reading into a local keeps the caller's variable unchanged on failure. A null out merely tests
  // that the value is a proper DWORD.
  DWORD value = 0;
  if (!QueryDWORDValue(name, &value)) return FALSE;
  if (out) *out = value;
  return TRUE;
}

BOOL CRegistry::QueryBinaryValue(const WCHAR* name, CMemory& buffer) {
  // Freed first, so that a failure does not leave the previous value's bytes in the buffer.
  buffer.Free();
  DWORD type = 0, size = 0;
  if (!Store(RegQueryValueExW(m_key, name, nullptr, &type, nullptr, &size))) return FALSE;
  if (type != REG_BINARY) {
    QV_TRACE_ERROR(12, TEXT("the value %s is of type %u, not binary"), Text(name), type);
    return Store(ERROR_INVALID_DATA);
  }
  void* data = buffer.Allocate(size);
  if (data == nullptr) {
    QV_TRACE_ERROR(13, TEXT("no memory for the %u bytes of the value %s"), size, Text(name));
    return Store(ERROR_OUTOFMEMORY);
  }
  return QueryBinaryValueData(name, data, &size);
}

BOOL CRegistry::QueryBinaryValueData(const WCHAR* name, void* data, DWORD* size) {
  // The type is not asked for, so bytes of any type come back; QueryBinaryValue checks it
  // beforehand.
  return Store(RegQueryValueExW(m_key, name, nullptr, nullptr, static_cast<BYTE*>(data), size));
}

BOOL CRegistry::SetStringValue(const WCHAR* name, const WCHAR* value) {
  if (value == nullptr) return Store(ERROR_INVALID_PARAMETER);
  const size_t length = qvp::WideLength(value);
  // The size counts the terminator: "abc" is stored as (3 + 1) * 2 = 8 bytes. The QueryStringValue
  // that fills a caller's buffer rejects text stored without it.
  return Store(RegSetValueExW(m_key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                              static_cast<DWORD>((length + 1) * sizeof(WCHAR))));
}

BOOL CRegistry::SetDWORDValue(const WCHAR* name, DWORD value) {
  return Store(RegSetValueExW(m_key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
}

LONG CRegistry::EnumKey(DWORD index, WCHAR* name, DWORD* length) {
  // length is in characters: the room with the terminator going in, the name without it coming
  // out. Set it again before each call. ERROR_NO_MORE_ITEMS marks the end.
  Store(RegEnumKeyExW(m_key, index, name, length, nullptr, nullptr, nullptr, nullptr));
  return m_lastError;
}

LONG CRegistry::EnumValue(DWORD index, WCHAR* name, DWORD* length) {
  Store(RegEnumValueW(m_key, index, name, length, nullptr, nullptr, nullptr, nullptr));
  return m_lastError;
}

BOOL CRegistry::DeleteSubKey(const WCHAR* subKey) {
  // Both ways remove the key together with everything below it.
  return Store(CWindowsVersion::IsWindowsXP() ? SHDeleteKeyW(m_key, subKey) : RecurseDeleteKey(subKey));
}

LONG CRegistry::RecurseDeleteKey(const WCHAR* subKey) {
  // child takes over the handle opened below, so its destructor closes it on the early return from
  // the loop.
  CRegistry child;
  HKEY key = nullptr;
  LONG result = RegOpenKeyExW(m_key, subKey, 0, KEY_READ | KEY_WRITE | m_viewFlags, &key);
  if (result != ERROR_SUCCESS) {
    if (result != ERROR_FILE_NOT_FOUND && result != ERROR_PATH_NOT_FOUND)
      QV_TRACE_ERROR(14, TEXT("cannot open the key %s to delete it: %d"), Text(subKey), result);
    return result;
  }
  *child.GetKeyAddress() = key;
  child.m_viewFlags = m_viewFlags;
  for (;;) {
    // A key name has at most 255 characters; the last place is for the terminator.
    WCHAR name[256];
    DWORD length = 256;
    // The index stays 0 because each round deletes the first subkey and the next one moves up;
    // counting upwards would skip every second one. A subkey that cannot be deleted must end the
    // loop, or it would be found again forever.
    LONG enumResult = RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (enumResult != ERROR_SUCCESS) break;
    LONG childResult = child.RecurseDeleteKey(name);
    if (childResult != ERROR_SUCCESS) return childResult;
  }
  // A deleted key lingers until its last handle is closed, so this one is closed before the
  // delete.
  child.Close();
  return DeleteKeyEx(subKey);
}

LONG CRegistry::DeleteKeyEx(const WCHAR* subKey) {
  RegDeleteKeyExFn deleteKeyEx = FindDeleteKeyEx();
  if (deleteKeyEx == nullptr) {
    const RTL_OSVERSIONINFOEXW* version = CWindowsVersion::Get();
    QV_TRACE_ERROR(15, TEXT("RegDeleteKeyExW is missing on Windows %u.%u"), version ? version->dwMajorVersion : 0,
                   version ? version->dwMinorVersion : 0);
    return ERROR_NOT_SUPPORTED;
  }
  // This removes only a key without subkeys, which is why RecurseDeleteKey empties it first. The
  // view bits keep it from hitting the key of the same name in the other view.
  return deleteKeyEx(m_key, subKey, m_viewFlags, 0);
}

}  // namespace qv
