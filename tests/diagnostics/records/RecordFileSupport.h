// A temporary folder for record files, and a reader that takes a record file apart byte by byte,
// independently of the store, to check its exact layout.
#pragma once

#include "SysAccessTestSupport.h"
#include "qvDataStore.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>
#include "qvWString.h"

struct RawBlock {
  qv::DataStoreBlockHeader header;
  std::string data;  // the used bytes
};

class CRecordFileFixture : public CTempFolder {
 protected:
  qv::WString PathOf(const std::string& name) const { return Wide(m_folder + "/" + name); }
  std::string Bytes(const std::string& name) const {
    std::ifstream in(m_folder + "/" + name, std::ios::binary | std::ios::ate);
    std::string bytes(in ? static_cast<size_t>(in.tellg()) : 0, '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }
  void SetBytes(const std::string& name, const std::string& bytes) const {
    std::ofstream(m_folder + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
  }
  static qv::DataStoreFileHeader FileHeader(const std::string& bytes) {
    qv::DataStoreFileHeader header{};
    std::memcpy(&header, bytes.data(), sizeof(header));
    return header;
  }
  static qv::DataStoreBlockHeader BlockAt(const std::string& bytes, size_t offset) {
    qv::DataStoreBlockHeader header{};
    std::memcpy(&header, bytes.data() + offset, sizeof(header));
    return header;
  }
  static uint32_t HeaderCrc(qv::DataStoreBlockHeader header) {
    header.headerCrc = 0;
    return qv::Crc32(&header, sizeof(header));
  }
  static uint32_t HeaderCrc(qv::DataStoreFileHeader header) {
    header.headerCrc = 0;
    return qv::Crc32(&header, sizeof(header));
  }
  // Replaces a header in the bytes, with its CRC made right again unless told otherwise.
  template <typename Header>
  static void Put(std::string& bytes, size_t offset, Header header, bool fixCrc = true) {
    if (fixCrc) header.headerCrc = HeaderCrc(header);
    std::memcpy(bytes.data() + offset, &header, sizeof(header));
  }
  // Every block from the first to the end of the file, checking that they lie back to back, that
  // each names the one before it and that every header checksum holds.
  static std::vector<RawBlock> Walk(const std::string& bytes, uint32_t reserved = 40) {
    std::vector<RawBlock> blocks;
    size_t offset = 32 + reserved, previous = 0;
    while (offset < bytes.size()) {
      if (offset + 40 > bytes.size()) {
        ADD_FAILURE() << "a block header past the end at " << offset;
        return blocks;
      }
      RawBlock block{BlockAt(bytes, offset), {}};
      const qv::DataStoreBlockHeader& h = block.header;
      const char* fault = h.magic != qv::CDataStore::kBlockMagic    ? "magic"
                          : h.ownOffset != offset                   ? "own offset"
                          : h.previousOffset != previous            ? "previous offset"
                          : h.headerCrc != HeaderCrc(h)             ? "header checksum"
                          : h.used > h.capacity                     ? "used above capacity"
                          : offset + 40 + h.capacity > bytes.size() ? "capacity past the end"
                                                                    : nullptr;
      if (fault) {
        ADD_FAILURE() << fault << " of the block at " << offset;
        return blocks;
      }
      block.data = bytes.substr(offset + 40, h.used);
      blocks.push_back(block);
      previous = offset;
      offset += 40 + h.capacity;
    }
    EXPECT_EQ(offset, bytes.size());
    return blocks;
  }
  static constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
};
