// The objects of the product library: the feature manager and its features, the usage-statistics
// component and the host-name resolver.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "FeatureFile.h"
#include "qvFeatureManager.h"
#include "qvHostResolver.h"
#include "qvHostedObject.h"
#include "qvUsageStats.h"

namespace qvproduct {

class CFeatureManagerObject : public qv::CHostedObject, public qv::IFeatureManager {
 public:
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;
  qv::Result GetFeature(const GUID& featureId, qv::IObject** out) override;
};

// One feature; its collections are those of the feature's current snapshot.
class CFeatureObject : public qv::CHostedObject, public qv::IFeature, public qv::IFeatureState {
 public:
  explicit CFeatureObject(const GUID& id) : m_id(id), m_store(CFeatureStore::Instance()) {}

  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;
  qv::Result GetData(qv::IKeyValueCollection** out) override;
  qv::Result GetProperties(qv::IKeyValueCollection** out) override;
  qv::Result GetSettings(qv::IKeyValueCollection** out) override;
  qv::Result GetState(qv::IKeyValueCollection** out) override;

 private:
  // The snapshot found last, looked up again when it is no longer current; null when the feature
  // left the file. Inline in each getter: the state query on every read of a wrapper comes here.
  [[gnu::always_inline]] inline const FeatureSnapshot* Current();
  // One of the current snapshot's counted collections, with a reference.
  qv::Result HandOut(qv::CObjectPtr<qv::IKeyValueCollection> FeatureSnapshot::*member, qv::IKeyValueCollection** out);

  // A snapshot found, with the store's version then.
  struct Found {
    std::shared_ptr<const FeatureSnapshot> snapshot;
    std::atomic<uint64_t> version{0};
  };
  // Current's look into the store when what was found last is no longer current.
  const Found* FindCurrent();

  const GUID m_id;
  CFeatureStore& m_store;
  // What was found last, read without a lock while the store says it is current. Replaced ones
  // stay until the feature object ends (one per change of the features), so a reader never
  // holds a freed one.
  std::atomic<Found*> m_current{nullptr};
  std::mutex m_lock;  // for replacing m_current
  std::vector<std::unique_ptr<Found>> m_found;
};

// Sends each event to the statistics server over the inter-process library.
class CUsageStatsObject : public qv::CHostedObject, public qv::IUsageStats {
 public:
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;
  HRESULT SubmitEvent(uint32_t eventId, uint32_t subId, uint8_t flag1, uint8_t flag2, uint32_t count,
                      const WCHAR* const* names, const WCHAR* const* values) override;
};

class CHostResolverObject : public qv::CHostedObject, public qv::IHostResolver {
 public:
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;
  qv::Result GetAttemptCount(uint32_t* out) override;
  qv::Result Resolve(const WCHAR* hostName, qv::IResolvedAddressList** out) override;

 private:
  std::atomic<uint32_t> m_attempts{0};
};

}  // namespace qvproduct
