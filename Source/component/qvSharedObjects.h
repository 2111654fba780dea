// The product's shared-objects module "zrShdObj.dll" and the provider service that another
// component may register instead.
#pragma once

#include "qvObject.h"

namespace qv {

// {5F95B753-5F64-47B1-8A2A-9A865A481970}: the root object of "zrShdObj.dll".
inline constexpr GUID CLSID_SharedObjectsRoot = {
    0x5F95B753, 0x5F64, 0x47B1, {0x8A, 0x2A, 0x9A, 0x86, 0x5A, 0x48, 0x19, 0x70}};
// {CD07E013-91B5-49B3-B222-E3125F4A8FEC}
inline constexpr GUID IID_ISharedObjectsRoot = {
    0xCD07E013, 0x91B5, 0x49B3, {0xB2, 0x22, 0xE3, 0x12, 0x5F, 0x4A, 0x8F, 0xEC}};
// {19F043D8-992B-4FCF-A900-C83AAAB467FD}: the provider service in the service registry.
inline constexpr GUID IID_ISharedObjectsProvider = {
    0x19F043D8, 0x992B, 0x4FCF, {0xA9, 0x00, 0xC8, 0x3A, 0xAA, 0xB4, 0x67, 0xFD}};

// Index 15 and 16: the two key/value collections the product's modules share; 14: the index
// collection of search URLs.
inline constexpr uint32_t SHARED_OBJECT_SEARCH_URLS = 14;
inline constexpr uint32_t SHARED_OBJECT_15 = 15;
inline constexpr uint32_t SHARED_OBJECT_16 = 16;

class ISharedObjectsRoot : public IObject {
 public:
  // E_INVALIDARG for an index it does not know.
  virtual HRESULT GetSharedObject(uint32_t index, IObject** out) = 0;

 protected:
  ~ISharedObjectsRoot() = default;
};

class ISharedObjectsProvider : public IObject {
 public:
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  // The root of the shared objects (an ISharedObjectsRoot).
  virtual HRESULT GetRoot(IObject** out) = 0;

 protected:
  ~ISharedObjectsProvider() = default;
};

}  // namespace qv
