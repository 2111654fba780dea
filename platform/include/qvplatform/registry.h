// Registry hives, views and keys (registry area).
//
// Two hives, HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER. As on 64-bit Windows, the 32-bit view of
// HKEY_LOCAL_MACHINE\Software is its "Wow6432Node" sub-key, so the two views are kept apart and
// stored together. Names compare without regard to case, by the simple upper-case mapping of every
// character of the Basic Multilingual Plane as Windows' table does (the halves of a surrogate pair
// compare exactly); values keep their exact bytes and type.
// Each hive is stored as a ".reg" text file (Windows Registry Editor Version 5.00, UTF-16 LE)
// named after the hive in the configured registry folder (QV_REGISTRY_DIR), rewritten atomically
// after every change; volatile keys are never stored. With ":memory:" nothing is stored. A hive
// file that does not parse is refused whole: the hive cannot be opened (ERROR_REGISTRY_CORRUPT)
// and the file is left as it is; a change that cannot be stored fails (ERROR_REGISTRY_IO_FAILED).
// As on Windows, every process of the user shares the stored hives: a change is made under an
// exclusive lock on the hive (the ".lock" file beside it) to the hive as last stored, re-read if
// another process has stored it since, and every access sees the changes other processes have
// stored. Volatile keys belong to the process that made them. Handles to a key that another
// process deleted answer ERROR_KEY_DELETED.
#pragma once

#include <qvplatform/base.h>

#include <string>

typedef LONG LSTATUS;
typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK REGSAM;
typedef HKEY* PHKEY;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_WOW64_RES 0x0300u
#define KEY_READ 0x20019u
#define KEY_EXECUTE KEY_READ
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u
#define REG_QWORD_LITTLE_ENDIAN 11u

#define REG_OPTION_NON_VOLATILE 0x0u
#define REG_OPTION_VOLATILE 0x1u
#define REG_OPTION_CREATE_LINK 0x2u
#define REG_OPTION_BACKUP_RESTORE 0x4u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

#define ERROR_BADDB 1009L
#define ERROR_REGISTRY_IO_FAILED 1016L
#define ERROR_BADKEY 1010L
#define ERROR_CHILD_MUST_BE_VOLATILE 1021L

struct _SECURITY_ATTRIBUTES;

extern "C" {
QVP_API LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);
QVP_API LSTATUS WINAPI RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                                       REGSAM desired, struct _SECURITY_ATTRIBUTES* securityAttributes, PHKEY result,
                                       LPDWORD disposition);
QVP_API LSTATUS WINAPI RegCloseKey(HKEY key);
QVP_API LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                        LPDWORD dataSize);
QVP_API LSTATUS WINAPI RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                                      DWORD dataSize);
QVP_API LSTATUS WINAPI RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved,
                                     LPWSTR keyClass, LPDWORD classLength, FILETIME* lastWriteTime);
QVP_API LSTATUS WINAPI RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength, LPDWORD reserved,
                                     LPDWORD type, LPBYTE data, LPDWORD dataSize);
QVP_API LSTATUS WINAPI RegDeleteValueW(HKEY key, LPCWSTR valueName);
QVP_API LSTATUS WINAPI RegDeleteKeyW(HKEY key, LPCWSTR subKey);
QVP_API LSTATUS WINAPI RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM desired, DWORD reserved);
QVP_API LSTATUS WINAPI RegDeleteTreeW(HKEY key, LPCWSTR subKey);
QVP_API LSTATUS WINAPI RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classLength, LPDWORD reserved,
                                        LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                                        LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                                        LPDWORD securityDescriptor, FILETIME* lastWriteTime);
QVP_API LSTATUS WINAPI SHDeleteKeyW(HKEY key, LPCWSTR subKey);
}

namespace qvp {

// Test seam: forgets both hives and every open key, so that the next use loads them again from
// the configured registry folder (or starts empty in memory).
QVP_API void ResetRegistry();

// The ".reg" parser and writer on their own (fuzzing): parses a hive file's bytes; on success
// and when `formatted` is given, writes the parsed tree back out as the file's text.
QVP_API bool ParseRegFileForTest(const void* data, size_t size, std::string* error, std::u16string* formatted);

}  // namespace qvp
