// Runs of plain string text: bytes that neither end nor escape a JSON string, are no control
// character and belong to no multi-byte sequence. The reader's scan and the writer pass over them
// many bytes at a time.
#pragma once

#include <cstdint>
#include <cstring>

namespace jsontext {

// Eight plain bytes.
inline bool IsPlainWord(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr uint64_t ONES = 0x0101010101010101ull;
  constexpr uint64_t HIGHS = 0x8080808080808080ull;
  const uint64_t quote = w ^ (ONES * '"');
  const uint64_t backslash = w ^ (ONES * '\\');
  const uint64_t special = ((w - ONES * 0x20) & ~w) | ((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash) | w;
  return (special & HIGHS) == 0;
}

// The same for 32 bytes, as two vectors of 16 that the compiler keeps in vector registers. As
// signed bytes, those of multi-byte sequences are negative, below 0x20 as the control characters.
using CBlock = signed char __attribute__((vector_size(16)));
inline bool IsPlainBlock(const unsigned char* p) {
  CBlock v[2];
  std::memcpy(v, p, sizeof v);
  const CBlock special =
      (v[0] < 0x20) | (v[0] == '"') | (v[0] == '\\') | (v[1] < 0x20) | (v[1] == '"') | (v[1] == '\\');
  uint64_t halves[2];
  std::memcpy(halves, &special, sizeof halves);
  return (halves[0] | halves[1]) == 0;
}

inline bool IsPlainByte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The first byte at or after `p` that is not plain, or `end`. A text that goes on past its first
// word is taken by blocks; a short one costs no block.
inline const unsigned char* SkipPlain(const unsigned char* p, const unsigned char* const end) {
  while (end - p >= 8 && IsPlainWord(p)) {
    p += 8;
    while (end - p >= 32 && IsPlainBlock(p)) p += 32;
  }
  while (p != end && IsPlainByte(*p)) ++p;
  return p;
}

}  // namespace jsontext
