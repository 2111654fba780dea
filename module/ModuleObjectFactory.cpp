/*
 * Answers interface queries for a class factory and makes the module's objects through one creator
 * function, given to the factory at construction. Both CreateInstance forms end in that function,
 * the shorter one with a null host. The two static creators have the signature it needs: one
 * leaves the work to CreateHostedObject, the other does query, initialization and host hand-over
 * itself, in that order.
 */
#include "ModuleObjectFactory.h"

#include <new>

#include "FrameworkHostImpl.h"
#include "UserSessionChromePlugin.h"

qv::Result CModuleObjectFactory::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IObjectFactory ||
      interfaceId == qv::IID_IHostedObjectFactory) {
    return qv::AnswerInterface(static_cast<qv::IHostedObjectFactory*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

qv::Result CModuleObjectFactory::CreateInstance(const GUID& interfaceId, void** out) {
  return CreateInstance(interfaceId, out, nullptr);
}

qv::Result CModuleObjectFactory::CreateInstance(const GUID& interfaceId, void** out, qv::IModuleLifetimeMgr* host) {
  return m_create(interfaceId, out, host);
}

qv::Result CModuleObjectFactory::CreateInstanceUserSession(const GUID& interfaceId, void** out,
                                                           qv::IModuleLifetimeMgr* host) {
  return qv::CreateHostedObject<UserSessionChromePlugin>(interfaceId, out, host);
}

qv::Result CModuleObjectFactory::CreateInstanceFrameworkHost(const GUID& interfaceId, void** out,
                                                             qv::IModuleLifetimeMgr* host) {
  // The factory order of CreateHostedObject; the host names its object-base Initialize apart.
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  *out = nullptr;
  CFrameworkHostImpl* object = new (std::nothrow) CFrameworkHostImpl();
  if (object == nullptr) {
    return qv::Result::OutOfMemory;
  }
  // This query takes the caller's reference, so a failed one leaves nothing to release and the
  // object is deleted directly.
  qv::Result r = object->QueryInterface(interfaceId, out);
  if (qv::Succeeded(r)) {
    r = static_cast<CFrameworkHostObject*>(object)->Initialize();
    if (qv::Failed(r)) {
      // The reference in *out is the only one taken here, so giving it up ends the object; a plain
      // delete would bypass the count.
      static_cast<qv::IObject*>(*out)->Release();
      *out = nullptr;
      return r;
    }
  } else {
    delete object;
    *out = nullptr;
    return r;
  }
  // Reached only after Initialize succeeded, so an object that failed to start never gets the
  // host.
  if (host != nullptr) {
    object->SetHost(host);
  }
  return r;
}
