// The shared implementation of the value collections: typed getters and setters over the
// storage of a derived collection, the AutoConvert and DeepCopy flags, the lock and the copy of
// one entry out of any other collection. Its serializer base holds the dirty flag and the lock.
#pragma once

#include "qvArchive.h"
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
  bool GetScalar(uint64_t key, ValueType kind, T* out);
  template <class T>
  bool SetScalar(uint64_t key, ValueType kind, const T& value);
  bool GetBytes(uint64_t key, ValueType kind, void* buffer, size_t capacity, size_t* outSize);

  bool m_autoConvert = true;
  bool m_deepCopy = false;
  CValue m_scratch;
};

}  // namespace qv
