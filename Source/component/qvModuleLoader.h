// Loading a sibling module or plug-in that exports GetFactory and GetObjectCount, and creating its
// objects through the module's class factory.
#pragma once

#include <windows.h>

#include <atlstr.h>

#include "qvObject.h"
#include "qvObjectFactory.h"

namespace qv {

typedef Result (*PFN_GetFactory)(const GUID& objectId, IObject** out);
typedef uint32_t (*PFN_GetObjectCount)();

// The install folder ("%QVROOTX64%" expanded), copied into buffer when *bytes is large enough;
// *bytes becomes the size needed (0 when the folder cannot be worked out).
bool GetInstallDir(WCHAR* buffer, size_t* bytes);

// Both exports of a component module; ExportNotFound when either is missing.
Result ResolveModuleExports(HMODULE module, PFN_GetFactory* getFactory, PFN_GetObjectCount* getObjectCount);

// The module's class factory for objectId, as IObjectFactory.
Result GetObjectFactory(PFN_GetFactory getFactory, const GUID& objectId, CObjectPtr<IObjectFactory>& factory);

// True when a module file exists at path ("name.dll" standing for the platform's module file).
bool ModuleFileExists(const WCHAR* path);

// "%08x-..." text of an id for traces.
CStringW GuidTraceText(const GUID& id);

// Owns at most one loaded module. Not synchronised: one owner at a time.
class CModuleLoader {
 public:
  CModuleLoader() = default;
  virtual ~CModuleLoader();
  CModuleLoader(const CModuleLoader&) = delete;
  CModuleLoader& operator=(const CModuleLoader&) = delete;

  // Checks the file before it is loaded; the plain loader checks nothing.
  virtual Result VerifyModule(const WCHAR* path);

  // Loads the module with both exports; Ok at once when one is held already.
  Result Load(const WCHAR* path);
  Result CreateObject(const GUID& objectId, const GUID& interfaceId, void** out);

  // The fixed sibling modules of the install folder.
  Result LoadSettingsLibrary();
  Result LoadTrustLibrary();
  Result LoadIpcLibrary();

  bool IsLoaded() const { return m_getFactory != nullptr && m_getObjectCount != nullptr; }
  HMODULE GetModule() const { return m_module; }
  uint32_t GetObjectCount() const { return m_getObjectCount != nullptr ? m_getObjectCount() : 0; }
  void Free();

 protected:
  // The check and the load of Load: VerifyModule, then the loader's load of the path. ModuleNotFound
  // when it does not load.
  virtual Result LoadModule(const WCHAR* path, HMODULE* module);

 private:
  // The install folder's file `fileName`; `extra` characters are reserved behind the folder.
  Result LoadFromInstallDir(const WCHAR* fileName, size_t extra);

  HMODULE m_module = nullptr;
  PFN_GetFactory m_getFactory = nullptr;
  PFN_GetObjectCount m_getObjectCount = nullptr;
};

}  // namespace qv
