// UTF-8 <-> UTF-16 conversion of the library's own (strings area); the ANSI code page's
// conversions and the class-library strings go through it in both builds.
#pragma once

#include <qvplatform/base.h>

#include <cstddef>

namespace qvp {

// The one converter of the library. Each writes at most `capacity` units to `dst` (which may be
// null when capacity is 0) and returns the number of units the whole input needs. With `strict`
// the conversion stops at the first invalid sequence and sets *invalid; otherwise invalid input
// becomes U+FFFD and *invalid tells whether any was replaced. `invalid` may be null.
QVP_API size_t Utf8ToUtf16(const char* src, size_t count, WCHAR* dst, size_t capacity, bool strict = false,
                           bool* invalid = nullptr);
QVP_API size_t Utf16ToUtf8(const WCHAR* src, size_t count, char* dst, size_t capacity, bool strict = false,
                           bool* invalid = nullptr);

// Length of a terminated wide text.
inline size_t WideLength(const WCHAR* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace qvp
