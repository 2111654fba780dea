// The index collection: an ordered list of values addressed by position; the key of every
// collection operation is the position, and appends grow the list.
#pragma once

#include <deque>
#include <vector>

#include "qvHostedObject.h"
#include "qvPersistable.h"
#include "qvPersistableForwarder.h"
#include "qvValueCollection.h"
#include "qvValueCollectionForwarder.h"

namespace qv {

// {740AB61D-8B4A-46CC-9D82-86F72E055477}; also the index collection's object id.
inline constexpr GUID IID_IIndexValueCollection = {
    0x740AB61D, 0x8B4A, 0x46CC, {0x9D, 0x82, 0x86, 0xF7, 0x2E, 0x05, 0x54, 0x77}};

// The setters replace existing positions and never grow the list; the appends do. A failed
// append leaves its entry appended, holding the empty value of its kind, unless the arguments
// were refused outright (a null object, a binary with a null pointer or no bytes but not both).
class IIndexValueCollection : public IValueCollection {
 public:
  virtual bool AddObject(IObject* object) = 0;
  virtual bool AddVariant(const VARIANT* value) = 0;
  virtual bool AddBinary(const void* data, size_t size) = 0;
  virtual bool AddStringW(const WCHAR* text) = 0;
  virtual bool AddStringA(const char* text) = 0;
  virtual bool AddValue16(const Block16* value) = 0;
  virtual bool AddGuid(const GUID* value) = 0;
  virtual bool AddDouble(double value) = 0;
  virtual bool AddUInt64(uint64_t value) = 0;
  virtual bool AddInt64(int64_t value) = 0;
  virtual bool AddDWORD(uint32_t value) = 0;
  virtual bool AddLong(int32_t value) = 0;
  virtual bool AddWORD(uint16_t value) = 0;
  virtual bool AddShort(int16_t value) = 0;
  virtual bool AddBYTE(uint8_t value) = 0;
  virtual bool AddChar(int8_t value) = 0;
  virtual bool AddBool(bool value) = 0;

 protected:
  ~IIndexValueCollection() = default;
};

class CIndexValueCollection : public CValueCollection {
 public:
  CIndexValueCollection() = default;
  // A copy has no dirty flag set.
  CIndexValueCollection(const CIndexValueCollection& other);
  // Copies flags and entries under this collection's lock only; a value that fails to copy
  // leaves its position Empty.
  CIndexValueCollection& operator=(const CIndexValueCollection& other);

  bool FindValue(uint64_t position, CValue** out, bool quiet) override;
  // Only positions below the count.
  bool FindOrAddValue(uint64_t position, CValue** out) override;
  uint64_t GetCount() override;
  bool Remove(uint64_t position) override;
  bool RemoveAll() override;

  // After the collection start: version 1, the count, then each position as a DWORD and its
  // value. Positions the saved form never names load as Empty.
  bool Save(CArchive& archive) override;
  bool Load(CArchive& archive) override;

  // Appends one entry and stores the value as the setter of its kind does.
  template <class TSet>
  bool Append(TSet set);

  // Replaces the entries with those of another index collection, read through its interface.
  bool CopyFrom(IIndexValueCollection* source);

 private:
  // count Empty entries in place of the current ones; the caller holds the lock.
  bool ResetTo(uint64_t count);
  // Reads one saved entry (position below count) and appends it, its position to `positions`.
  bool LoadEntry(CArchive& archive, uint32_t count, std::vector<uint32_t>& positions);
  // Moves the entries read, in the order read, to their saved positions.
  bool PlaceLoaded(const std::vector<uint32_t>& positions);

  std::deque<CValue> m_entries;
};

class CIndexValueCollectionImpl : public CHostedObject,
                                  public CValueCollectionForwarder<CIndexValueCollectionImpl, IIndexValueCollection>,
                                  public CPersistableForwarder<CIndexValueCollectionImpl>,
                                  public ICloneable {
 public:
  static constexpr GUID CLASS_ID = IID_IIndexValueCollection;

  // A new, empty collection with one reference through IIndexValueCollection; null on failure.
  static IIndexValueCollection* Create();

  Result QueryInterface(const GUID& interfaceId, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

  bool AddObject(IObject* object) override;
  bool AddVariant(const VARIANT* value) override;
  bool AddBinary(const void* data, size_t size) override;
  bool AddStringW(const WCHAR* text) override;
  bool AddStringA(const char* text) override;
  bool AddValue16(const Block16* value) override;
  bool AddGuid(const GUID* value) override;
  bool AddDouble(double value) override;
  bool AddUInt64(uint64_t value) override;
  bool AddInt64(int64_t value) override;
  bool AddDWORD(uint32_t value) override;
  bool AddLong(int32_t value) override;
  bool AddWORD(uint16_t value) override;
  bool AddShort(int16_t value) override;
  bool AddBYTE(uint8_t value) override;
  bool AddChar(int8_t value) override;
  bool AddBool(bool value) override;

  // ICloneable
  bool CopyFrom(IObject* other) override;
  bool Clone(IObject** out) override;

  CValueCollection& Storage() { return m_collection; }
  CSerializeBase& Serializer() { return m_collection; }

 private:
  CIndexValueCollectionImpl() = default;
  explicit CIndexValueCollectionImpl(const CIndexValueCollection& source) : m_collection(source) {}
  ~CIndexValueCollectionImpl() override = default;

  CIndexValueCollection m_collection;
};

}  // namespace qv
