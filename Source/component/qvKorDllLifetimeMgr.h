// The stateless face of the process-wide module host: every call goes to the one manager.
#pragma once

#include "qvKorDllLifetimeMgrLocal.h"

namespace qv {

class CDllLifetimeMgr : public IDllLifetimeMgr {
 public:
  // Each gives OutOfMemory when the process-wide manager cannot be made.
  Result CreateInstanceFromModule(HMODULE module, const GUID& objectId, const GUID& interfaceId, bool verify,
                                  bool verifierOption, IModuleLifetimeMgr* host, void** out) override;
  Result CreateInstanceFromPath(const WCHAR* path, const GUID& objectId, const GUID& interfaceId, bool verify,
                                bool verifierOption, IModuleLifetimeMgr* host, void** out) override;
  Result UnlockModule(HMODULE module) override;
  Result LockModule(HMODULE module) override;
  Result UnloadUnusedModules(HMODULE skip) override;
};

}  // namespace qv
