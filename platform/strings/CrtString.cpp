// Wide-string helpers of the C run-time with the "C" locale's ASCII-only case folding.
#include <qvplatform/crtstring.h>

#include <cerrno>
#include <cstdint>

namespace {

// Compares wide strings, lower-cases them in place and parses decimal numbers, with only A to Z
// treated as having case. The functions report bad input through errno, and the unbounded forms
// call the bounded or wider ones.
inline WCHAR FoldLower(WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + (u'a' - u'A')) : c; }

inline bool IsSpace(WCHAR c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

}  // namespace

extern "C" {

int __cdecl _wcsicmp(const WCHAR* a, const WCHAR* b) { return _wcsnicmp(a, b, SIZE_MAX); }

int __cdecl _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t count) {
  if (a == nullptr || b == nullptr) {
    errno = EINVAL;
    return INT32_MAX;  // _NLSCMPERROR
  }
  for (size_t i = 0; i < count; ++i) {
    const int ca = FoldLower(a[i]);
    const int cb = FoldLower(b[i]);
    // Equal characters end the loop only at the terminator, so neither string is read past its
    // end.
    if (ca != cb || ca == 0) {
      return ca - cb;
    }
  }
  return 0;
}

errno_t __cdecl _wcslwr_s(WCHAR* text, size_t size) {
  if (text == nullptr) {
    errno = EINVAL;
    return EINVAL;
  }
  size_t length = 0;
  while (length < size && text[length] != 0) {
    ++length;
  }
  // No terminator within size: the text is emptied if there is room, and nothing is folded.
  if (length == size) {
    if (size > 0) {
      text[0] = 0;
    }
    errno = EINVAL;
    return EINVAL;
  }
  for (size_t i = 0; i < length; ++i) {
    text[i] = FoldLower(text[i]);
  }
  return 0;
}

long __cdecl _wtol(const WCHAR* text) {
  if (text == nullptr) {
    errno = EINVAL;
    return 0;
  }
  while (IsSpace(*text)) {
    ++text;
  }
  bool negative = false;
  if (*text == u'+' || *text == u'-') {
    negative = *text == u'-';
    ++text;
  }
  // The magnitude may reach 2147483648 for a negative number, but only 2147483647 for a positive
  // one.
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  int64_t value = 0;
  bool overflow = false;
  for (; *text >= u'0' && *text <= u'9'; ++text) {
    // After an overflow the value is frozen, so a long run of digits cannot overflow int64_t as
    // well.
    if (!overflow) {
      value = value * 10 + (*text - u'0');
      if (value > limit) {
        overflow = true;
      }
    }
  }
  if (overflow) {
    errno = ERANGE;
    return negative ? INT32_MIN : INT32_MAX;
  }
  return static_cast<long>(negative ? -value : value);
}

int __cdecl _wtoi(const WCHAR* text) { return static_cast<int>(_wtol(text)); }

}  // extern "C"
