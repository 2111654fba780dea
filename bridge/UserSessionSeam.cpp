/*
 * Fills the plug-in's table of operations with calls on the real broker, dispatcher and proxy.
 * Each entry is a plain function pointer that takes the object as its base interface and casts it
 * back here, so the plug-in needs none of the concrete classes. A dispatcher has to be made by
 * createScriptManager before initializeScriptManager hands it the sender and messages are
 * dispatched to it.
 */
#include "UserSessionSeam.h"

#include "JScriptProxy.h"
#include "ScriptManager.h"
#include "qvTrace.h"

namespace {

// The cast is unchecked: only an object that really is a ScriptManager may come in, as from
// CreateScriptManager.
ScriptManager* AsScriptManager(qv::IObject* object) { return static_cast<ScriptManager*>(object); }

void ShutdownPluginManager(qv::IObject* object) {
  qv::CObjectPtr<PluginManager> manager;
  if (SUCCEEDED(static_cast<PluginManagerBroker*>(object)->GetPluginManager(manager.Receive())) && manager) {
    manager->Shutdown();
  }
}

void RemoveAllBrowsers(qv::IObject* object, BrowserKind kind) {
  qv::CObjectPtr<PluginManager> manager;
  manager.Attach(AsScriptManager(object)->GetPluginManager(kind));
  if (manager) manager->RemoveAllBrowsers();
}

qv::IObject* CreateScriptManager(qv::IModuleLifetimeMgr* host) {
  qv::CObjectPtr<ScriptManager> made;
  made.Attach(new (std::nothrow) ScriptManager());
  if (!made) {
    QV_TRACE_ERROR(640, TEXT("CreateScriptManager: no memory"));
    return nullptr;
  }
  made->AddRef();
  // Goes through the base to reach the Initialize without arguments; the one that takes a sender
  // runs later, as an operation of its own.
  const qv::Result initialized = static_cast<qv::CCountedObject*>(made.Get())->Initialize();
  if (qv::Failed(initialized)) {
    QV_TRACE_ERROR(641, TEXT("CreateScriptManager: Initialize gave 0x%08X"), static_cast<uint32_t>(initialized));
    made->Release();
    return nullptr;
  }
  // Only after Initialize succeeded, so the host never gets a dispatcher that failed to start.
  if (host != nullptr) made->Attach(host);
  return static_cast<IScriptManager*>(made.Detach());
}

}  // namespace

const UserSessionSeam& GetModuleUserSessionSeam() {
  // Built once, on the first call, even when threads race for it; the reference stays good until
  // the module's statics are destroyed.
  static const UserSessionSeam seam = [] {
    UserSessionSeam s;
    s.getBroker = [](qv::IModuleLifetimeMgr* host) -> qv::IObject* { return PluginManagerBroker::GetInstance(host); };
    s.shutdownPluginManager = &ShutdownPluginManager;
    s.createScriptManager = &CreateScriptManager;
    s.initializeScriptManager = [](qv::IObject* sm, INativeHostSender* sender) {
      return AsScriptManager(sm)->Initialize(sender);
    };
    s.removeAllBrowsers = &RemoveAllBrowsers;
    s.dispatch = [](qv::IObject* sm, Json::Value& message) { return AsScriptManager(sm)->OnMessage(message); };
    s.dispatchPlainAnswer = [](qv::IObject* sm, const JsonObjectScan::TopLevel& answer) {
      JScriptProxy* proxy = AsScriptManager(sm)->GetScriptProxy();
      // S_FALSE sends OnChannelMessage on to the full parse, and the answer then goes out through
      // dispatch.
      return proxy != nullptr ? proxy->HandlePlainChromeHtmlMessage(answer) : S_FALSE;
    };
    s.uninitializeScriptManager = [](qv::IObject* sm) {
      static_cast<qv::CCountedObject*>(AsScriptManager(sm))->Uninitialize();
    };
    s.getScriptProxy = [](qv::IModuleLifetimeMgr* host) { return JScriptProxy::GetInstance(host); };
    s.setSender = [](JScriptProxy* proxy, INativeHostSender* sender, qv::IObject* uiThread) {
      proxy->SetSender(sender, uiThread, 0);
    };
    s.clearDomEventListeners = [](JScriptProxy* proxy) { proxy->ClearDomEventListeners(); };
    return s;
  }();
  return seam;
}
