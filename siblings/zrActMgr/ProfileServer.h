// The profile server: offered on the session's profile channel while its service runs; answers
// the profiles kept in the product settings below "ProfileServer\Profiles".
#pragma once

#include <mutex>

#include "qvHostedObject.h"
#include "qvIpc.h"
#include "qvServiceManager.h"

namespace zractmgr {

class CProfileServerService : public qv::CHostedObject, public qv::IHostedService, public qv::IIpcMessageHandler {
 public:
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;
  HRESULT Start() override;
  HRESULT Stop() override;
  HRESULT OnMessage(void* context, const WCHAR* sender, qv::IObject* message, qv::IObject** reply) override;

 private:
  std::mutex m_lock;
  qv::CObjectPtr<qv::IIpcManager> m_ipc;
  qv::CObjectPtr<qv::IIpcServerChannel> m_channel;
};

}  // namespace zractmgr
