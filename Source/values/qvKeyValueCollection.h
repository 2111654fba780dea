// The key/value collection: a map from unsigned 64-bit key to value, in ascending key order.
#pragma once

#include <map>

#include "qvHostedObject.h"
#include "qvPersistable.h"
#include "qvPersistableForwarder.h"
#include "qvValueCollection.h"
#include "qvValueCollectionForwarder.h"

namespace qv {

class CKeyValueCollection : public CValueCollection {
 public:
  CKeyValueCollection() = default;
  // A copy has no dirty flag set.
  CKeyValueCollection(const CKeyValueCollection& other);
  // Copies flags and entries under this collection's lock only; a value that fails to copy
  // leaves its key Empty.
  CKeyValueCollection& operator=(const CKeyValueCollection& other);

  bool FindValue(uint64_t key, CValue** out, bool quiet) override;
  bool FindOrAddValue(uint64_t key, CValue** out) override;
  uint64_t GetCount() override;
  bool Remove(uint64_t key) override;
  bool RemoveAll() override;
  bool GetKeyAt(uint64_t index, uint64_t* outKey);

  // After the collection start: version 1, the count, then each key as a DWORD and its value.
  // Keys above 32 bits cannot be saved.
  bool Save(CArchive& archive) override;
  // Empties the collection first; a failure leaves it empty.
  bool Load(CArchive& archive) override;

  // Replaces the entries with those of another key/value collection, read through its interface.
  bool CopyFrom(IKeyValueCollection* source);

 private:
  std::map<uint64_t, CValue> m_entries;
};

class CKeyValueCollectionImpl : public CHostedObject,
                                public CValueCollectionForwarder<CKeyValueCollectionImpl, IKeyValueCollection>,
                                public CPersistableForwarder<CKeyValueCollectionImpl>,
                                public ICloneable {
 public:
  static constexpr GUID CLASS_ID = IID_IKeyValueCollection;

  // A new, empty collection with one reference through IKeyValueCollection; null on failure.
  static IKeyValueCollection* Create();

  Result QueryInterface(const GUID& interfaceId, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

  bool GetKeyAt(uint64_t index, uint64_t* outKey) override;

  // ICloneable
  bool CopyFrom(IObject* other) override;
  bool Clone(IObject** out) override;

  CValueCollection& Storage() { return m_collection; }
  CSerializeBase& Serializer() { return m_collection; }

 private:
  CKeyValueCollectionImpl() = default;
  explicit CKeyValueCollectionImpl(const CKeyValueCollection& source) : m_collection(source) {}
  ~CKeyValueCollectionImpl() override = default;

  CKeyValueCollection m_collection;
};

// Replaces what `holder` held with the object's IKeyValueCollection (null when it has none).
void QueryKeyValueCollection(CObjectPtr<IKeyValueCollection>& holder, IObject* object);
// The key/value collection stored as an object under `key`; false (holder unchanged) when the key
// holds no object.
bool GetKeyValueCollectionItem(IKeyValueCollection* collection, uint64_t key, CObjectPtr<IKeyValueCollection>& holder);

}  // namespace qv
