// Library entry and exports of the module.
#include <windows.h>
#include <qvplatform/dllentry.h>

#include <new>

#include "IFrameworkHost.h"
#include "ModuleObjectFactory.h"
#include "dom/DocumentCreator.h"
#include "ui/UIHostSrvcImpl.h"
#include "ui/UISurfaceSite.h"
#include "UserSessionChromePlugin.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvModuleState.h"
#include "qvTrace.h"

#define QV_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// {4FE3F2A4-9FC2-46FF-819D-A5EE7755247A}
constexpr GUID MODULE_TRACE_PROVIDER = {0x4FE3F2A4, 0x9FC2, 0x46FF, {0x81, 0x9D, 0xA5, 0xEE, 0x77, 0x55, 0x24, 0x7A}};

HMODULE g_module = nullptr;
QVTRACEHANDLE g_traceProvider = nullptr;

}  // namespace

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      g_module = instance;
      qv::SetCurrentModule(instance);
      g_traceProvider = QvTraceRegister(&MODULE_TRACE_PROVIDER, "qvSvcChromiumPlugin");
      if (g_traceProvider != nullptr) {
        qv::SetTraceProvider(g_traceProvider);
      }
      // The browser model makes its page documents through the site the page DOM fills.
      dom::InstallDocumentCreator();
      ui::InstallInfoBarSite();
      ui::InstallToolbarHostSite();
      DisableThreadLibraryCalls(instance);
      break;
    case DLL_PROCESS_DETACH:
      g_module = nullptr;
      qv::SetCurrentModule(nullptr);
      // Providers live as long as the process; the library falls back to its own.
      qv::SetTraceProvider(nullptr);
      g_traceProvider = nullptr;
      break;
    default: break;
  }
  return TRUE;
}

QV_MODULE_EXPORT qv::Result GetFactory(const GUID& objectId, qv::IObject** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  CModuleObjectFactory::CreateFn create = nullptr;
  if (objectId == CLSID_UserSessionChromePlugin) {
    create = &CModuleObjectFactory::CreateInstanceUserSession;
  } else if (objectId == CLSID_FrameworkHost) {
    create = &CModuleObjectFactory::CreateInstanceFrameworkHost;
  } else {
    return qv::Result::InvalidArgument;
  }
  CModuleObjectFactory* factory = new (std::nothrow) CModuleObjectFactory(create);
  if (factory == nullptr) {
    return qv::Result::OutOfMemory;
  }
  *out = static_cast<qv::IHostedObjectFactory*>(factory);
  factory->AddRef();
  return qv::Result::Ok;
}

// Objects held outside the module: what it keeps for itself goes when it unloads.
QV_MODULE_EXPORT uint32_t GetObjectCount() { return qv::GetUnloadBlockingObjectCount(); }

// Last in the file: the entry point runs after the other statics are built and before they go.
QVP_DLL_ENTRY(DllMain);
