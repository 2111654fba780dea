// PathIsSameRootW (shell path area).
#pragma once

#include <qvplatform/base.h>

extern "C" {
// TRUE when both paths have a root and it is the same, ignoring case: the drive ("C:"), the UNC
// server and share ("\\server\share", also after "\\?\UNC\"), or "/" for absolute POSIX paths.
QVP_API BOOL WINAPI PathIsSameRootW(LPCWSTR pszPath1, LPCWSTR pszPath2);
}
