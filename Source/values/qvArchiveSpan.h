// Items written and read straight in an archive's memory (CArchive::PeekInPlace and
// ReserveInPlace), without a call per item. They are the same bytes CArchive::Write gives: one
// type byte, the little-endian u32 length of a variable-size item, the data.
#pragma once

#include <atlstr.h>

#include <cstdint>
#include <cstring>

#include "qvArchive.h"

namespace qv {

inline constexpr uint32_t ARCHIVE_ITEM_HEADER = 5;  // type byte and u32 length of a variable-size item

// Writes one fixed-size item at `at`; the end of what it wrote.
inline uint8_t* PutFixedItem(uint8_t* at, ArchiveItemType type, const void* data, uint32_t size) {
  at[0] = static_cast<uint8_t>(type);
  std::memcpy(at + 1, data, size);
  return at + 1 + size;
}

template <class T>
inline uint8_t* PutFixedItem(uint8_t* at, ArchiveItemType type, const T& value) {
  return PutFixedItem(at, type, &value, sizeof(T));
}

// The header of a variable-size item of `size` bytes; its data goes after it.
inline uint8_t* PutItemHeader(uint8_t* at, ArchiveItemType type, uint32_t size) {
  at[0] = static_cast<uint8_t>(type);
  std::memcpy(at + 1, &size, sizeof(size));
  return at + ARCHIVE_ITEM_HEADER;
}

// A cursor over bytes that an archive gives in place. Each read checks the item's type and that
// all of it lies in the span; a failed read moves nothing, and whoever reads then falls back to
// the archive's own reads at the first byte not consumed, which trace what is wrong.
class CArchiveSpanReader {
 public:
  CArchiveSpanReader(const uint8_t* bytes, uint64_t size) : m_at(bytes), m_end(bytes + size) {}

  const uint8_t* Position() const { return m_at; }
  void Rewind(const uint8_t* position) { m_at = position; }

  template <class T>
  bool ReadFixed(ArchiveItemType type, T* out) {
    if (static_cast<uint64_t>(m_end - m_at) < 1 + sizeof(T) || m_at[0] != static_cast<uint8_t>(type)) return false;
    std::memcpy(out, m_at + 1, sizeof(T));
    m_at += 1 + sizeof(T);
    return true;
  }
  bool ReadFixed(ArchiveItemType type, void* out, uint32_t size) {
    if (static_cast<uint64_t>(m_end - m_at) < 1 + uint64_t(size) || m_at[0] != static_cast<uint8_t>(type)) return false;
    std::memcpy(out, m_at + 1, size);
    m_at += 1 + size;
    return true;
  }
  // A variable-size item: its data in place and its length.
  bool ReadVariable(ArchiveItemType type, const uint8_t** data, uint32_t* length) {
    uint64_t left = static_cast<uint64_t>(m_end - m_at);
    if (left < ARCHIVE_ITEM_HEADER || m_at[0] != static_cast<uint8_t>(type)) return false;
    uint32_t size = 0;
    std::memcpy(&size, m_at + 1, sizeof(size));
    if (left - ARCHIVE_ITEM_HEADER < size) return false;
    *data = m_at + ARCHIVE_ITEM_HEADER;
    *length = size;
    m_at += ARCHIVE_ITEM_HEADER + uint64_t(size);
    return true;
  }
  // The type byte of the next item, without consuming it; 0 at the end.
  uint8_t PeekType() const { return m_at != m_end ? m_at[0] : 0; }

 private:
  const uint8_t* m_at;
  const uint8_t* m_end;
};

// A string item's data in place into a string, as the archive's string reads give it: the units
// before the first NUL. False (nothing changed) for a length that is no whole number of units,
// which the archive's read refuses with its trace.
bool AssignStringItem(CStringA& out, const uint8_t* data, uint32_t length);
bool AssignStringItem(CStringW& out, const uint8_t* data, uint32_t length);

}  // namespace qv
