// The Windows code-page functions over the UTF-8 <-> UTF-16 converter.
#include <qvplatform/nls.h>

#include <climits>
#include <string>

namespace {

bool IsAnsiCodePage(UINT codePage) { return codePage == CP_ACP || codePage == CP_THREAD_ACP; }

bool IsKnownCodePage(UINT codePage) { return IsAnsiCodePage(codePage) || codePage == CP_UTF8; }

// The rules both functions share: argument checks, flags, -1 lengths, the size query and the buffer check.
template <typename In, typename Out, typename Convert>
int CodePageConvert(UINT codePage, DWORD flags, DWORD allowedFlags, DWORD strictFlag, const In* src, int srcCount,
                    Out* dst, int dstCount, bool* invalid, Convert convert) {
  if (src == nullptr || srcCount == 0 || srcCount < -1 || dstCount < 0 || (dst == nullptr && dstCount != 0) ||
      (dst != nullptr && static_cast<const void*>(src) == static_cast<const void*>(dst)) ||
      !IsKnownCodePage(codePage)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((flags & ~allowedFlags) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const size_t count = srcCount == -1 ? std::char_traits<In>::length(src) + 1 : static_cast<size_t>(srcCount);
  const bool strict = (flags & strictFlag) != 0;
  const size_t needed = convert(src, count, dst, static_cast<size_t>(dstCount), strict, invalid);
  if (strict && *invalid) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (needed > static_cast<size_t>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dstCount != 0 && needed > static_cast<size_t>(dstCount)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return static_cast<int>(needed);
}

}  // namespace

extern "C" {

int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH multiByteStr, int multiByteCount, LPWSTR wideCharStr,
                               int wideCharCount) {
  // MB_PRECOMPOSED is the default of the ANSI code pages and changes nothing in UTF-8.
  const DWORD allowed = MB_ERR_INVALID_CHARS | (IsAnsiCodePage(codePage) ? MB_PRECOMPOSED : 0);
  bool invalid = false;
  return CodePageConvert(codePage, flags, allowed, MB_ERR_INVALID_CHARS, multiByteStr, multiByteCount, wideCharStr,
                         wideCharCount, &invalid, qvp::Utf8ToUtf16);
}

int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wideCharStr, int wideCharCount, LPSTR multiByteStr,
                               int multiByteCount, LPCCH defaultChar, LPBOOL usedDefaultChar) {
  if (codePage == CP_UTF8 && (defaultChar != nullptr || usedDefaultChar != nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const DWORD allowed = WC_ERR_INVALID_CHARS | (IsAnsiCodePage(codePage) ? WC_NO_BEST_FIT_CHARS : 0);
  bool invalid = false;
  const int result = CodePageConvert(codePage, flags, allowed, WC_ERR_INVALID_CHARS, wideCharStr, wideCharCount,
                                     multiByteStr, multiByteCount, &invalid, qvp::Utf16ToUtf8);
  // Every character has a UTF-8 form; only a replaced lone surrogate counts as a default character.
  if (usedDefaultChar != nullptr) *usedDefaultChar = invalid ? TRUE : FALSE;
  return result;
}

}  // extern "C"
