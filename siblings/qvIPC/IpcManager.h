// The library's one creatable object: makes server channels, clients and client channels.
#pragma once

#include "qvHostedObject.h"
#include "qvIpc.h"

namespace qvipc {

class CIpcManager : public qv::CHostedObject, public qv::IIpcManager {
 public:
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;

  HRESULT Reserved() override;
  HRESULT CreateServerChannel(const WCHAR* name, qv::IIpcServerChannel** out) override;
  HRESULT Connect(const WCHAR* name, qv::IIpcClient** out) override;
  HRESULT OpenClientChannel(const WCHAR* name, qv::IIpcClientChannel** out) override;
};

}  // namespace qvipc
