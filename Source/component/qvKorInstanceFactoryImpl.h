// The instance factory's registration map.
#pragma once

#include <cstring>
#include <map>

#include "qvHostedObject.h"
#include "qvInstanceFactory.h"
#include "qvReadWriteLock.h"

namespace qv {

struct CGuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// One registered id: its loader and how many identical registrations were made. Dropping it only
// releases the loader; the loader unloads when its last user is done with it.
struct CInstanceRegistration {
  CObjectPtr<IInstanceLoader> loader;
  uint32_t count = 0;
};

class CInstanceFactoryImpl : public CHostedObject, public IInstanceFactory {
 public:
  CInstanceFactoryImpl() = default;

  Result QueryInterface(const GUID& interfaceId, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

  Result RegisterHostPath(const GUID& objectId, const WCHAR* path, IModuleLifetimeMgr* host, uint32_t flags) override;
  Result RegisterModule(const GUID& objectId, HMODULE module) override;
  Result RegisterModulePath(const GUID& objectId, const WCHAR* path) override;
  Result RegisterModuleExport(const GUID& objectId, HMODULE module, const char* exportName) override;
  Result RegisterModulePathExport(const GUID& objectId, const WCHAR* path, const char* exportName) override;
  Result RegisterCreateFunction(const GUID& objectId, InstanceCreateFunction function) override;
  Result Unregister(const GUID& objectId) override;
  Result CreateInstance(const GUID& objectId, const GUID& interfaceId, void** out) override;
  bool IsRegistered(const GUID& objectId) override;
  Result RegisterFromRepository(const GUID& objectId, IModuleLifetimeMgr* host, uint32_t flags) override;
  bool IsRegisteredLocally(const GUID& objectId) override;
  // Reads the map without the lock; for a caller that holds it already.
  bool IsRegisteredLocallyUnlocked(const GUID& objectId);
  // Registered ids now, each with one loader.
  uint32_t GetRegistrationCount();

 private:
  ~CInstanceFactoryImpl() override = default;
  Result Register(const GUID& objectId, IRegistrationPolicy& policy);

  std::map<GUID, CInstanceRegistration, CGuidLess> m_registrations;
  CReadWriteLock m_lock;
};

// The process's factory and the loaders of its registrations, which the module keeps for itself
// until it unloads: 0 while the factory was not made.
uint32_t GetInstanceFactoryResidentCount();

}  // namespace qv
