// UTF-8 <-> UTF-16 conversion, the one converter of the library (both builds).
#include <qvplatform/unicode.h>

#include <cstddef>
#include <cstring>

namespace {

constexpr WCHAR kReplacement = 0xFFFD;

// Writes units while there is room and counts all of them; kRoomy when the caller made sure that
// the worst case fits.
template <typename T, bool kRoomy>
struct Output {
  T* dst;
  size_t capacity;
  size_t count = 0;
  void Put(unsigned c) {
    if (kRoomy || count < capacity) dst[count] = static_cast<T>(c);
    ++count;
  }
  // An ASCII run keeps its values in either width.
  template <typename S>
  void PutAscii(const S* src, size_t n) {
    if (kRoomy || count < capacity) {
      size_t fit = kRoomy || capacity - count >= n ? n : capacity - count;
      T* __restrict to = dst + count;  // restrict: lets the widening copy vectorise
      const S* __restrict from = src;
      for (size_t k = 0; k < fit; ++k) to[k] = static_cast<T>(from[k]);
    }
    count += n;
  }
};

inline bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Units of an ASCII run starting at src, a 64-bit block at a time where possible.
template <typename T>
inline size_t AsciiRun(const T* src, size_t count) {
  constexpr size_t kPerBlock = 8 / sizeof(T);
  constexpr uint64_t kHighBits = sizeof(T) == 1 ? 0x8080808080808080ull : 0xFF80FF80FF80FF80ull;
  size_t i = 0;
  while (i + kPerBlock <= count) {
    uint64_t block;
    memcpy(&block, src + i, 8);
    if (block & kHighBits) break;
    i += kPerBlock;
  }
  while (i < count && src[i] < 0x80) ++i;
  return i;
}

template <bool kRoomy>
size_t Utf8ToUtf16Into(const char* text, size_t count, WCHAR* dst, size_t capacity, bool strict, bool* invalid) {
  const auto* src = reinterpret_cast<const unsigned char*>(text);
  Output<WCHAR, kRoomy> out{dst, capacity};
  bool bad = false;
  size_t i = 0;
  while (i < count) {
    unsigned char b = src[i];
    if (b < 0x80) {
      size_t run = AsciiRun(src + i, count - i);
      out.PutAscii(src + i, run);
      i += run;
      continue;
    }
    // Well-formed sequences first; anything else takes the careful path below.
    if (b >= 0xC2 && b <= 0xDF && i + 1 < count && IsContinuation(src[i + 1])) {
      out.Put(((b & 0x1Fu) << 6) | (src[i + 1] & 0x3Fu));
      i += 2;
      continue;
    }
    if (b >= 0xE1 && b <= 0xEC && i + 2 < count && IsContinuation(src[i + 1]) && IsContinuation(src[i + 2])) {
      out.Put(((b & 0x0Fu) << 12) | ((src[i + 1] & 0x3Fu) << 6) | (src[i + 2] & 0x3Fu));
      i += 3;
      continue;
    }
    // Sequence length and the allowed range of the second byte (excludes overlongs, surrogates, > U+10FFFF).
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    uint32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      need = 0;  // a stray continuation byte or a byte that never starts a sequence
      cp = 0;
    }
    size_t used = 1;
    bool ok = need != 0;
    for (size_t k = 0; ok && k < need; ++k) {
      if (i + used >= count) {
        ok = false;
        break;
      }
      unsigned char c = src[i + used];
      if (k == 0 ? (c < lo || c > hi) : !IsContinuation(c)) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
      ++used;
    }
    i += used;  // on failure: the maximal valid prefix is replaced once, the failing byte is read again
    if (!ok) {
      bad = true;
      if (strict) break;
      out.Put(kReplacement);
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      out.Put(0xD800 + (cp >> 10));
      out.Put(0xDC00 + (cp & 0x3FF));
    } else {
      out.Put(cp);
    }
  }
  if (invalid != nullptr) *invalid = bad;
  return out.count;
}

template <bool kRoomy>
size_t Utf16ToUtf8Into(const WCHAR* src, size_t count, char* dst, size_t capacity, bool strict, bool* invalid) {
  Output<char, kRoomy> out{dst, capacity};
  bool bad = false;
  size_t i = 0;
  while (i < count) {
    if (src[i] < 0x80) {
      size_t run = AsciiRun(src + i, count - i);
      out.PutAscii(src + i, run);
      i += run;
      continue;
    }
    uint32_t c = src[i++];
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c <= 0xDBFF && i < count && src[i] >= 0xDC00 && src[i] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (src[i] - 0xDC00);
        ++i;
      } else {
        bad = true;
        if (strict) break;
        c = kReplacement;
      }
    }
    if (c < 0x800) {
      out.Put(0xC0 | (c >> 6));
      out.Put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out.Put(0xE0 | (c >> 12));
      out.Put(0x80 | ((c >> 6) & 0x3F));
      out.Put(0x80 | (c & 0x3F));
    } else {
      out.Put(0xF0 | (c >> 18));
      out.Put(0x80 | ((c >> 12) & 0x3F));
      out.Put(0x80 | ((c >> 6) & 0x3F));
      out.Put(0x80 | (c & 0x3F));
    }
  }
  if (invalid != nullptr) *invalid = bad;
  return out.count;
}

}  // namespace

namespace qvp {

// UTF-8 never needs more UTF-16 units than bytes, UTF-16 never more than 3 bytes per unit.
size_t Utf8ToUtf16(const char* text, size_t count, WCHAR* dst, size_t capacity, bool strict, bool* invalid) {
  if (dst != nullptr && capacity >= count) return Utf8ToUtf16Into<true>(text, count, dst, capacity, strict, invalid);
  return Utf8ToUtf16Into<false>(text, count, dst, capacity, strict, invalid);
}

size_t Utf16ToUtf8(const WCHAR* src, size_t count, char* dst, size_t capacity, bool strict, bool* invalid) {
  if (dst != nullptr && capacity / 3 >= count) return Utf16ToUtf8Into<true>(src, count, dst, capacity, strict, invalid);
  return Utf16ToUtf8Into<false>(src, count, dst, capacity, strict, invalid);
}

}  // namespace qvp
