// The module host object handed to component objects: a thin face over the process-wide manager.
#pragma once

#include "qvHostedObject.h"
#include "qvKorDllLifetimeMgr.h"
#include "qvModuleLifetimeMgr.h"

namespace qv {

class CModuleLifetimeMgrImpl : public CHostedObject, public IModuleLifetimeMgr {
 public:
  // A new host with one reference, or null.
  static IModuleLifetimeMgr* Create();

  Result QueryInterface(const GUID& interfaceId, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

  Result CreateInstanceFromModule(HMODULE module, const GUID& objectId, const GUID& interfaceId, uint8_t flags,
                                  void** out) override;
  Result CreateInstanceFromModule(HMODULE module, const GUID& objectId, const GUID& interfaceId, void** out) override;
  Result CreateInstanceFromPath(const WCHAR* path, const GUID& objectId, const GUID& interfaceId, uint8_t flags,
                                void** out) override;
  Result CreateInstanceFromPathA(const char* path, const GUID& objectId, const GUID& interfaceId, uint8_t flags,
                                 void** out) override;
  Result CreateInstanceFromPath(const WCHAR* path, const GUID& objectId, const GUID& interfaceId, void** out) override;
  Result CreateInstanceFromPathA(const char* path, const GUID& objectId, const GUID& interfaceId, void** out) override;
  Result UnlockModule(HMODULE module) override;
  Result LockModule(HMODULE module) override;

 private:
  CModuleLifetimeMgrImpl() = default;
  ~CModuleLifetimeMgrImpl() override = default;

  CDllLifetimeMgr m_manager;
};

// The module host of this module, made once; no reference is added for the caller. Null when it
// cannot be made (the next call tries again).
IModuleLifetimeMgr* GetModuleLifetimeMgr();

// What the module's GetObjectCount reports: its live objects less those it keeps for itself until
// it unloads (its module host, the process's instance factory and that factory's registrations),
// so that the count reaches 0 once nothing outside the module holds one of its objects.
uint32_t GetUnloadBlockingObjectCount();

}  // namespace qv
