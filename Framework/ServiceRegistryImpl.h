// The service registry: services by interface id, global or per context.
#pragma once

#include <map>
#include <memory>

#include "IServiceRegistry.h"
#include "qvCriticalSection.h"
#include "qvHostedObject.h"

class CServiceRegistryImpl : public qv::CHostedObject, public IServiceRegistry {
 public:
  // A new registry with one reference; E_OUTOFMEMORY.
  static HRESULT Create(IServiceRegistry** out);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()
  HRESULT RegisterForContext(uint32_t contextId, const GUID& id, qv::IObject* service) override;
  HRESULT Register(const GUID& id, qv::IObject* service) override;
  HRESULT QueryServiceForContext(uint32_t contextId, const GUID& id, qv::IObject** out) override;
  HRESULT QueryService(const GUID& id, qv::IObject** out) override;
  HRESULT UnregisterForContext(uint32_t contextId, const GUID& id, qv::IObject* service) override;
  HRESULT Unregister(const GUID& id, qv::IObject* service) override;

  // Releases every service still registered, context services first.
  void Uninitialize() override;

 private:
  // The values are raw pointers that own one reference each, so an entry must not be erased
  // without a Release. GUID has no ordering of its own, hence the comparator.
  typedef std::map<GUID, qv::IObject*, framework::GuidBytesLess> ServiceMap;

  // Private, so that instances come from Create and end through their reference count.
  CServiceRegistryImpl() = default;
  ~CServiceRegistryImpl() override = default;

  // The helpers take the map as an argument to serve globals and contexts alike; the caller holds
  // m_lock.
  static HRESULT Insert(ServiceMap& map, const GUID& id, qv::IObject* service);
  static HRESULT Lookup(const ServiceMap& map, const GUID& id, qv::IObject** out);
  static HRESULT Remove(ServiceMap& map, const GUID& id, qv::IObject* service);

  qv::CCriticalSection m_lock;
  ServiceMap m_globals;
  // No slot may keep a null map once the lock is let go, since lookups and removals dereference it
  // unchecked.
  std::map<uint32_t, std::unique_ptr<ServiceMap>> m_contexts;
};
