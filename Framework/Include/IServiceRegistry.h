// The framework's directory of services by interface id, global or for one context (tab).
#pragma once

#include "FrameworkGuid.h"
#include "qvObject.h"

// A context id is the browser tab's id; this value stands for no context (global).
inline constexpr uint32_t NO_CONTEXT = 0xFFFFFFFFu;

inline constexpr GUID IID_IServiceRegistry = framework::MakeGuid("C3499042-A646-42CD-9B73-4BDB3FFA84D2");

class IServiceRegistry : public qv::IObject {
 public:
  virtual HRESULT RegisterForContext(uint32_t contextId, const GUID& id, qv::IObject* service) = 0;
  virtual HRESULT Register(const GUID& id, qv::IObject* service) = 0;
  virtual HRESULT QueryServiceForContext(uint32_t contextId, const GUID& id, qv::IObject** out) = 0;
  virtual HRESULT QueryService(const GUID& id, qv::IObject** out) = 0;
  virtual HRESULT UnregisterForContext(uint32_t contextId, const GUID& id, qv::IObject* service) = 0;
  virtual HRESULT Unregister(const GUID& id, qv::IObject* service) = 0;

 protected:
  ~IServiceRegistry() = default;
};
