// Objects for value tests: a plain object without ICloneable.
#pragma once

#include "qvHostedObject.h"

namespace qvtest {

class CPlainObject : public qv::CHostedObject, public qv::IObject {
 public:
  static CPlainObject* Create() {
    auto* o = new CPlainObject();
    o->AddRef();
    return o;
  }
  qv::Result QueryInterface(const GUID& iid, void** out) override { return QueryInterfaceSelf(this, iid, out); }
  QV_HOSTED_OBJECT_REFCOUNT()
  // The current count, read by adding and dropping one reference.
  uint64_t Refs() {
    AddRef();
    return Release();
  }
};

}  // namespace qvtest
