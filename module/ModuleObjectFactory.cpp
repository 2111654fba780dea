#include "ModuleObjectFactory.h"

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
