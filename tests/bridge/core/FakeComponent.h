// A component that answers every interface id with itself: what the tests, the fuzz target and the
// benchmarks register with the instance factory for the statistics component and the resolver.
#pragma once

#include "qvHostedObject.h"

namespace bridge_test {

class CFakeComponent : public qv::CHostedObject, public qv::IObject {
 public:
  static qv::IObject* Create() {
    auto* object = new CFakeComponent();
    object->AddRef();
    return static_cast<qv::IObject*>(object);
  }
  qv::Result QueryInterface(const GUID&, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    return qv::AnswerInterface(this, out);
  }
  QV_HOSTED_OBJECT_REFCOUNT()
};

}  // namespace bridge_test
