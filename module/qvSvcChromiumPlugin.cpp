// Library entry and exports of the module.
//
// What DllMain does on Windows runs here from the library's load and unload, through a static
// object defined last in this file: built after the module's other statics and torn down before
// them, as the entry point runs before the runtime's static tear-down on Windows.
#include <windows.h>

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

#ifndef DLL_PROCESS_ATTACH
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
#endif

namespace {

// {4FE3F2A4-9FC2-46FF-819D-A5EE7755247A}
constexpr GUID MODULE_TRACE_PROVIDER = {0x4FE3F2A4, 0x9FC2, 0x46FF, {0x81, 0x9D, 0xA5, 0xEE, 0x77, 0x55, 0x24, 0x7A}};

HMODULE g_module = nullptr;
QVTRACEHANDLE g_traceProvider = nullptr;

HMODULE FindOwnModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&FindOwnModule), &module);
  return module;
}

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
      // Thread notifications do not exist here, so there is nothing to turn off.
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

namespace {

// Runs the entry point at load and unload; defined after everything else in this file so that it
// is built last and torn down first.
struct CModuleEntry {
  CModuleEntry() { DllMain(FindOwnModule(), DLL_PROCESS_ATTACH, nullptr); }
  ~CModuleEntry() { DllMain(g_module, DLL_PROCESS_DETACH, nullptr); }
} g_entry;

}  // namespace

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
