// Interface and object ids written as registry text, and the trace text of an id.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace framework {

namespace detail {
consteval unsigned HexDigit(char c) {
  return (c >= '0' && c <= '9')   ? unsigned(c - '0')
         : (c >= 'a' && c <= 'f') ? unsigned(c - 'a' + 10)
         : (c >= 'A' && c <= 'F') ? unsigned(c - 'A' + 10)
                                  : throw "not a hex digit";
}
consteval unsigned long long Hex(const char* text, int first, int count) {
  unsigned long long value = 0;
  for (int i = 0; i < count; ++i) value = value * 16 + HexDigit(text[first + i]);
  return value;
}
}  // namespace detail

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (no braces), checked at compile time.
consteval GUID MakeGuid(const char (&text)[37]) {
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') throw "malformed id";
  GUID id{};
  id.Data1 = static_cast<uint32_t>(detail::Hex(text, 0, 8));
  id.Data2 = static_cast<uint16_t>(detail::Hex(text, 9, 4));
  id.Data3 = static_cast<uint16_t>(detail::Hex(text, 14, 4));
  id.Data4[0] = static_cast<uint8_t>(detail::Hex(text, 19, 2));
  id.Data4[1] = static_cast<uint8_t>(detail::Hex(text, 21, 2));
  for (int i = 0; i < 6; ++i) id.Data4[2 + i] = static_cast<uint8_t>(detail::Hex(text, 24 + 2 * i, 2));
  return id;
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower case, for traces.
class CGuidText {
 public:
  explicit CGuidText(const GUID& id);
  const WCHAR* Get() const { return m_text; }
  operator const WCHAR*() const { return m_text; }  // NOLINT: reads as its text in trace arguments

 private:
  WCHAR m_text[39];
};

// Orders ids by their 16 bytes as stored.
// Inline, as two big-endian words: every map of the framework compares with it on its hot paths.
struct GuidBytesLess {
  bool operator()(const GUID& a, const GUID& b) const {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, &a, 8);
    std::memcpy(&b0, &b, 8);
    if (a0 != b0) return __builtin_bswap64(a0) < __builtin_bswap64(b0);
    std::memcpy(&a1, reinterpret_cast<const char*>(&a) + 8, 8);
    std::memcpy(&b1, reinterpret_cast<const char*>(&b) + 8, 8);
    return __builtin_bswap64(a1) < __builtin_bswap64(b1);
  }
};

}  // namespace framework
