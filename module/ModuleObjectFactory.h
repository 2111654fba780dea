// The class factory that GetFactory hands out for one of the module's exported objects.
#pragma once

#include "qvObjectFactory.h"

// One class serves every exported object: what it makes depends only on the creator passed in, so
// a further object needs a further static creator, not another factory class.
class CModuleObjectFactory : public qv::CHostedObject, public qv::IHostedObjectFactory {
 public:
  typedef qv::Result (*CreateFn)(const GUID& interfaceId, void** out, qv::IModuleLifetimeMgr* host);

  explicit CModuleObjectFactory(CreateFn create) : m_create(create) {}

  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result CreateInstance(const GUID& interfaceId, void** out) override;
  qv::Result CreateInstance(const GUID& interfaceId, void** out, qv::IModuleLifetimeMgr* host) override;

  static qv::Result CreateInstanceUserSession(const GUID& interfaceId, void** out, qv::IModuleLifetimeMgr* host);
  static qv::Result CreateInstanceFrameworkHost(const GUID& interfaceId, void** out, qv::IModuleLifetimeMgr* host);

 private:
  // Private, so that outside code can neither delete a factory nor put one on the stack.
  ~CModuleObjectFactory() override = default;

  // Called without a null check, so the constructor must get a real function.
  CreateFn m_create;
};
