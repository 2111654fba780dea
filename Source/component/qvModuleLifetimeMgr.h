// The module host that the service host gives every object: creates objects in other modules and
// counts the locks that live objects hold on their module.
#pragma once

#include "qvObject.h"

namespace qv {

// {8F7C6659-5B5E-4905-AF2C-30633FD62B1A}
inline constexpr GUID IID_IModuleLifetimeMgr = {
    0x8F7C6659, 0x5B5E, 0x4905, {0xAF, 0x2C, 0x30, 0x63, 0x3F, 0xD6, 0x2B, 0x1A}};

enum ModuleCreateFlags : uint8_t {
  MODULE_CREATE_VERIFY = 0x01,           // check the module's code signature before loading it
  MODULE_CREATE_VERIFIER_OPTION = 0x02,  // passed on to the verifier
};

class IModuleLifetimeMgr : public IObject {
 public:
  virtual Result CreateInstanceFromModule(HMODULE module, const GUID& objectId, const GUID& interfaceId, uint8_t flags,
                                          void** out) = 0;
  virtual Result CreateInstanceFromModule(HMODULE module, const GUID& objectId, const GUID& interfaceId,
                                          void** out) = 0;
  virtual Result CreateInstanceFromPath(const WCHAR* path, const GUID& objectId, const GUID& interfaceId, uint8_t flags,
                                        void** out) = 0;
  virtual Result CreateInstanceFromPathA(const char* path, const GUID& objectId, const GUID& interfaceId, uint8_t flags,
                                         void** out) = 0;
  virtual Result CreateInstanceFromPath(const WCHAR* path, const GUID& objectId, const GUID& interfaceId,
                                        void** out) = 0;
  virtual Result CreateInstanceFromPathA(const char* path, const GUID& objectId, const GUID& interfaceId,
                                         void** out) = 0;
  virtual Result UnlockModule(HMODULE module) = 0;
  virtual Result LockModule(HMODULE module) = 0;

 protected:
  ~IModuleLifetimeMgr() = default;
};

}  // namespace qv
