// The shared implementation of the value collections: typed getters and setters over the
// storage of a derived collection, the AutoConvert and DeepCopy flags, the lock and the copy of
// one entry out of any other collection. Its serializer base holds the dirty flag and the lock.
#pragma once

#include <cstring>
#include <type_traits>

#include "qvArchive.h"
#include "qvCriticalSection.h"
#include "qvIValueCollection.h"
#include "qvSerializeBase.h"
#include "qvValue.h"

namespace qv {

class CValueCollection : public CSerializeBase {
 public:
  CValueCollection() = default;
  ~CValueCollection() override;
  CValueCollection(const CValueCollection&) = delete;
  CValueCollection& operator=(const CValueCollection&) = delete;

  // The start of the saved form that every collection writes and reads first: version 1,
  // AutoConvert, DeepCopy.
  bool Save(CArchive& archive) override;
  bool Load(CArchive& archive) override;
  // Re-creates a saved object by its class id, releasing what *out held.
  virtual bool CreateObjectById(const GUID& objectId, IObject** out);
  // The stored value of `key`, or false (traced unless quiet); nothing is created. The caller
  // holds the lock, and the value is valid only while it does (also for FindOrAddValue).
  virtual bool FindValue(uint64_t key, CValue** out, bool quiet) = 0;
  // The value to overwrite for `key`, already Empty, with the collection marked dirty.
  virtual bool FindOrAddValue(uint64_t key, CValue** out) = 0;
  virtual uint64_t GetCount() = 0;
  virtual bool Remove(uint64_t key) = 0;
  virtual bool RemoveAll() = 0;

  bool Exists(uint64_t key);
  uint64_t GetSize(uint64_t key);
  ValueType GetType(uint64_t key);
  bool GetAutoConvert();
  bool SetAutoConvert(bool autoConvert);
  bool GetDeepCopy();
  bool SetDeepCopy(bool deepCopy);

  bool GetObject(uint64_t key, IObject** out);
  bool GetVariant(uint64_t key, VARIANT* out);
  bool GetBinary(uint64_t key, void* buffer, size_t capacity, size_t* outSize);
  bool GetStringW(uint64_t key, WCHAR* buffer, size_t capacityBytes, size_t* outBytes);
  bool GetStringA(uint64_t key, char* buffer, size_t capacityBytes, size_t* outBytes);
  bool GetValue16(uint64_t key, Block16* out);
  bool GetGuid(uint64_t key, GUID* out);
  bool GetDouble(uint64_t key, double* out);
  bool GetUInt64(uint64_t key, uint64_t* out);
  bool GetInt64(uint64_t key, int64_t* out);
  bool GetDWORD(uint64_t key, uint32_t* out);
  bool GetLong(uint64_t key, int32_t* out);
  bool GetWORD(uint64_t key, uint16_t* out);
  bool GetShort(uint64_t key, int16_t* out);
  bool GetBYTE(uint64_t key, uint8_t* out);
  bool GetChar(uint64_t key, int8_t* out);
  bool GetBool(uint64_t key, bool* out);

  bool SetObject(uint64_t key, IObject* object);
  bool SetVariant(uint64_t key, const VARIANT* value);
  bool SetBinary(uint64_t key, const void* data, size_t size);
  bool SetStringW(uint64_t key, const WCHAR* text);
  bool SetStringA(uint64_t key, const char* text);
  bool SetValue16(uint64_t key, const Block16* value);
  bool SetGuid(uint64_t key, const GUID* value);
  bool SetDouble(uint64_t key, double value);
  bool SetUInt64(uint64_t key, uint64_t value);
  bool SetInt64(uint64_t key, int64_t value);
  bool SetDWORD(uint64_t key, uint32_t value);
  bool SetLong(uint64_t key, int32_t value);
  bool SetWORD(uint64_t key, uint16_t value);
  bool SetShort(uint64_t key, int16_t value);
  bool SetBYTE(uint64_t key, uint8_t value);
  bool SetChar(uint64_t key, int8_t value);
  bool SetBool(uint64_t key, bool value);

  // Reads entry `key` of kind `kind` of any collection into `target`, a value of this one.
  bool CopyEntryFrom(IValueCollection* source, uint64_t key, ValueType kind, CValue& target);

  // The typed get and set of a scalar (the kind follows from T; bool is Bool) over the lookups of
  // `TCollection`, the caller's own collection class: where that class is final, its lookups are
  // called directly and inline, as the hot paths of setting and reading small values want.
  template <class TCollection, class T>
  static bool GetScalarIn(TCollection& self, uint64_t key, T* out);
  template <class TCollection, class T>
  static bool SetScalarIn(TCollection& self, uint64_t key, T value);

 protected:
  // The start of the saved form written in place (SAVED_START_SIZE bytes at `at`; the end of what
  // was written), or read from a span (false, unmoved, when it is not a whole start of version 1).
  static constexpr uint32_t SAVED_START_SIZE = 9;
  uint8_t* PutSavedStart(uint8_t* at);
  bool ReadSavedStart(CArchiveSpanReader& span);
  // Copies the flags (not the scratch value) of another collection; the caller holds the lock.
  void CopyFlagsFrom(const CValueCollection& other);
  bool DeepCopyFlag() const { return m_deepCopy; }

 private:
  // The stored value of `key` when of kind `wanted`, else (AutoConvert on) a converted copy in
  // the scratch value. The caller holds the lock.
  bool GetTypedValue(uint64_t key, ValueType wanted, CValue** used);
  // GetTypedValue of a stored value of another kind.
  bool GetConvertedValue(uint64_t key, CValue& stored, ValueType wanted, CValue** used);
  // FindOrAddValue, then the empty payload of `kind`.
  bool PrepareValue(uint64_t key, ValueType kind, CValue** out);
  template <class T>
  static constexpr ValueType ScalarKind();
  bool GetBytes(uint64_t key, ValueType kind, void* buffer, size_t capacity, size_t* outSize);

  bool m_autoConvert = true;
  bool m_deepCopy = false;
  CValue m_scratch;
};

template <class T>
constexpr ValueType CValueCollection::ScalarKind() {
  if constexpr (std::is_same_v<T, bool>)
    return ValueType::Bool;
  else if constexpr (std::is_same_v<T, int8_t>)
    return ValueType::Char;
  else if constexpr (std::is_same_v<T, uint8_t>)
    return ValueType::Byte;
  else if constexpr (std::is_same_v<T, int16_t>)
    return ValueType::Short;
  else if constexpr (std::is_same_v<T, uint16_t>)
    return ValueType::Word;
  else if constexpr (std::is_same_v<T, int32_t>)
    return ValueType::Long;
  else if constexpr (std::is_same_v<T, uint32_t>)
    return ValueType::DWord;
  else if constexpr (std::is_same_v<T, int64_t>)
    return ValueType::Int64;
  else if constexpr (std::is_same_v<T, uint64_t>)
    return ValueType::UInt64;
  else {
    static_assert(std::is_same_v<T, double>, "not a scalar kind");
    return ValueType::Double;
  }
}

template <class TCollection, class T>
bool CValueCollection::GetScalarIn(TCollection& self, uint64_t key, T* out) {
  constexpr ValueType kind = ScalarKind<T>();
  CValueCollection& base = self;
  CCriticalSectionGuard guard(base.m_lock);
  CValue* value = nullptr;
  if (!self.FindValue(key, &value, false) ||
      (value->GetType() != kind && !base.GetConvertedValue(key, *value, kind, &value))) {
    return false;
  }
  if constexpr (std::is_same_v<T, bool>) {
    *out = value->BoolByte() != 0;
  } else {
    std::memcpy(out, value->ScalarData(), sizeof(T));
  }
  return true;
}

template <class TCollection, class T>
bool CValueCollection::SetScalarIn(TCollection& self, uint64_t key, T scalar) {
  constexpr ValueType kind = ScalarKind<T>();
  CValueCollection& base = self;
  CCriticalSectionGuard guard(base.m_lock);
  CValue* value = nullptr;
  // A value already of this kind is emptied in place, as PrepareValue does, without its call.
  if (self.FindValue(key, &value, true) && value->GetType() == kind && value->EmptyPayload()) {
    base.MarkDirty();
  } else if (!base.PrepareValue(key, kind, &value)) {
    return false;
  }
  if constexpr (std::is_same_v<T, bool>) {
    value->BoolByte() = scalar ? 1 : 0;
  } else {
    std::memcpy(value->ScalarData(), &scalar, sizeof(T));
  }
  return true;
}

}  // namespace qv
