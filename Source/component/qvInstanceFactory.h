// The process's creator of objects by object id: built-in value objects, run-time registrations,
// and modules that the object repository names.
#pragma once

#include "qvInstanceLoader.h"
#include "qvModuleLifetimeMgr.h"

namespace qv {

// {88E4C84C-092E-4A86-B8CA-4C3611B9A31E}
inline constexpr GUID IID_IInstanceFactory = {
    0x88E4C84C, 0x092E, 0x4A86, {0xB8, 0xCA, 0x4C, 0x36, 0x11, 0xB9, 0xA3, 0x1E}};
// {89A94F96-90E0-4B03-8DF2-1248E42CEE96}, answered as well.
inline constexpr GUID IID_IInstanceFactory2 = {
    0x89A94F96, 0x90E0, 0x4B03, {0x8D, 0xF2, 0x12, 0x48, 0xE4, 0x2C, 0xEE, 0x96}};

class IInstanceFactory : public IObject {
 public:
  virtual Result RegisterHostPath(const GUID& objectId, const WCHAR* path, IModuleLifetimeMgr* host,
                                  uint32_t flags) = 0;
  virtual Result RegisterModule(const GUID& objectId, HMODULE module) = 0;
  virtual Result RegisterModulePath(const GUID& objectId, const WCHAR* path) = 0;
  virtual Result RegisterModuleExport(const GUID& objectId, HMODULE module, const char* exportName) = 0;
  virtual Result RegisterModulePathExport(const GUID& objectId, const WCHAR* path, const char* exportName) = 0;
  virtual Result RegisterCreateFunction(const GUID& objectId, InstanceCreateFunction function) = 0;
  // Identical registrations are counted; the last Unregister removes the id.
  virtual Result Unregister(const GUID& objectId) = 0;
  virtual Result CreateInstance(const GUID& objectId, const GUID& interfaceId, void** out) = 0;
  virtual bool IsRegistered(const GUID& objectId) = 0;
  virtual Result RegisterFromRepository(const GUID& objectId, IModuleLifetimeMgr* host, uint32_t flags) = 0;
  virtual bool IsRegisteredLocally(const GUID& objectId) = 0;

 protected:
  ~IInstanceFactory() = default;
};

// The process's factory, made on first use; no reference for the caller; null when it cannot be
// made (the next call tries again).
IInstanceFactory* GetInstanceFactory();
// A new factory with the built-in registrations and one reference, or null.
IInstanceFactory* CreateInstanceFactory();

}  // namespace qv
