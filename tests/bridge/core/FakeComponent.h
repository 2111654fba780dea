// Stand-ins for the statistics component and the host-name resolver, which the tests, the fuzz
// target and the benchmarks register with the instance factory.
#pragma once

#include "qvHostResolver.h"
#include "qvHostedObject.h"
#include "qvUsageStats.h"

namespace bridge_test {

// Joins the hosted-object base to an interface body, so that a body supplies just its interface's
// own methods and the template adds creation, QueryInterface and reference counting.
template <class TInterface>
class CFakeComponent : public qv::CHostedObject, public TInterface {
 public:
  // The caller receives the one reference taken here. The cast to TInterface settles through which
  // base the IObject pointer is formed.
  static qv::IObject* Create() {
    auto* object = new CFakeComponent();
    object->AddRef();
    return static_cast<TInterface*>(object);
  }
  // The requested id is not looked at: any GUID is answered with the same interface.
  qv::Result QueryInterface(const GUID&, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    return qv::AnswerInterface(static_cast<TInterface*>(this), out);
  }
  QV_HOSTED_OBJECT_REFCOUNT()
};

class CFakeUsageStatsBody : public qv::IUsageStats {
 public:
  HRESULT SubmitEvent(uint32_t, uint32_t, uint8_t, uint8_t, uint32_t, const WCHAR* const*,
                      const WCHAR* const*) override {
    return S_OK;
  }
};

class CFakeHostResolverBody : public qv::IHostResolver {
 public:
  qv::Result GetAttemptCount(uint32_t* out) override {
    *out = 0;
    return qv::Result::Ok;
  }
  // Clears the output before failing, so a caller finds a null list and not a stale pointer.
  qv::Result Resolve(const WCHAR*, qv::IResolvedAddressList** out) override {
    *out = nullptr;
    return qv::Result::Fail;
  }
};

using CFakeUsageStats = CFakeComponent<CFakeUsageStatsBody>;
using CFakeHostResolver = CFakeComponent<CFakeHostResolverBody>;

}  // namespace bridge_test
