// Creating objects of another module through the module host, which loads the module once for the
// process, has its code signature checked and unloads it when it is idle.
#pragma once

#include "qvModuleLifetimeMgr.h"
#include "qvSettingsManager.h"

namespace qv {

// {DD607EDE-E669-44B3-9A23-D0EAB41A2F57}: the inter-process library's object and interface.
inline constexpr GUID CLSID_IpcObject = {0xDD607EDE, 0xE669, 0x44B3, {0x9A, 0x23, 0xD0, 0xEA, 0xB4, 0x1A, 0x2F, 0x57}};

// Always with the signature check and the verifier option. Null host or path: InvalidArgument,
// out untouched; otherwise the reference out held is released first.
Result CreateObjectFromPath(const WCHAR* path, const GUID& objectId, const GUID& interfaceId, uint32_t reserved,
                            IModuleLifetimeMgr* host, void** out);

// The install folder's "qvSet.dll" and "qvIPC.dll"; a path that does not fit MAX_PATH is refused
// with ModuleNotTrusted before anything is loaded.
Result CreateSettingsManager(IModuleLifetimeMgr* host, ISettingsManager** out);
Result CreateSettingsManager(ISettingsManager** out);
Result CreateIpcObject(IModuleLifetimeMgr* host, IObject** out);
// An object of the module `fileName` in the install folder, as the two above make theirs.
Result CreateObjectFromInstallDir(const WCHAR* fileName, const GUID& objectId, const GUID& interfaceId,
                                  IModuleLifetimeMgr* host, void** out);

}  // namespace qv
