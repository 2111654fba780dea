/*
 * Computes the CRC-32 one byte at a time from a table built at compile time, over memory or, piece
 * by piece, over a region of an open file.
 */
#include "qvCrc32.h"

#include "qvFile.h"
#include "qvTrace.h"

#include <array>

namespace qv {

namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // One round for each bit of the index, lowest first; index 1 ends as 0x77073096.
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();
constexpr uint32_t kRegionStart = 32;
constexpr uint32_t kRegionPiece = 8192;

}  // namespace

uint32_t Crc32Update(uint32_t crc, const void* data, uint32_t length) {
  if (data == nullptr || length == 0) return crc;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // This complement undoes the one at the end of the call before, which is what lets a CRC
  // continue over pieces.
  uint32_t c = ~crc;
  for (uint32_t i = 0; i < length; ++i) c = kTable[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint32_t Crc32(const void* data, uint32_t length) { return Crc32Update(0, data, length); }

bool Crc32OfFileRegion(CFile& file, uint32_t length, uint32_t* out) {
  *out = 0;
  if (!file.Seek(kRegionStart)) {
    QV_TRACE_ERROR(1, TEXT("cannot seek to the region to check: %u"), file.GetLastError());
    return false;
  }
  uint8_t piece[kRegionPiece];
  uint32_t crc = 0;
  for (uint32_t done = 0; done < length;) {
    // A length of 10000 is read as 8192 and then 1808 bytes. A failed read leaves the result at 0.
    uint32_t count = length - done < kRegionPiece ? length - done : kRegionPiece;
    if (!file.Read(piece, count)) {
      QV_TRACE_ERROR(2, TEXT("cannot read the region to check: %u"), file.GetLastError());
      return false;
    }
    crc = Crc32Update(crc, piece, count);
    done += count;
  }
  *out = crc;
  return true;
}

}  // namespace qv
