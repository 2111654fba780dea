// The service manager's objects: the manager with its one host process (this process), the
// process's modules, and the force-load component.
#pragma once

#include "qvHostedObject.h"
#include "qvServiceManager.h"

namespace qvsvc {

// Keeps no data of its own, so separate managers are interchangeable: what has been loaded is
// recorded per process, not per manager.
class CServiceManager : public qv::CHostedObject, public qv::IServiceManager {
 public:
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;
  // The reserved methods answer E_NOTIMPL and change nothing, so a caller can tell that the call
  // had no effect.
  HRESULT Reserved1() override { return E_NOTIMPL; }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT GetHostProcesses(qv::IIndexValueCollection** out) override;
};

class CForceLoad : public qv::CHostedObject, public qv::IForceLoad {
 public:
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;
  HRESULT Reserved1() override { return E_NOTIMPL; }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  // Null is accepted and gives S_FALSE, whereas an empty text or one longer than MAX_PATH gives
  // E_INVALIDARG.
  HRESULT ForceLoad(const WCHAR* hostFileName) override;
};

}  // namespace qvsvc
