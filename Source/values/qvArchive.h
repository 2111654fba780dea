// The typed binary item format in which every value object saves itself, and the archive that
// writes and reads those items over the raw transfer of a concrete archive.
//
// An item is one type byte, a little-endian u32 data length for the variable-size types
// (StringA, StringW, Binary, Variant), then the data. An archive is only the concatenation of its
// items.
#pragma once

#include <atlstr.h>
#include <windows.h>

#include <cstdint>

#include "qvDataStream.h"
#include "qvMemory.h"

namespace qv {

enum class ArchiveMode : uint32_t {
  Read = 1,
  Write = 2,
};

enum class ArchiveItemType : uint8_t {
  Byte = 1,
  Word = 2,
  DWord = 3,
  UInt64 = 4,
  Double = 5,
  Long = 6,
  StringA = 7,  // the characters and one NUL; the length counts the NUL
  StringW = 8,  // UTF-16 units and one NUL unit; the length is in bytes
  Binary = 9,   // raw bytes; also the carrier of nested objects
  Bool = 10,
  Variant = 11,
  Char = 12,
  Short = 13,
  Int64 = 14,
  Guid = 15,
  Value16 = 16,
};

// Archives are plain objects on the caller's stack, used by one thread for one save or load.
// Every failed item operation returns false, is traced, and leaves the archive at the start of
// the item it failed on.
class CArchive {
 public:
  explicit CArchive(ArchiveMode mode) : m_mode(mode) {}
  virtual ~CArchive() = default;
  CArchive(const CArchive&) = delete;
  CArchive& operator=(const CArchive&) = delete;

  // A window stream of `length` bytes at the position; the position moves past it.
  virtual bool CreateStream(uint32_t length, bool writable, IDataStream** out);
  virtual bool ReadBytes(void* buffer, uint32_t count) = 0;
  virtual bool WriteBytes(const void* data, uint32_t count) = 0;
  virtual bool GetPosition(uint64_t* out) = 0;
  virtual bool SetPosition(uint64_t position) = 0;
  // Whether at least `count` bytes lie after the position. Every length read from the archive is
  // checked with it before anything of that size is allocated.
  virtual bool HasRemaining(uint64_t count);
  // In-place transfers, for archives over memory: room for `count` bytes at the position to write
  // into, or the next `count` bytes to read; the position moves past them. Null (the default, and
  // when the bytes are not there) sends the item through WriteBytes or ReadBytes instead.
  virtual uint8_t* Reserve(uint32_t count);
  virtual const uint8_t* Take(uint32_t count);
  // All the bytes after the position, in place and without moving it (at most 0xFFFFFFFF of
  // them); null (the default) when the archive cannot give them.
  virtual const uint8_t* PeekInPlace(uint64_t* available);

  // Reserve and Take for whole items that the caller writes or has read in place (see
  // qvArchiveSpan.h); the bytes count as items transferred.
  uint8_t* ReserveInPlace(uint32_t count) {
    uint8_t* place = m_mode == ArchiveMode::Write ? Reserve(count) : nullptr;
    if (place != nullptr) m_byteCount += count;
    return place;
  }
  bool SkipInPlace(uint32_t count) {
    if (count == 0) return true;
    if (m_mode != ArchiveMode::Read || Take(count) == nullptr) return false;
    m_byteCount += count;
    return true;
  }

  uint64_t GetByteCount() const { return m_byteCount; }
  ArchiveMode GetMode() const { return m_mode; }

  bool Write(ArchiveItemType type, const void* data, uint32_t size);
  // Reads one item of exactly `type`. *length is 0 first and the item's data length as soon as it
  // is known, so that a too small buffer tells the size needed.
  bool Read(ArchiveItemType type, void* buffer, uint32_t capacity, uint32_t* length);
  bool Read(ArchiveItemType type, void* buffer, uint32_t capacity);
  // The next item's type and data length, without consuming it; read mode only.
  bool PeekItem(uint32_t* type, uint32_t* length);
  bool PeekItemSize(uint32_t* length);
  // The header of a Binary item of `length` bytes and a writable window over its data.
  bool BeginItemStream(uint32_t length, IDataStream** out);
  // The header of the next item, which must be Binary, and a read-only window over its data.
  bool OpenItemStream(IDataStream** out);
  // A Binary item whose data `body(IDataStream*)` writes through an open window that grows as it
  // is written (at most 0xFFFFFFFF bytes); its length is written after the data, so that nothing
  // is measured or written twice. The window must not be used once body returns.
  template <class TBody>
  bool WriteItemThrough(TBody&& body) {
    return WriteOpenItem([](void* context, IDataStream* window) { return (*static_cast<TBody*>(context))(window); },
                         &body);
  }
  bool WriteVariant(const VARIANT& value);
  bool ReadVariant(VARIANT* value);

  // The fixed data size of a type; 0 for the variable-size and unknown ones.
  static uint32_t GetItemSize(uint32_t type);
  static bool IsFixedSizeItem(uint32_t type);
  // Whether a VARIANT can be written: the scalar types, BSTR, DECIMAL, and one-dimensional
  // zero-based arrays of bytes or of such VARIANTs. Objects are never written: saved data must
  // not name code to run when it is read back.
  static bool CanPersistVariant(const VARIANT& value);

  bool WriteBYTE(uint8_t v) { return WriteFixed(ArchiveItemType::Byte, v); }
  bool WriteWORD(uint16_t v) { return WriteFixed(ArchiveItemType::Word, v); }
  bool WriteDWORD(uint32_t v) { return WriteFixed(ArchiveItemType::DWord, v); }
  bool WriteUInt64(uint64_t v) { return WriteFixed(ArchiveItemType::UInt64, v); }
  bool WriteDouble(double v) { return WriteFixed(ArchiveItemType::Double, v); }
  bool WriteLong(int32_t v) { return WriteFixed(ArchiveItemType::Long, v); }
  bool WriteBool(uint8_t v) { return WriteFixed(ArchiveItemType::Bool, v); }
  bool WriteChar(int8_t v) { return WriteFixed(ArchiveItemType::Char, v); }
  bool WriteShort(int16_t v) { return WriteFixed(ArchiveItemType::Short, v); }
  bool WriteInt64(int64_t v) { return WriteFixed(ArchiveItemType::Int64, v); }
  bool WriteStringA(const char* text);
  bool WriteStringW(const WCHAR* text);

  bool ReadBYTE(uint8_t* v) { return Read(ArchiveItemType::Byte, v, sizeof(*v)); }
  bool ReadWORD(uint16_t* v) { return Read(ArchiveItemType::Word, v, sizeof(*v)); }
  bool ReadDWORD(uint32_t* v) { return Read(ArchiveItemType::DWord, v, sizeof(*v)); }
  bool ReadUInt64(uint64_t* v) { return Read(ArchiveItemType::UInt64, v, sizeof(*v)); }
  bool ReadDouble(double* v) { return Read(ArchiveItemType::Double, v, sizeof(*v)); }
  bool ReadLong(int32_t* v) { return Read(ArchiveItemType::Long, v, sizeof(*v)); }
  bool ReadBool(uint8_t* v) { return Read(ArchiveItemType::Bool, v, sizeof(*v)); }
  bool ReadChar(int8_t* v) { return Read(ArchiveItemType::Char, v, sizeof(*v)); }
  bool ReadShort(int16_t* v) { return Read(ArchiveItemType::Short, v, sizeof(*v)); }
  bool ReadInt64(int64_t* v) { return Read(ArchiveItemType::Int64, v, sizeof(*v)); }
  bool ReadGuid(GUID* v) { return Read(ArchiveItemType::Guid, v, sizeof(*v)); }
  bool ReadValue16(void* v) { return Read(ArchiveItemType::Value16, v, 16); }
  bool ReadStringA(char* buffer, uint32_t capacity) { return Read(ArchiveItemType::StringA, buffer, capacity); }
  bool ReadStringW(WCHAR* buffer, uint32_t capacityBytes) {
    return Read(ArchiveItemType::StringW, buffer, capacityBytes);
  }
  bool ReadStringA(CStringA& out);
  bool ReadStringW(CStringW& out);
  bool ReadBinary(void* buffer, uint32_t capacity, uint32_t* length) {
    return Read(ArchiveItemType::Binary, buffer, capacity, length);
  }
  bool ReadBinary(void* buffer, uint32_t capacity) { return Read(ArchiveItemType::Binary, buffer, capacity); }
  bool ReadBinary(CMemory& out);

 protected:
  uint64_t m_byteCount = 0;
  ArchiveMode m_mode;

 private:
  template <class T>
  bool WriteFixed(ArchiveItemType type, const T& value) {
    return Write(type, &value, sizeof(T));
  }
  // The next item's data length when it is of `type` and all of it lies in the archive.
  bool PeekReadableItem(ArchiveItemType type, uint32_t* length);
  bool Restore(uint64_t position);
  bool WriteOpenItem(bool (*body)(void*, IDataStream*), void* context);
  // Transfers that count their bytes.
  bool Put(const void* data, uint32_t count, uint64_t& counted);
  bool Get(void* buffer, uint32_t count, uint64_t& counted);
  bool WriteVariantData(const VARIANT& value, uint64_t& counted, uint32_t depth);
  bool ReadVariantData(VARIANT* value, uint64_t& counted, uint32_t depth);
  bool ReadByteArray(VARIANT* value, uint64_t& counted);
  bool ReadVariantArray(VARIANT* value, uint64_t& counted, uint32_t depth);
};

}  // namespace qv
