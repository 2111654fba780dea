// UTF-8 <-> UTF-16 conversions: size queries agree with the writes, and valid text round-trips.
#include <windows.h>

#include <cstring>
#include <string>
#include "qvWString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // MultiByteToWideChar returns 0 for a zero length, which the count check below would trap on.
  // The upper limit keeps the casts of the size to int in range.
  if (size == 0 || size > (1u << 20)) return 0;
  const char* narrow = reinterpret_cast<const char*>(data);
  const int length = static_cast<int>(size);
  const int wideCount = MultiByteToWideChar(CP_UTF8, 0, narrow, length, nullptr, 0);
  if (wideCount <= 0) __builtin_trap();
  qv::WString wide(static_cast<size_t>(wideCount), 0);
  if (MultiByteToWideChar(CP_UTF8, 0, narrow, length, wide.data(), wideCount) != wideCount) __builtin_trap();
  // With flag 0 malformed bytes are replaced and still counted; with MB_ERR_INVALID_CHARS the
  // query returns 0 instead. Only input that passes this stricter query can be expected back byte
  // for byte.
  const bool valid = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, narrow, length, nullptr, 0) != 0;
  const int backCount = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideCount, nullptr, 0, nullptr, nullptr);
  std::string back(static_cast<size_t>(backCount), 0);
  if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideCount, back.data(), backCount, nullptr, nullptr) != backCount)
    __builtin_trap();
  if (valid && back != std::string(narrow, size)) __builtin_trap();
  // The same bytes read as UTF-16 (lone surrogates included) always convert.
  if (size >= 2) {
    // An odd last byte is dropped: 5 bytes give 2 units, and 4 bytes are copied.
    qv::WString copy(size / 2, 0);
    memcpy(copy.data(), data, size / 2 * 2);
    if (WideCharToMultiByte(CP_UTF8, 0, copy.data(), static_cast<int>(copy.size()), nullptr, 0, nullptr, nullptr) <= 0)
      __builtin_trap();
  }
  return 0;
}
