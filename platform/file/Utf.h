// Strict UTF-16 <-> UTF-8 on standard strings, over the library's one converter (nls.h).
#pragma once

#include <qvplatform/nls.h>

#include <string>

namespace qvp::utf {

// False on an unpaired surrogate.
inline bool ToUtf8(const WCHAR* text, size_t length, std::string& out) {
  bool invalid = false;
  out.resize(Utf16ToUtf8(text, length, nullptr, 0, true, &invalid));
  if (invalid) return false;
  Utf16ToUtf8(text, length, out.data(), out.size(), true, &invalid);
  return !invalid;
}

inline bool ToUtf8(const std::u16string& text, std::string& out) { return ToUtf8(text.data(), text.size(), out); }

// False on a malformed, overlong or surrogate sequence.
inline bool ToUtf16(const char* text, size_t length, std::u16string& out) {
  bool invalid = false;
  out.resize(Utf8ToUtf16(text, length, nullptr, 0, true, &invalid));
  if (invalid) return false;
  Utf8ToUtf16(text, length, out.data(), out.size(), true, &invalid);
  return !invalid;
}

inline bool ToUtf16(const std::string& text, std::u16string& out) { return ToUtf16(text.data(), text.size(), out); }

}  // namespace qvp::utf
