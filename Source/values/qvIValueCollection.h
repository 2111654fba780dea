// Typed collections of values by 64-bit key (or by position).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "qvObject.h"
#include "qvValue.h"

namespace qv {

// {D952F923-847F-48DB-B32A-DDAB0C92132E}
inline constexpr GUID IID_IValueCollection = {
    0xD952F923, 0x847F, 0x48DB, {0xB3, 0x2A, 0xDD, 0xAB, 0x0C, 0x92, 0x13, 0x2E}};
// {9958D891-C319-4C6C-BEB9-F9BFB37EA493}; also the key/value collection's object id.
inline constexpr GUID IID_IKeyValueCollection = {
    0x9958D891, 0xC319, 0x4C6C, {0xBE, 0xB9, 0xF9, 0xBF, 0xB3, 0x7E, 0xA4, 0x93}};

// Every operation after Release holds the collection's lock for its whole duration. Getters fail
// for an absent key or a kind that does not convert; setters replace the key's value and kind.
class IValueCollection : public IObject {
 public:
  virtual uint64_t GetCount() = 0;
  virtual bool Exists(uint64_t key) = 0;
  // Zero matters to callers: CopyFrom of both the index and the key/value collection stops at an
  // entry whose size is 0 and empties the target.
  virtual uint64_t GetSize(uint64_t key) = 0;
  virtual ValueType GetType(uint64_t key) = 0;
  // What happens to the other entries depends on the collection. Keys of a key/value collection
  // stay as they are, but in an index collection later positions move down: after Remove(1) the
  // value that was at 2 is found at 1.
  virtual bool Remove(uint64_t key) = 0;
  virtual bool RemoveAll() = 0;
  virtual bool GetAutoConvert() = 0;
  virtual bool SetAutoConvert(bool autoConvert) = 0;
  virtual bool GetDeepCopy() = 0;
  virtual bool SetDeepCopy(bool deepCopy) = 0;

  // windows.h defines GetObject as a macro unless GDI is left out, so it has to come ahead of
  // every declaration, override and call of this method; otherwise the names would differ.
  virtual bool GetObject(uint64_t key, IObject** out) = 0;
  virtual bool GetVariant(uint64_t key, VARIANT* out) = 0;
  virtual bool GetBinary(uint64_t key, void* buffer, size_t capacity, size_t* outSize) = 0;
  virtual bool GetBinary(uint64_t key, void* buffer, size_t capacity) = 0;
  // The capacity is in bytes, not characters: a buffer of 16 WCHARs of 2 bytes each is passed as
  // 32.
  virtual bool GetStringW(uint64_t key, WCHAR* buffer, size_t capacityBytes, size_t* outBytes) = 0;
  virtual bool GetStringW(uint64_t key, WCHAR* buffer, size_t capacityBytes) = 0;
  virtual bool GetStringA(uint64_t key, char* buffer, size_t capacityBytes, size_t* outBytes) = 0;
  virtual bool GetStringA(uint64_t key, char* buffer, size_t capacityBytes) = 0;
  virtual bool GetValue16(uint64_t key, Block16* out) = 0;
  virtual bool GetGuid(uint64_t key, GUID* out) = 0;
  virtual bool GetDouble(uint64_t key, double* out) = 0;
  virtual bool GetUInt64(uint64_t key, uint64_t* out) = 0;
  virtual bool GetInt64(uint64_t key, int64_t* out) = 0;
  virtual bool GetDWORD(uint64_t key, uint32_t* out) = 0;
  virtual bool GetLong(uint64_t key, int32_t* out) = 0;
  virtual bool GetWORD(uint64_t key, uint16_t* out) = 0;
  virtual bool GetShort(uint64_t key, int16_t* out) = 0;
  virtual bool GetBYTE(uint64_t key, uint8_t* out) = 0;
  virtual bool GetChar(uint64_t key, int8_t* out) = 0;
  virtual bool GetBool(uint64_t key, bool* out) = 0;

  // A key/value collection adds an absent key, while an index collection refuses a position at or
  // beyond its count.
  virtual bool SetObject(uint64_t key, IObject* object) = 0;
  virtual bool SetVariant(uint64_t key, const VARIANT* value) = 0;
  virtual bool SetBinary(uint64_t key, const void* data, size_t size) = 0;
  virtual bool SetStringW(uint64_t key, const WCHAR* text) = 0;
  virtual bool SetStringA(uint64_t key, const char* text) = 0;
  virtual bool SetValue16(uint64_t key, const Block16* value) = 0;
  virtual bool SetGuid(uint64_t key, const GUID* value) = 0;
  virtual bool SetDouble(uint64_t key, double value) = 0;
  virtual bool SetUInt64(uint64_t key, uint64_t value) = 0;
  virtual bool SetInt64(uint64_t key, int64_t value) = 0;
  virtual bool SetDWORD(uint64_t key, uint32_t value) = 0;
  virtual bool SetLong(uint64_t key, int32_t value) = 0;
  virtual bool SetWORD(uint64_t key, uint16_t value) = 0;
  virtual bool SetShort(uint64_t key, int16_t value) = 0;
  virtual bool SetBYTE(uint64_t key, uint8_t value) = 0;
  virtual bool SetChar(uint64_t key, int8_t value) = 0;
  virtual bool SetBool(uint64_t key, bool value) = 0;

 protected:
  // Protected and not virtual, so outside code cannot delete through the interface; callers give
  // up their reference with Release.
  ~IValueCollection() = default;
};

// Visiting every entry takes GetCount, GetKeyAt for each index and a getter for the key found.
// Each call locks on its own, so entries added or removed by another thread in between shift the
// indexes.
class IKeyValueCollection : public IValueCollection {
 public:
  // The key at `index` in ascending key order.
  virtual bool GetKeyAt(uint64_t index, uint64_t* outKey) = 0;

 protected:
  ~IKeyValueCollection() = default;
};

}  // namespace qv
