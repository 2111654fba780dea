// Wide-string helpers of the C run-time, as the "C" locale gives them: case folding touches only
// the ASCII letters A-Z and a-z.
#pragma once

#include <qvplatform/base.h>

#include <cstddef>

typedef int errno_t;

extern "C" {
// Compare after folding to lower case: <0, 0 or >0.
QVP_API int __cdecl _wcsicmp(const WCHAR* a, const WCHAR* b);
QVP_API int __cdecl _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t count);
// The same on narrow text; bytes above 0x7F compare unfolded, as unsigned values.
QVP_API int __cdecl _stricmp(const char* a, const char* b);
QVP_API int __cdecl _strnicmp(const char* a, const char* b, size_t count);
// Lower-cases in place. EINVAL for a null text or a size that does not hold the terminated text
// (the text is then emptied when it can be), else 0.
QVP_API errno_t __cdecl _wcslwr_s(WCHAR* text, size_t size);
// Leading white space, an optional sign, decimal digits; 0 when none. Overflow saturates at the
// 32-bit range of the Windows long and sets errno to ERANGE.
QVP_API long __cdecl _wtol(const WCHAR* text);
QVP_API int __cdecl _wtoi(const WCHAR* text);
}
