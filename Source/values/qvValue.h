// The tagged value that value collections store under their keys.
#pragma once

#include <atlstr.h>
#include <windows.h>

#include <cstdint>
#include <utility>

#include "qvMemory.h"
#include "qvObject.h"

namespace qv {

class CArchive;
class CArchiveSpanReader;
class CValueCollection;

enum class ValueType : uint8_t {
  Empty = 0,
  Bool = 1,
  Char = 2,
  Byte = 3,
  Short = 4,
  Word = 5,
  Long = 6,
  DWord = 7,
  Int64 = 8,
  UInt64 = 9,
  Double = 10,
  Guid = 11,
  Value16 = 12,  // 16 opaque bytes; the system keeps a SYSTEMTIME here
  StringA = 13,
  StringW = 14,
  Binary = 15,
  Variant = 16,
  Object = 17,
};
inline constexpr uint8_t VALUE_TYPE_COUNT = 18;

inline bool IsValidValueType(ValueType t) { return static_cast<uint8_t>(t) < VALUE_TYPE_COUNT; }

struct Block16 {
  uint8_t bytes[16];
};

// Plain data owned by its collection; nothing here locks.
class CValue {
 public:
  CValue() = default;
  CValue(const CValue& other);
  CValue& operator=(const CValue& other);
  // Takes over kind and payload; the other value is left Empty.
  CValue(CValue&& other) noexcept : m_payload(other.m_payload), m_type(other.m_type) {
    other.m_payload.u64 = 0;
    other.m_type = ValueType::Empty;
  }
  CValue& operator=(CValue&& other) noexcept {
    if (this != &other) {
      Clear();
      Swap(other);
    }
    return *this;
  }
  ~CValue();

  ValueType GetType() const { return m_type; }

  // Releases the payload and makes the value Empty.
  void Clear();
  // Exchanges kind and payload with another value; nothing is copied or allocated.
  void Swap(CValue& other) noexcept {
    std::swap(m_payload, other.m_payload);
    std::swap(m_type, other.m_type);
  }
  // Clear, then the empty payload of `type` (0, zeroed block, empty string, empty memory,
  // VT_EMPTY, null object). On failure the value is Empty.
  bool SetType(ValueType type);
  // Makes the payload that of a value just set to its kind without remaking its string or memory
  // object; false (nothing changed) for the kinds that only SetType remakes. Inline for the
  // scalars, which every typed set of a scalar key empties first.
  bool EmptyPayload() {
    if (m_type >= ValueType::Bool && m_type <= ValueType::Double) {
      m_payload.u64 = 0;
      return true;
    }
    return EmptyOwnedPayload();
  }
  // SetType, except that a value already of `type` keeps its string or memory object (emptied).
  bool ResetType(ValueType type) { return (m_type == type && EmptyPayload()) || SetType(type); }
  // Bytes the value reports: its scalar width, text with terminator, memory size, saved size.
  uint64_t GetSize() const;

  // target := source; with deepCopy the object of an Object value is cloned. On failure the
  // target is Empty.
  static bool Copy(CValue& target, const CValue& source, bool deepCopy);
  // Puts `object` (or, with deepCopy, a clone of it) into `cell`, releasing what the cell held.
  static bool CopyObject(IObject* object, IObject** cell, bool deepCopy);
  // Changes the kind where the conversion table allows it; checkOnly only answers.
  static bool Convert(CValue& value, ValueType target, bool checkOnly);

  // The kind as a Byte item, then the payload as its item; an object as its class id and its own
  // saved form inside a Binary item.
  static bool Save(const CValue& value, CArchive& archive);
  // Objects are re-created through the owning collection. On failure the value keeps the kind
  // it was given and what was read so far.
  static bool Load(CValue& value, CValueCollection& owner, CArchive& archive);
  // Save of one key/value entry (its DWORD key item, then as Save) written in place with one
  // reservation; false, with nothing written, for the kinds that save through objects (Variant,
  // Object but a string object) and when the archive gives no room in place.
  static bool SaveEntryInPlace(const CValue& value, uint32_t key, CArchive& archive);
  // Load from bytes in place, into a value whose string or memory object is kept when it is of
  // the loaded kind already; false, with the span unmoved, when the items are not whole and well
  // formed or of a kind loaded through objects (but a string object, which `owner` makes). The
  // archive's Load then reads them again.
  static bool LoadInPlace(CValue& value, CValueCollection& owner, CArchiveSpanReader& span);

  // The payload; each accessor is valid only while the value is of its kind.
  uint8_t& BoolByte() { return m_payload.b; }
  int8_t& Char() { return m_payload.c; }
  uint8_t& Byte() { return m_payload.by; }
  int16_t& Short() { return m_payload.s; }
  uint16_t& Word() { return m_payload.w; }
  int32_t& Long() { return m_payload.l; }
  uint32_t& DWord() { return m_payload.dw; }
  int64_t& Int64() { return m_payload.i64; }
  uint64_t& UInt64() { return m_payload.u64; }
  double& Double() { return m_payload.d; }
  GUID* Guid() const { return m_payload.guid; }
  Block16* Value16() const { return m_payload.block; }
  CStringA* StringA() const { return m_payload.strA; }
  CStringW* StringW() const { return m_payload.strW; }
  CMemory* Binary() const { return m_payload.memory; }
  VARIANT* Variant() const { return m_payload.variant; }
  IObject** ObjectCell() const { return m_payload.object; }
  // The scalar payload bytes (kinds Bool to Double).
  void* ScalarData() { return &m_payload; }

 private:
  union Payload {
    uint8_t b;
    int8_t c;
    uint8_t by;
    int16_t s;
    uint16_t w;
    int32_t l;
    uint32_t dw;
    int64_t i64;
    uint64_t u64;
    double d;
    GUID* guid;
    Block16* block;
    CStringA* strA;
    CStringW* strW;
    CMemory* memory;
    VARIANT* variant;
    IObject** object;
  };

  // EmptyPayload of the kinds with an owned payload.
  bool EmptyOwnedPayload();

  Payload m_payload{.u64 = 0};
  ValueType m_type = ValueType::Empty;
};

// Follows VT_BYREF|VT_VARIANT references to the VARIANT they lead to; null when one is null.
VARIANT* ResolveVariantRef(VARIANT* value);
// The array a VARIANT holds (directly or by reference), else null.
SAFEARRAY* GetSafeArray(VARIANT* value);
// A one-dimensional array with lower bound 0 of VARIANTs / of bytes.
bool IsVariantArray(VARIANT* value);
bool IsByteArray(VARIANT* value);

}  // namespace qv
