// Environment variables of the process over the C library's environment.
#include <qvplatform/processenv.h>
#include <qvplatform/nls.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <string>

// Both calls turn the UTF-16 name into UTF-8, refuse one that is malformed, empty or holds '=',
// and then work under one mutex. There the name is resolved to the spelling the environment
// already holds, and getenv, setenv or unsetenv gets that spelling. So PATH finds a variable
// stored as Path, and setting PATH overwrites Path instead of adding a second entry.
extern char** environ;

namespace {

std::mutex g_environmentLock;

bool ToUtf8(const WCHAR* text, std::string& out) {
  // Converted in two passes, the first to measure. After a false return the content of out is not
  // to be used.
  size_t length = 0;
  while (text[length] != 0) ++length;
  bool invalid = false;
  out.resize(qvp::Utf16ToUtf8(text, length, nullptr, 0, true, &invalid));
  if (invalid) return false;
  qvp::Utf16ToUtf8(text, length, out.data(), out.size(), true, &invalid);
  return !invalid;
}

bool SameNameIgnoringCase(const char* entry, const std::string& name) {
  if (strncasecmp(entry, name.c_str(), name.size()) != 0) return false;
  // The '=' must follow at once, so "path" matches "PATH=/bin" but not "PATHEXT=x". Equal prefixes
  // mean the entry is at least that long, so the index stays inside it.
  return entry[name.size()] == '=';
}

// The spelling under which the environment holds `name`: the exact one first, else the first
// entry equal without regard to ASCII case. Empty when there is none. Caller holds the lock.
std::string FindStoredName(const std::string& name) {
  if (getenv(name.c_str()) != nullptr) return name;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (SameNameIgnoringCase(*entry, name)) return std::string(*entry, name.size());
  }
  return std::string();
}

bool IsValidName(const std::string& name) { return !name.empty() && name.find('=') == std::string::npos; }

}  // namespace

extern "C" {

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  std::string narrowName;
  if (name == nullptr || !ToUtf8(name, narrowName) || !IsValidName(narrowName)) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  std::string value;
  {
    std::lock_guard<std::mutex> guard(g_environmentLock);
    const std::string stored = FindStoredName(narrowName);
    const char* text = stored.empty() ? nullptr : getenv(stored.c_str());
    if (text == nullptr) {
      SetLastError(ERROR_ENVVAR_NOT_FOUND);
      return 0;
    }
    // Copied while the lock is held, since a later setenv or unsetenv may invalidate the pointer
    // from getenv.
    value = text;
  }
  const size_t needed = qvp::Utf8ToUtf16(value.data(), value.size(), nullptr, 0);
  // For "abc", needed is 3: a size of 4 is enough, while a size of 3 returns 4, the room including
  // the terminator.
  if (buffer == nullptr || needed + 1 > size) {
    return static_cast<DWORD>(needed + 1);
  }
  qvp::Utf8ToUtf16(value.data(), value.size(), buffer, needed);
  buffer[needed] = 0;
  // An empty value also returns 0, so the cleared error is what tells it from a missing variable.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(needed);
}

BOOL WINAPI SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  std::string narrowName;
  std::string narrowValue;
  if (name == nullptr || !ToUtf8(name, narrowName) || !IsValidName(narrowName) ||
      (value != nullptr && !ToUtf8(value, narrowValue))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(g_environmentLock);
  const std::string stored = FindStoredName(narrowName);
  // A null value deletes the variable; an empty string is stored as an empty value.
  if (value == nullptr) {
    if (stored.empty()) {
      SetLastError(ERROR_ENVVAR_NOT_FOUND);
      return FALSE;
    }
    unsetenv(stored.c_str());
    return TRUE;
  }
  if (setenv(stored.empty() ? narrowName.c_str() : stored.c_str(), narrowValue.c_str(), 1) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
