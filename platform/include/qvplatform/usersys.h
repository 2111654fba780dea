// System metrics, icons and foreground permission (user area).
//
// Icons are the RT_GROUP_ICON resources of a module holding the bytes of an ".ico" file (an
// ICONDIR header with its entries and images); LoadIconW checks that layout and gives an icon
// object of its own, CopyIcon a new object with the same image, DestroyIcon frees one.
// Foreground permission has no window system behind it: AllowSetForegroundWindow checks its
// argument and records the grant, which tests read.
#pragma once

#include <qvplatform/base.h>

#include <vector>

#define SM_CLEANBOOT 67
#define ASFW_ANY ((DWORD)-1)

extern "C" {
// SM_CLEANBOOT: 0 for a normal start, 1 or 2 for the safe modes; QV_CLEAN_BOOT (1 or 2) or the
// test seam sets it. Other indexes give 0.
QVP_API int WINAPI GetSystemMetrics(int nIndex);

QVP_API HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName);
QVP_API HICON WINAPI CopyIcon(HICON hIcon);
QVP_API BOOL WINAPI DestroyIcon(HICON hIcon);

// FALSE with ERROR_INVALID_PARAMETER for process id 0 or one that does not exist (ASFW_ANY is
// accepted).
QVP_API BOOL WINAPI AllowSetForegroundWindow(DWORD dwProcessId);
}

namespace qvp {

// Test seams: the clean-boot value (-1 returns to QV_CLEAN_BOOT); the grants made so far.
QVP_API void SetCleanBootForTest(int value);
QVP_API std::vector<DWORD> GetForegroundGrantsForTest();
// The image bytes of an icon object; false for a handle that is no icon.
QVP_API bool GetIconBytesForTest(HICON icon, std::vector<BYTE>& out);

}  // namespace qvp
