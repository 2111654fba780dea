// FormatMessageW for the system texts of the codes that the code traces (net area).
#pragma once

#include <qvplatform/base.h>

#include <cstdarg>

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu
#define ERROR_MR_MID_NOT_FOUND 317L

extern "C" {
// FORMAT_MESSAGE_FROM_SYSTEM (with IGNORE_INSERTS and optionally ALLOCATE_BUFFER, freed with
// LocalFree): the text of a Win32 or Winsock code ending in CR LF; 0 with ERROR_MR_MID_NOT_FOUND
// for a code without a text, ERROR_INVALID_PARAMETER for other sources.
QVP_API DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                    LPWSTR lpBuffer, DWORD nSize, va_list* Arguments);
}
