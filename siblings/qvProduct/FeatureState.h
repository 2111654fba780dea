// A feature's state collection: its key 0 holds the feature's data collection of one snapshot.
#pragma once

#include "qvKeyValueCollection.h"
#include "qvValueCollectionForwarder.h"

namespace qvproduct {

// Every read of a feature's collections asks for its state, from any number of threads, so the
// state counts no references: AddRef and Release write nothing those threads share. The store
// that makes a state keeps it until the store ends, as it keeps its features' collections, which
// are live objects of the module and so keep it loaded until then.
class CFeatureStateCollection final
    : public qv::CValueCollectionForwarder<CFeatureStateCollection, qv::IKeyValueCollection> {
 public:
  CFeatureStateCollection() = default;
  CFeatureStateCollection(const CFeatureStateCollection&) = delete;
  CFeatureStateCollection& operator=(const CFeatureStateCollection&) = delete;
  ~CFeatureStateCollection() = default;

  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;
  uint64_t AddRef() override { return 1; }
  uint64_t Release() override { return 1; }
  bool GetKeyAt(uint64_t index, uint64_t* outKey) override { return m_collection.GetKeyAt(index, outKey); }

  qv::CKeyValueCollection& Storage() { return m_collection; }

 private:
  qv::CKeyValueCollection m_collection;
};

}  // namespace qvproduct
