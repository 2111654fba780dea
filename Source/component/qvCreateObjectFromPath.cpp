/*
 * Creates objects from DLLs in the install folder. The settings and IPC creators pass a file name
 * and ids to CreateObjectFromInstallDir, which builds the full path and calls
 * CreateObjectFromPath; that checks its arguments, drops the old reference in out and asks the
 * module host for the instance.
 */
#include "qvCreateObjectFromPath.h"

#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvModuleLoader.h"
#include "qvTrace.h"

namespace qv {

Result CreateObjectFromInstallDir(const WCHAR* fileName, const GUID& objectId, const GUID& interfaceId,
                            IModuleLifetimeMgr* host, void** out) {
  WCHAR path[MAX_PATH + 1] = {};
  // Capacity in bytes, not characters; the text length is counted afresh below.
  size_t bytes = sizeof(path);
  if (!GetInstallDir(path, &bytes)) return Result::ModuleNotFound;
  size_t length = 0;
  while (path[length] != 0) ++length;
  size_t nameLength = 0;
  while (fileName[nameLength] != 0) ++nameLength;
  bool separator = length > 0 && (path[length - 1] == TEXT('\\') || path[length - 1] == TEXT('/'));
  size_t total = length + (separator ? 0 : 1) + nameLength;
  // The terminator is counted too: a folder C:\App (6) plus a separator plus qvSet.dll (9) gives
  // total 16 and needs 17 characters. The largest total that passes is 259.
  if (total + 1 > MAX_PATH) {
    QV_TRACE_ERROR(1, TEXT("the path of %s in %s is too long"), fileName, path);
    return Result::ModuleNotTrusted;
  }
  if (!separator) path[length++] = TEXT('\\');
  // Runs to nameLength inclusive so that the terminator is copied as well.
  for (size_t i = 0; i <= nameLength; ++i) path[length + i] = fileName[i];
  return CreateObjectFromPath(path, objectId, interfaceId, 0, host, out);
}

Result CreateObjectFromPath(const WCHAR* path, const GUID& objectId, const GUID& interfaceId, uint32_t,
                            IModuleLifetimeMgr* host, void** out) {
  if (host == nullptr || path == nullptr || out == nullptr) return Result::InvalidArgument;
  // out must hold null or a reference the caller owns, since an old value is released here.
  if (*out != nullptr) static_cast<IObject*>(*out)->Release();
  *out = nullptr;
  return host->CreateInstanceFromPath(path, objectId, interfaceId, MODULE_CREATE_VERIFY | MODULE_CREATE_VERIFIER_OPTION,
                                      out);
}

Result CreateSettingsManager(IModuleLifetimeMgr* host, ISettingsManager** out) {
  return CreateObjectFromInstallDir(TEXT("qvSet.dll"), CLSID_SettingsManager, IID_ISettingsManager, host,
                                    reinterpret_cast<void**>(out));
}

Result CreateSettingsManager(ISettingsManager** out) { return CreateSettingsManager(GetModuleLifetimeMgr(), out); }

Result CreateIpcObject(IModuleLifetimeMgr* host, IObject** out) {
  return CreateObjectFromInstallDir(TEXT("qvIPC.dll"), CLSID_IpcObject, CLSID_IpcObject, host,
                                    reinterpret_cast<void**>(out));
}

}  // namespace qv
