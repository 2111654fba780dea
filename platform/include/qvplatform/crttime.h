// The C run-time's 64-bit time functions and the wide wcsftime over WCHAR text.
#pragma once

#include <qvplatform/base.h>

#include <cstddef>
#include <ctime>

typedef int64_t __time64_t;
typedef int errno_t;

extern "C" {
QVP_API __time64_t __cdecl _time64(__time64_t* destTime);
// 0, or EINVAL for a null argument or a time before 1970 or past the year 3000 (*tmDest then
// holds -1 in every field).
QVP_API errno_t __cdecl _localtime64_s(struct tm* tmDest, const __time64_t* sourceTime);
}

// strftime over WCHAR text: the characters written without the terminator, 0 when the result
// does not fit (the buffer then holds an empty text).
QVP_API size_t wcsftime(WCHAR* strDest, size_t maxsize, const WCHAR* format, const struct tm* timeptr);
