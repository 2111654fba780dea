// The loaders of the instance factory's registrations. Each keeps what it loaded until its last
// reference goes, so a registration removed while another thread creates an object through it
// stays loaded until that creation is done.
#pragma once

#include <string>

#include "qvHostedObject.h"
#include "qvInstanceLoader.h"
#include "qvLibrary.h"
#include "qvWString.h"

namespace qv {

class CInstanceLoaderBase : public CHostedObject, public IInstanceLoader {
 public:
  Result QueryInterface(const GUID& interfaceId, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

  // The file name (after the last backslash or slash) of the loader's path.
  const WCHAR* GetFileName() const;

 protected:
  // Keeps a copy of the caller's path (null stays null).
  void SetRequestedPath(const WCHAR* path);
  // The loader's path: the caller's path (below MAX_PATH), or the file of the caller's module.
  Result TakePath(HMODULE module);

  qv::WString m_path;

 private:
  qv::WString m_requestedPath;
  bool m_hasRequestedPath = false;
};

// A creation function, found by address (the module holding it is pinned) or by export name.
class CCreateFunctionLoader : public CInstanceLoaderBase {
 public:
  explicit CCreateFunctionLoader(InstanceCreateFunction function) : m_function(function) {}
  // The export `exportName` of a module given by path or by handle (borrowed, never freed).
  CCreateFunctionLoader(const WCHAR* path, HMODULE module, const char* exportName);

  Result CreateInstance(const GUID& interfaceId, void** out) override;
  Result Load() override;
  Result Unload() override;
  uint32_t GetKind() override { return LOADER_CREATE_FUNCTION; }

  InstanceCreateFunction GetFunction() const { return m_function; }
  HMODULE GetModule() const { return m_library.GetModule(); }

 private:
  ~CCreateFunctionLoader() override { Unload(); }
  Result PinFunctionModule();
  Result PinThroughModuleList();
  Result LoadExport();

  InstanceCreateFunction m_function = nullptr;
  CLibrary m_library;
  bool m_byExport = false;
  std::string m_exportName;
  HMODULE m_callerModule = nullptr;  // borrowed: read for its file name, never freed
};

// A module's class factory, held from Load on.
class CModuleFactoryLoader : public CInstanceLoaderBase {
 public:
  CModuleFactoryLoader(const WCHAR* path, HMODULE module, const GUID& objectId)
      : m_callerModule(module), m_objectId(objectId) {
    SetRequestedPath(path);
  }

  Result CreateInstance(const GUID& interfaceId, void** out) override;
  Result Load() override;
  Result Unload() override;
  uint32_t GetKind() override { return LOADER_MODULE_FACTORY; }

  HMODULE GetModule() const { return m_library.GetModule(); }

 private:
  ~CModuleFactoryLoader() override { Unload(); }

  CLibrary m_library;
  CObjectPtr<IObjectFactory> m_factory;
  HMODULE m_callerModule;  // borrowed: read for its file name, never freed
  GUID m_objectId;
};

// A module path that the module host loads at the first creation.
class CHostPathLoader : public CInstanceLoaderBase {
 public:
  CHostPathLoader(const WCHAR* path, IModuleLifetimeMgr* host, uint32_t flags, const GUID& objectId)
      : m_host(host), m_flags(flags), m_objectId(objectId) {
    SetRequestedPath(path);
  }

  Result CreateInstance(const GUID& interfaceId, void** out) override;
  Result Load() override;
  Result Unload() override { return Result::Ok; }
  uint32_t GetKind() override { return LOADER_HOST_PATH; }

  IModuleLifetimeMgr* GetModuleHost() const { return m_host; }

 private:
  ~CHostPathLoader() override = default;

  CObjectPtr<IModuleLifetimeMgr> m_host;
  uint32_t m_flags;
  GUID m_objectId;
};

}  // namespace qv
