// Class factories of the component model and the fixed order in which a factory builds an object.
#pragma once

#include <new>

#include "qvHostedObject.h"
#include "qvModuleLifetimeMgr.h"

namespace qv {

// {00000001-0000-0000-0000-000000000000}
inline constexpr GUID IID_IObjectFactory = {0x00000001, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0}};
// {AE9A53F3-AF14-4C9D-A26E-77B5D287A9CF}
inline constexpr GUID IID_IHostedObjectFactory = {
    0xAE9A53F3, 0xAF14, 0x4C9D, {0xA2, 0x6E, 0x77, 0xB5, 0xD2, 0x87, 0xA9, 0xCF}};

class IObjectFactory : public IObject {
 public:
  virtual Result CreateInstance(const GUID& interfaceId, void** out) = 0;

 protected:
  ~IObjectFactory() = default;
};

// The same operations, then creation with a module host; one interface pointer serves both.
class IHostedObjectFactory : public IObjectFactory {
 public:
  using IObjectFactory::CreateInstance;
  virtual Result CreateInstance(const GUID& interfaceId, void** out, IModuleLifetimeMgr* host) = 0;

 protected:
  ~IHostedObjectFactory() = default;
};

// Builds a TObject in the factory order: construct, QueryInterface, Initialize, then SetHost when
// a host is given. A failed QueryInterface or Initialize destroys the object and leaves out null.
// On success the caller owns the one reference QueryInterface took.
template <class TObject>
Result CreateHostedObject(const GUID& interfaceId, void** out, IModuleLifetimeMgr* host) {
  if (out == nullptr) {
    return Result::InvalidArgument;
  }
  *out = nullptr;
  TObject* object = nullptr;
  try {
    object = new TObject();
  } catch (const std::bad_alloc&) {
    return Result::OutOfMemory;
  }
  Result r = object->QueryInterface(interfaceId, out);
  if (Failed(r)) {
    delete object;
    *out = nullptr;
    return r;
  }
  r = object->Initialize();
  if (Failed(r)) {
    delete object;
    *out = nullptr;
    return r;
  }
  if (host != nullptr) {
    object->SetHost(host);
  }
  return r;
}

}  // namespace qv
