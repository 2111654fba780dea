// UTF-8 to UTF-16, shared by the loader and the build-time resource writer.
#pragma once

#include <cstdint>
#include <string>

namespace qvp::loader {

// Malformed sequences become U+FFFD.
inline std::u16string Utf8ToUtf16(const std::string& text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the count of bytes that follow and its own low bits: 0xE2 0x82 0xAC has
    // extra 2, keeps 2 from the lead byte and builds 0x20AC.
    size_t extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : 0;
    uint32_t cp = extra == 0 ? (b < 0x80 ? b : 0xFFFD) : (b & (0x3Fu >> extra));
    bool ok = i + extra < text.size();
    for (size_t k = 1; ok && k <= extra; ++k) {
      unsigned char n = static_cast<unsigned char>(text[i + k]);
      ok = (n & 0xC0) == 0x80;
      cp = (cp << 6) | (n & 0x3F);
    }
    if (!ok) {
      // Only the lead byte is consumed, so decoding resumes at the byte after it.
      cp = 0xFFFD;
      extra = 0;
    }
    i += extra + 1;
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      // U+1F600 becomes 0xF600, which splits into 0xD83D and 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp > 0x10FFFF ? 0xFFFD : cp);
    }
  }
  return out;
}

}  // namespace qvp::loader
