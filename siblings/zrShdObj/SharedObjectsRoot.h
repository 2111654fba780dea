// The root object of the shared-objects module: the two key/value collections the product's
// modules share and the index collection of search URLs.
#pragma once

#include "qvHostedObject.h"
#include "qvSharedObjects.h"

namespace zrshd {

class CSharedObjectsRoot : public qv::CHostedObject, public qv::ISharedObjectsRoot {
 public:
  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()
  HRESULT GetSharedObject(uint32_t index, qv::IObject** out) override;
};

}  // namespace zrshd
