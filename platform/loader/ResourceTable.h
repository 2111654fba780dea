// Layout of a module's resource table, shared by the build-time writer and the loader's reader.
// All numbers are little-endian; offsets count from the table's first byte.
//   header  {u32 magic, u32 version, u32 entry count, u32 table size}
//   entries {u32 type, u32 name, u16 language, u16 flags, u32 data offset, u32 data size, u32 0}
//   strings {u16 length, length UTF-16 units, u16 0} at even offsets, named by a type or name
//   data    each block at an offset that is a multiple of 4
// The table travels in an ELF note (owner "QVRSRC", type 1) in its own PT_NOTE segment.
#pragma once

#include <cstdint>

namespace qvp::rsrc {

constexpr uint32_t TABLE_MAGIC = 0x54525651;  // "QVRT"
constexpr uint32_t TABLE_VERSION = 1;
constexpr uint32_t HEADER_SIZE = 16;
constexpr uint32_t ENTRY_SIZE = 24;
constexpr uint16_t FLAG_TYPE_IS_STRING = 1;
constexpr uint16_t FLAG_NAME_IS_STRING = 2;

struct Header {
  uint32_t magic;
  uint32_t version;
  uint32_t count;
  uint32_t size;
};

struct Entry {
  uint32_t type;
  uint32_t name;
  uint16_t language;
  uint16_t flags;
  uint32_t dataOffset;
  uint32_t dataSize;
  uint32_t reserved;
};

static_assert(sizeof(Header) == HEADER_SIZE && sizeof(Entry) == ENTRY_SIZE);

}  // namespace qvp::rsrc
