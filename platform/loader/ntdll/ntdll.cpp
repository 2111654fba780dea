// Stand-in "ntdll.dll": RtlGetVersion answers the platform layer's configured Windows version.
#include <windows.h>

#include <cstring>

// The size set by the caller picks the plain or the extended structure. The plain one is a prefix
// of the extended one, so a single copy cut at that size serves both.
extern "C" QVP_API NTSTATUS WINAPI RtlGetVersion(PRTL_OSVERSIONINFOW info) {
  if (info == nullptr) return STATUS_INVALID_PARAMETER;
  const DWORD size = info->dwOSVersionInfoSize;
  if (size != sizeof(RTL_OSVERSIONINFOW) && size != sizeof(RTL_OSVERSIONINFOEXW)) return STATUS_INVALID_PARAMETER;
  RTL_OSVERSIONINFOEXW version;
  qvp::GetWindowsVersion(&version);
  memcpy(info, &version, size);
  info->dwOSVersionInfoSize = size;
  return STATUS_SUCCESS;
}
