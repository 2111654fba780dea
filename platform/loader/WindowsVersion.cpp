// The Windows version this platform answers with, and VerifyVersionInfoW over it.
#include <qvplatform/resource.h>
#include <qvplatform/trace.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// `set` tells whether info is filled yet; Current and SetWindowsVersion read and write both under
// the lock.
struct VersionState {
  std::mutex lock;
  bool set = false;
  RTL_OSVERSIONINFOEXW info{};
};

VersionState& State() {
  // Allocated once and not deleted, so it can still be used while static objects are destroyed at
  // exit.
  static VersionState* state = new VersionState;
  return *state;
}

void Fill(RTL_OSVERSIONINFOEXW& info, DWORD major, DWORD minor, DWORD build, WORD spMajor, BYTE productType) {
  // Clears the fields that have no parameter and leaves the service-pack text empty and
  // terminated.
  memset(&info, 0, sizeof(info));
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = major;
  info.dwMinorVersion = minor;
  info.dwBuildNumber = build;
  info.dwPlatformId = VER_PLATFORM_WIN32_NT;
  info.wServicePackMajor = spMajor;
  info.wProductType = productType;
  if (spMajor != 0) {
    char text[32];
    snprintf(text, sizeof(text), "Service Pack %u", spMajor);
    for (size_t i = 0; text[i] && i < 127; ++i) info.szCSDVersion[i] = static_cast<WCHAR>(text[i]);
  }
}

// QV_WINDOWS_VERSION: "major.minor.build[.servicepack][ server]".
void FromEnvironment(RTL_OSVERSIONINFOEXW& info) {
  // The default goes in first, so that the early returns below leave a complete answer.
  Fill(info, 10, 0, 19045, 0, VER_NT_WORKSTATION);
  const char* env = getenv("QV_WINDOWS_VERSION");
  if (env == nullptr || env[0] == 0) return;
  unsigned major = 0, minor = 0, build = 0, sp = 0;
  // "6.1.7601.1 server" yields n = 4 and Service Pack 1; "10.0" yields n = 2 and build 0; "6"
  // yields n = 1 and keeps the default.
  int n = sscanf(env, "%u.%u.%u.%u", &major, &minor, &build, &sp);
  if (n < 2) {
    QVP_TRACE(TRACE_LEVEL_ERROR, 20, "QV_WINDOWS_VERSION is not major.minor[.build[.servicepack]]; using 10.0");
    return;
  }
  BYTE type = strstr(env, "server") != nullptr ? VER_NT_SERVER : VER_NT_WORKSTATION;
  Fill(info, major, minor, n >= 3 ? build : 0, static_cast<WORD>(n >= 4 ? sp : 0), type);
}

// Reads the environment on the first call only, and not at all if SetWindowsVersion came before.
// Returns a copy, so callers can use it without the lock.
RTL_OSVERSIONINFOEXW Current() {
  VersionState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!state.set) {
    FromEnvironment(state.info);
    state.set = true;
  }
  return state.info;
}

template <typename T>
bool Compare(T actual, T wanted, BYTE condition) {
  switch (condition) {
    case VER_EQUAL: return actual == wanted;
    case VER_GREATER: return actual > wanted;
    case VER_GREATER_EQUAL: return actual >= wanted;
    case VER_LESS: return actual < wanted;
    case VER_LESS_EQUAL: return actual <= wanted;
    // A field that was given no condition in the mask arrives here as 0 and fails the check.
    default: return false;
  }
}

// A field has 3 bits in the mask, placed by its bit number: typeBit 4 is bit 2, so its condition
// sits in bits 6 to 8. typeBit must not be 0, for which __builtin_ctz is undefined.
BYTE ConditionOf(ULONGLONG mask, DWORD typeBit) {
  int index = __builtin_ctz(typeBit);
  return static_cast<BYTE>((mask >> (index * 3)) & 7);
}

}  // namespace

namespace qvp {

void SetWindowsVersion(DWORD major, DWORD minor, DWORD build, WORD servicePackMajor, BYTE productType) {
  VersionState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Fill(state.info, major, minor, build, servicePackMajor, productType);
  state.set = true;
}

void GetWindowsVersion(RTL_OSVERSIONINFOEXW* info) {
  if (info != nullptr) *info = Current();
}

}  // namespace qvp

extern "C" {

ULONGLONG WINAPI VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition) {
  if (typeMask == 0 || condition == 0) return conditionMask;
  for (int index = 0; index < 8; ++index) {
    if ((typeMask & (1u << index)) == 0) continue;
    // Clearing first makes a later condition replace an earlier one instead of mixing with it.
    // Type 2 with condition 3 puts 3 into bits 3 to 5, which is 0x18.
    conditionMask &= ~(static_cast<ULONGLONG>(7) << (index * 3));
    conditionMask |= static_cast<ULONGLONG>(condition & 7) << (index * 3);
  }
  return conditionMask;
}

// Major, minor and service-pack numbers are compared as one version, under the condition of the
// most significant of them that is asked for; the other fields each under their own.
BOOL WINAPI VerifyVersionInfoW(LPOSVERSIONINFOEXW wanted, DWORD typeMask, ULONGLONG conditionMask) {
  if (wanted == nullptr || typeMask == 0 || conditionMask == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const RTL_OSVERSIONINFOEXW actual = Current();
  bool ok = true;
  const DWORD order[] = {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR, VER_SERVICEPACKMINOR};
  const DWORD actualParts[] = {actual.dwMajorVersion, actual.dwMinorVersion, actual.wServicePackMajor,
                               actual.wServicePackMinor};
  const DWORD wantedParts[] = {wanted->dwMajorVersion, wanted->dwMinorVersion, wanted->wServicePackMajor,
                               wanted->wServicePackMinor};
  int first = -1;
  for (int i = 0; i < 4; ++i)
    if ((typeMask & order[i]) != 0 && first < 0) first = i;
  if (first >= 0) {
    BYTE condition = ConditionOf(conditionMask, order[first]);
    int sign = 0;
    // The first differing field decides. Actual 10.0 against wanted 6.1 stops at the major number
    // with sign 1, so VER_GREATER_EQUAL holds although minor 0 is below 1.
    for (int i = first; i < 4 && sign == 0; ++i) {
      if ((typeMask & order[i]) == 0) continue;
      sign = actualParts[i] < wantedParts[i] ? -1 : actualParts[i] > wantedParts[i] ? 1 : 0;
    }
    ok = Compare(sign, 0, condition);
  }
  if (ok && (typeMask & VER_BUILDNUMBER))
    ok = Compare(actual.dwBuildNumber, wanted->dwBuildNumber, ConditionOf(conditionMask, VER_BUILDNUMBER));
  if (ok && (typeMask & VER_PLATFORMID))
    ok = Compare(actual.dwPlatformId, wanted->dwPlatformId, ConditionOf(conditionMask, VER_PLATFORMID));
  if (ok && (typeMask & VER_PRODUCT_TYPE))
    ok = Compare(actual.wProductType, wanted->wProductType, ConditionOf(conditionMask, VER_PRODUCT_TYPE));
  if (ok && (typeMask & VER_SUITENAME)) {
    BYTE condition = ConditionOf(conditionMask, VER_SUITENAME);
    // VER_OR needs one of the wanted suite bits; other conditions need the full wanted set.
    ok = condition == VER_OR ? (actual.wSuiteMask & wanted->wSuiteMask) != 0
                             : (actual.wSuiteMask & wanted->wSuiteMask) == wanted->wSuiteMask;
  }
  if (!ok) SetLastError(ERROR_OLD_WIN_VERSION);
  return ok ? TRUE : FALSE;
}
}
