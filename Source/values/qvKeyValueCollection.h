// The key/value collection: a map from unsigned 64-bit key to value, in ascending key order.
#pragma once

#include <vector>

#include "qvHostedObject.h"
#include "qvPersistable.h"
#include "qvPersistableForwarder.h"
#include "qvValueCollection.h"
#include "qvValueCollectionForwarder.h"

namespace qv {

// Final: the collection object's scalar getters and setters then call its lookups inline.
class CKeyValueCollection final : public CValueCollection {
 public:
  CKeyValueCollection() = default;
  // A copy has no dirty flag set.
  CKeyValueCollection(const CKeyValueCollection& other);
  // Copies flags and entries under this collection's lock only; a value that fails to copy
  // leaves its key Empty.
  CKeyValueCollection& operator=(const CKeyValueCollection& other);

  // Inline: every typed get and set starts here.
  bool FindValue(uint64_t key, CValue** out, bool quiet) override {
    const size_t at = IndexOf(key);
    if (at == m_entries.size()) {
      return Absent(key, quiet);
    }
    *out = &m_entries[at].value;
    return true;
  }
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
  struct Entry {
    explicit Entry(uint64_t k) : key(k) {}
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&&) noexcept = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    uint64_t key;
    CValue value;
  };

  // The index of `key`, or the count when it is absent; Search when neither the hint nor the entry
  // after it is the key.
  size_t IndexOf(uint64_t key) {
    // The hint and the entry after it are checked inline: a set and a get of one key, and reads
    // of keys in order, find them there.
    const size_t count = m_entries.size();
    if (m_hint < count) {
      if (m_entries[m_hint].key == key) {
        return m_hint;
      }
      if (m_hint + 1 < count && m_entries[m_hint + 1].key == key) {
        return ++m_hint;
      }
    }
    return Search(key);
  }
  size_t Search(uint64_t key);
  // FindValue of an absent key: false, traced unless quiet.
  static bool Absent(uint64_t key, bool quiet);
  // The index of the first entry whose key is not below `key`.
  size_t LowerBound(uint64_t key) const;
  // Load after its RemoveAll: the start, then the entries; traced.
  bool LoadEntries(CArchive& archive);
  // Reads in place as many of the entries [first, count) as come in ascending key order with an
  // in-place form; the number read.
  uint32_t LoadRunInPlace(CArchive& archive, uint32_t first, uint32_t count);
  bool SaveEntries(CArchive& archive);

  // Sorted by key, one entry per key: a message's few entries in one block, looked up by binary
  // search, and a load in key order only appends.
  std::vector<Entry> m_entries;
  // The values of the entries a load replaces, kept during the load so that the value read into
  // the same place reuses its string or memory object; empty outside a load.
  std::vector<Entry> m_spare;
  // The index found last: a set and a get of one key, or reads of keys in order, look up once.
  size_t m_hint = 0;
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

  CKeyValueCollection& Storage() { return m_collection; }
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
