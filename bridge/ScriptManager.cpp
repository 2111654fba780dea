/*
 * Starts and stops the message dispatcher, routes each incoming message to its handler and gives
 * the handlers shared helpers for finding tabs and sending replies. Startup takes the broker
 * first, because the form-data step already asks it for the plugin manager, and fills the handler
 * table last, so a required step that fails leaves the table empty. A message then goes from
 * OnMessage through the table entry to a member function, whose result comes back reduced to
 * success or failure. Teardown stops the slow requests before it lets go of the objects around
 * them.
 */
#include "ScriptManager.h"

#include "JsonText.h"
#include "TabInstance.h"
#include "NativeHostMessage.h"
#include "RequestParam.h"
#include "qvExceptionInfo.h"
#include "qvInstanceFactory.h"
#include "qvKorModuleLifetimeMgrImpl.h"

ScriptManager::~ScriptManager() = default;

qv::Result ScriptManager::QueryInterface(const GUID& interfaceId, void** out) {
  return QueryNoInterface(interfaceId, out);
}

bool ScriptManager::NotifyTabUpdated(uint32_t, TabInstance*, IDOMDocument*) { return true; }

// The broker, the proxy, the settings connection and the statistics component are required, and a
// failure there is returned at once. The form-data root, the host-name resolver and the
// slow-request pool are optional: their failure is only traced and the start goes on.
HRESULT ScriptManager::Initialize(INativeHostSender* sender) {
  // Kept as a bare pointer without a reference, so the sender must outlive every SendReply.
  m_sender = sender;

  HRESULT step = TakeBroker();
  if (FAILED(step)) {
    QV_TRACE_ERROR(610, TEXT("ScriptManager::Initialize: no tab-model broker (0x%08X)"), step);
    return step;
  }

  m_proxy.Attach(JScriptProxy::GetInstance(qv::GetModuleLifetimeMgr()));
  if (!m_proxy) {
    QV_TRACE_ERROR(601, TEXT("ScriptManager::Initialize: no JScriptProxy"));
    return E_OUTOFMEMORY;
  }

  HRESULT hr = m_settings.Connect();
  if (FAILED(hr)) {
    QV_TRACE_ERROR(1900, TEXT("ScriptManager::Initialize: no settings manager (0x%08X)"), static_cast<uint32_t>(hr));
    return hr;
  }

  // The form-data host: the root from the framework's shared-objects provider, else from the
  // shared-objects module itself; without either it stays empty and its answers fail.
  {
    qv::CObjectPtr<IServiceRegistry> registry;
    qv::CObjectPtr<PluginManager> manager;
    // Attach takes over the reference that GetPluginManager returns, so the manager is released at
    // the end of this block.
    manager.Attach(GetPluginManager(BROWSER_KIND_CHROME));
    // A registry pointer left behind by a failed query is dropped, so that Connect receives null
    // and not a doubtful object.
    if (manager && FAILED(manager->GetServiceRegistry(registry.Receive()))) registry.Release();
    hr = m_formData.Connect(registry, qv::GetModuleLifetimeMgr());
    if (FAILED(hr)) {
      QV_TRACE_WARNING(1840, TEXT("ScriptManager::Initialize: no shared-objects root (0x%08X)"),
                       static_cast<uint32_t>(hr));
    }
  }

  hr = m_stats.CreateComponent();
  if (FAILED(hr)) {
    QV_TRACE_ERROR(602, TEXT("ScriptManager::Initialize: statistics component 0x%08X"), hr);
    return hr;
  }

  if (qv::IInstanceFactory* factory = qv::GetInstanceFactory()) {
    const qv::Result result =
        factory->CreateInstance(qv::CLSID_HostResolver, qv::IID_IHostResolver, m_resolver.ReceiveVoid());
    // Success with a null pointer counts as a failure too. Either way the member ends up empty,
    // which GetHostNameResolver reports as null.
    if (qv::Failed(result) || !m_resolver) {
      QV_TRACE_WARNING(603, TEXT("ScriptManager::Initialize: no host-name resolver (0x%08X)"),
                       static_cast<uint32_t>(result));
      m_resolver.Release();
    }
  } else {
    QV_TRACE_WARNING(604, TEXT("ScriptManager::Initialize: no instance factory for the host-name resolver"));
  }

  if (FAILED(StartSlowRequests())) {
    QV_TRACE_WARNING(1901, TEXT("ScriptManager::Initialize: no pool for the slow requests"));
  }
  return RegisterHandlers();
}

// The resolver, the statistics member and the handler table are not touched here. Once the broker
// is released GetPluginManager gives null, so a tab look-up after that fails.
void ScriptManager::Uninitialize() {
  // First, so that no resolution answers and no settings window opens while the rest goes.
  StopSlowRequests();
  m_settings.Uninitialize();
  m_formData.Uninitialize();
  m_proxy.Release();
  m_broker.Release();
  CHostedObject::Uninitialize();
}

HRESULT ScriptManager::TakeBroker() {
  m_broker.Attach(PluginManagerBroker::GetInstance(qv::GetModuleLifetimeMgr()));
  return m_broker ? S_OK : E_OUTOFMEMORY;
}

// Both helpers wrap a member function in a lambda that holds a bare `this`, so the entries are
// valid only as long as this object. A handler returning bool goes through `row`, one returning
// HRESULT through `hresultRow`.
HRESULT ScriptManager::RegisterHandlers() {
  auto row = [this](const char* name, bool (ScriptManager::*handler)(uint32_t, Json::Value&)) {
    InsertHandler(name, [this, handler](uint32_t browserKind, Json::Value& message) {
      return (this->*handler)(browserKind, message);
    });
  };
  auto hresultRow = [this](const char* name, HRESULT (ScriptManager::*handler)(uint32_t, Json::Value&)) {
    InsertHResultHandler(name, [this, handler](uint32_t browserKind, Json::Value& message) {
      return (this->*handler)(browserKind, message);
    });
  };
  row("chromeSetId", &ScriptManager::HandleChromeSetId);
  row("chromeCallback", &ScriptManager::HandleChromeCallback);
  row("chromeOnTabUpdated", &ScriptManager::HandleChromeOnTabUpdated);
  row("chromeOnNavEvent", &ScriptManager::HandleChromeOnNavEvent);
  row("domContentLoaded", &ScriptManager::HandleDomContentLoaded);
  row("tabRemoved", &ScriptManager::HandleTabRemoved);
  row("setActiveTab", &ScriptManager::HandleSetActiveTab);
  hresultRow("openMainUISettings", &ScriptManager::HandleOpenMainUISettings);
  hresultRow("qvSettingsGet", &ScriptManager::HandleQvSettingsGet);
  hresultRow("qvSettingsSet", &ScriptManager::HandleQvSettingsSet);
  hresultRow("qvSettingsIncrement", &ScriptManager::HandleQvSettingsIncrement);
  // The statistics rows run on the statistics member with the message only.
  InsertHResultHandler("sendPing", [this](uint32_t, Json::Value& message) { return m_stats.SendPing(message); });
  InsertHResultHandler("writeStats", [this](uint32_t, Json::Value& message) { return m_stats.WriteStats(message); });
  row("tabReplaced", &ScriptManager::HandleTabReplaced);
  row("tabAttached", &ScriptManager::HandleTabAttached);
  // Shares its handler with "setActiveTab", so a change to that handler affects both names.
  row("tabSelectionChanged", &ScriptManager::HandleSetActiveTab);
  row("windowClosed", &ScriptManager::HandleWindowClosed);
  hresultRow("zrPellick", &ScriptManager::HandleZrPellick);
  hresultRow("zrPellickScroll", &ScriptManager::HandleZrPellickScroll);
  hresultRow("zrPellickMouseUp", &ScriptManager::HandleZrPellickMouseUp);
  row("FormFillResult", &ScriptManager::HandleFormFillResult);
  row("FormEvent", &ScriptManager::HandleFormEvent);
  row("showSitelumePopupBrowser", &ScriptManager::HandleShowSitelumePopupBrowser);
  row("OnSubmit", &ScriptManager::HandleOnSubmit);
  row("SetSupportedFeatures", &ScriptManager::HandleSetSupportedFeatures);
  hresultRow("productInfo", &ScriptManager::HandleProductInfo);
  hresultRow("resolveIp", &ScriptManager::HandleResolveIp);
  hresultRow("Get_SitelumeSearchURLs", &ScriptManager::HandleGet_SitelumeSearchURLs);
  row("pvoOrderReceived", &ScriptManager::HandlePvoOrderReceived);
  hresultRow("getExtensionFeedbackParams", &ScriptManager::HandleGetExtensionFeedbackParams);
  hresultRow("ShowKeepChangeDlg", &ScriptManager::HandleShowKeepChangeDlg);
  hresultRow("uninstallLegacyLockwellExtension", &ScriptManager::HandleUninstallLegacyLockwellExtension);
  hresultRow("getLandingPageParams", &ScriptManager::HandleGetLandingPageParams);
  return S_OK;
}

// The caller owns the returned reference and must release it, usually by attaching it to a
// CObjectPtr.
PluginManager* ScriptManager::GetPluginManager(uint32_t browserKind) {
  if (!m_broker) {
    QV_TRACE_ERROR(611, TEXT("GetPluginManager: no broker"));
    return nullptr;
  }
  if (browserKind != BROWSER_KIND_CHROME) {
    QV_TRACE_ERROR(612, TEXT("GetPluginManager: browser kind %u"), browserKind);
    return nullptr;
  }
  PluginManager* manager = nullptr;
  const HRESULT hr = m_broker->GetPluginManager(&manager);
  if (FAILED(hr) || manager == nullptr) {
    QV_TRACE_ERROR(613, TEXT("GetPluginManager: 0x%08X"), hr);
    // A failed call may still have set the pointer; its reference is given back here, since the
    // caller only sees null.
    if (manager != nullptr) manager->Release();
    return nullptr;
  }
  return manager;
}

// A zero id is refused before the broker is asked, which also stops an id that a handler read from
// a JSON null as 0. The caller owns the reference to the returned tab.
TabInstance* ScriptManager::GetOrCreateTab(uint32_t browserKind, uint32_t windowId, uint32_t tabId) {
  if (windowId == 0 || tabId == 0) {
    QV_TRACE_ERROR(614, TEXT("GetOrCreateTab: window %u, tab %u"), windowId, tabId);
    return nullptr;
  }
  qv::CObjectPtr<PluginManager> manager;
  manager.Attach(GetPluginManager(browserKind));
  if (!manager) {
    return nullptr;
  }
  // One find-or-create under the registry's lock: two first messages for one id make one tab.
  TabInstance* tab = nullptr;
  const HRESULT hr = manager->GetOrCreateTab(static_cast<int32_t>(windowId), tabId, &tab);
  if (FAILED(hr) || tab == nullptr) {
    QV_TRACE_ERROR(615, TEXT("GetOrCreateTab: tab %u in window %u: 0x%08X"), tabId, windowId, hr);
    if (tab != nullptr) tab->Release();
    return nullptr;
  }
  return tab;
}

// Since an existing name is left alone, an override of RegisterHandlers that adds its own row
// before calling the base version keeps that row.
void ScriptManager::InsertHandler(const char* messageName, ExtensionMessageHandler handler) {
  m_handlers.try_emplace(messageName, std::move(handler));
}

void ScriptManager::InsertHResultHandler(const char* messageName,
                                         std::function<HRESULT(uint32_t, Json::Value&)> handler) {
  // The exact code is lost here: S_FALSE becomes true and then S_OK in OnMessage, while
  // E_INVALIDARG becomes false and then E_FAIL.
  InsertHandler(messageName, [handler = std::move(handler)](uint32_t browserKind, Json::Value& message) {
    return SUCCEEDED(handler(browserKind, message));
  });
}

HRESULT ScriptManager::OnMessage(Json::Value& message) {
  // Declared outside the try block because the catch clauses fill it and the trace after them
  // reads it.
  qv::CExceptionInfo info;
  // This value stands when the name has no row and there is no proxy to pass it to.
  HRESULT hr = E_INVALIDARG;
  try {
    // A string name is looked up in place; an array or object one by its JSON text, as ReadText gives it.
    std::string written;
    // Only a view, into either the message or `written`, so the text behind it must stay alive and
    // unchanged during the look-up.
    std::string_view name;
    const Json::Value* member = JsonMember::Find(message, "messageName");
    if (member == nullptr || !JsonMember::StringView(*member, name)) {
      if (!JsonMember::ReadText(message, "messageName", written)) {
        QV_TRACE_ERROR(605, TEXT("ScriptManager::OnMessage: no messageName"));
        return E_INVALIDARG;
      }
      name = written;
    }
    auto found = m_handlers.find(name);
    if (found != m_handlers.end()) {
      hr = found->second(BROWSER_KIND_CHROME, message) ? S_OK : E_FAIL;
    } else if (m_proxy) {
      hr = m_proxy->OnNamedMessage(name, message);
    }
    if (FAILED(hr)) {
      // The handler may have changed the message: the name is traced from a copy of its own.
      const std::string traced(found != m_handlers.end() ? std::string_view(found->first) : name);
      QV_TRACE_WARNING(606, TEXT("ScriptManager::OnMessage: %hs gave 0x%08X"), traced.c_str(), hr);
    }
    return hr;
  }
  // Whatever was caught here is reported as E_OUTOFMEMORY. An exception inside a handler that uses
  // GuardedHandler does not get this far: it becomes false there and E_FAIL above.
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

HRESULT ScriptManager::SendReply(uint32_t browserKind, uint32_t windowId, const Json::Value& reply) {
  if (m_sender == nullptr) {
    QV_TRACE_ERROR(607, TEXT("SendReply: no sender"));
    return E_UNEXPECTED;
  }
  qv::CExceptionInfo info;
  try {
    std::string text;
    HRESULT hr = JsonText::Write(reply, text);
    qv::CObjectPtr<qv::IKeyValueCollection> message;
    // A failed Write skips the message creation and falls through to the shared test below, so
    // both steps are traced and returned in one place.
    if (SUCCEEDED(hr)) {
      hr = NativeHostMessage::Create(browserKind, windowId, text, message.Receive());
    }
    if (FAILED(hr)) {
      QV_TRACE_ERROR(608, TEXT("SendReply: no message (0x%08X)"), hr);
      return hr;
    }
    // Receives the object that Send hands out; its content is not read, and it is released when
    // the block ends.
    qv::CObjectPtr<qv::IObject> answer;
    hr = m_sender->Send(message, answer.Receive());
    if (FAILED(hr)) {
      QV_TRACE_ERROR(609, TEXT("SendReply: send to window %u failed: 0x%08X"), windowId, hr);
      return hr;
    }
    return S_OK;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

// The member is a boolean and true means success: S_OK gives true, E_FAIL gives false. The object
// test comes first because jsoncpp does not allow a named member on text, numbers or arrays; a
// default-constructed value is null and is refused as well.
bool ScriptManager::SetErrorCode(Json::Value& reply, HRESULT hr) {
  if (!reply.isObject()) {
    return false;
  }
  reply["error_code"] = SUCCEEDED(hr);
  return true;
}
