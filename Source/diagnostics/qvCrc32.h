// The CRC-32 of IEEE 802.3 (reflected, polynomial 0xEDB88320, initial value and final complement
// 0xFFFFFFFF): the checksum of record-file headers and records, report buckets and stack hashes.
#pragma once

#include <windows.h>

#include <cstdint>

namespace qv {

class CFile;

// 0 for no bytes.
uint32_t Crc32(const void* data, uint32_t length);
// Continues a CRC over more bytes: Crc32Update(Crc32(a), b) equals the CRC of a followed by b.
uint32_t Crc32Update(uint32_t crc, const void* data, uint32_t length);
// The CRC of `length` bytes of the file from offset 32 (a record file's reserved area).
bool Crc32OfFileRegion(CFile& file, uint32_t length, uint32_t* out);

}  // namespace qv
