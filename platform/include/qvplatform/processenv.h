// The process's command line (strings area) and its environment variables (environment area).
#pragma once

#include <qvplatform/base.h>
#include <qvplatform/commandline.h>

#include <string>

extern "C" {
// The command line of the process as Windows would pass it: the arguments of /proc/self/cmdline,
// each quoted by the Windows rules where it needs it, joined by blanks. Valid for the process's life.
QVP_API LPWSTR WINAPI GetCommandLineW(void);
QVP_API LPSTR WINAPI GetCommandLineA(void);

// The process environment, shared with the C library's. Names compare without regard to ASCII
// case, as on Windows. The value is UTF-16 of the variable's UTF-8 text.
// Fits: the number of characters copied, without the terminating null. Does not fit (or no
// buffer): the size needed, with the terminating null, and the buffer untouched. Missing: 0 and
// ERROR_ENVVAR_NOT_FOUND; set but empty: 0 and ERROR_SUCCESS.
QVP_API DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
// A null value removes the variable (removing a missing one fails with ERROR_ENVVAR_NOT_FOUND).
// An empty name or one holding '=' fails with ERROR_INVALID_PARAMETER.
QVP_API BOOL WINAPI SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
}
