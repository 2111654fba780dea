// Builds module files by hand for tests and fuzzing: a minimal ELF image whose only content is a
// resource note, and version blocks laid out as Windows lays them out.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qvtest {

class CBlockWriter {
 public:
  void Put8(uint8_t v) { m_bytes.push_back(v); }
  void Put16(uint16_t v) {
    m_bytes.push_back(static_cast<uint8_t>(v));
    m_bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  void Put32(uint32_t v) {
    Put16(static_cast<uint16_t>(v));
    Put16(static_cast<uint16_t>(v >> 16));
  }
  void Put64(uint64_t v) {
    Put32(static_cast<uint32_t>(v));
    Put32(static_cast<uint32_t>(v >> 32));
  }
  void Pad4() {
    while (m_bytes.size() % 4) m_bytes.push_back(0);
  }
  // Opens a node {length, value length, type, key, value}; Close fixes its length.
  size_t Open(const std::basic_string<WCHAR>& key, uint16_t type, uint16_t valueLength,
              const std::vector<uint8_t>& value = {}) {
    Pad4();
    size_t start = m_bytes.size();
    Put16(0);
    Put16(valueLength);
    Put16(type);
    for (WCHAR c : key) Put16(c);
    Put16(0);
    Pad4();
    m_bytes.insert(m_bytes.end(), value.begin(), value.end());
    return start;
  }
  void Close(size_t start) {
    uint16_t length = static_cast<uint16_t>(m_bytes.size() - start);
    memcpy(&m_bytes[start], &length, 2);
  }
  void String(const std::basic_string<WCHAR>& key, const std::basic_string<WCHAR>& text) {
    std::vector<uint8_t> value;
    for (WCHAR c : text + TEXT('\0')) {
      value.push_back(static_cast<uint8_t>(c));
      value.push_back(static_cast<uint8_t>(c >> 8));
    }
    Close(Open(key, 1, static_cast<uint16_t>(text.size() + 1), value));
  }
  const std::vector<uint8_t>& Bytes() const { return m_bytes; }

 private:
  std::vector<uint8_t> m_bytes;
};

// An ELF64 little-endian image (header, one PT_NOTE program header, the note) whose only
// content is `table` as the resource note, written field by field as the format lays it out.
inline std::vector<uint8_t> ImageWithResourceTable(const uint8_t* table, size_t size) {
  const uint32_t headerSize = 64, phdrSize = 56, noteAt = headerSize + phdrSize;
  const uint64_t noteSize = 12 + 8 + ((size + 3) & ~size_t(3));
  CBlockWriter w;
  for (uint8_t b : {uint8_t(0x7F), uint8_t('E'), uint8_t('L'), uint8_t('F'), uint8_t(2) /* 64-bit */,
                    uint8_t(1) /* little-endian */, uint8_t(1) /* version */})
    w.Put8(b);
  while (w.Bytes().size() < 16) w.Put8(0);
  w.Put16(3);   // shared object
  w.Put16(62);  // x86-64
  w.Put32(1);
  w.Put64(0);           // entry
  w.Put64(headerSize);  // program headers
  w.Put64(0);           // section headers
  w.Put32(0);
  w.Put16(headerSize);
  w.Put16(phdrSize);
  w.Put16(1);
  w.Put16(64);
  w.Put16(0);
  w.Put16(0);
  w.Put32(4);  // PT_NOTE
  w.Put32(4);  // readable
  w.Put64(noteAt);
  w.Put64(0);
  w.Put64(0);
  w.Put64(noteSize);
  w.Put64(0);
  w.Put64(4);  // alignment
  w.Put32(7);  // name size, "QVRSRC" and its NUL
  w.Put32(static_cast<uint32_t>(size));
  w.Put32(1);
  for (char c : std::string("QVRSRC")) w.Put8(static_cast<uint8_t>(c));
  w.Put8(0);
  w.Pad4();
  std::vector<uint8_t> image = w.Bytes();
  image.insert(image.end(), table, table + size);
  while (image.size() % 4) image.push_back(0);
  return image;
}

// A resource table holding one RT_VERSION resource.
inline std::vector<uint8_t> VersionTable(const std::vector<uint8_t>& block) {
  CBlockWriter table;
  const uint32_t dataAt = 16 + 24;
  for (uint32_t v : {0x54525651u, 1u, 1u, static_cast<uint32_t>(dataAt + ((block.size() + 3) & ~size_t(3)))})
    table.Put32(v);
  for (uint32_t v : {16u, 1u}) table.Put32(v);
  table.Put16(0x409);
  table.Put16(0);
  for (uint32_t v : {dataAt, static_cast<uint32_t>(block.size()), 0u}) table.Put32(v);
  std::vector<uint8_t> bytes = table.Bytes();
  bytes.insert(bytes.end(), block.begin(), block.end());
  while (bytes.size() % 4) bytes.push_back(0);
  return bytes;
}

}  // namespace qvtest
