// Code pages and conversions: WideCharToMultiByte, MultiByteToWideChar (strings area).
//
// The "ANSI" code page (CP_ACP, CP_THREAD_ACP) is UTF-8 here. Without the ERR_INVALID_CHARS flags,
// invalid UTF-8 and lone surrogates become U+FFFD, one per maximal invalid subsequence.
#pragma once

#include <qvplatform/base.h>
#include <qvplatform/unicode.h>

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define WC_ERR_INVALID_CHARS 0x00000080

typedef const char* LPCCH;
typedef const WCHAR* LPCWCH;

extern "C" {
QVP_API int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH multiByteStr, int multiByteCount,
                                       LPWSTR wideCharStr, int wideCharCount);
QVP_API int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wideCharStr, int wideCharCount,
                                       LPSTR multiByteStr, int multiByteCount, LPCCH defaultChar,
                                       LPBOOL usedDefaultChar);
}
