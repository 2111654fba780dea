// The dispatcher of the browser extension's JSON messages: looks "messageName" up in its handler
// table, runs the handler on the calling pool worker, passes every other name to JScriptProxy, and
// answers the extension through its reply path.
#pragma once

#include <windows.h>

#include <json/json.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "INativeHostSender.h"
#include "IScriptManager.h"
#include "JScriptProxy.h"
#include "PluginManager.h"
#include "ScriptHost_FormData.h"
#include "ScriptHost_Settings.h"
#include "ScriptHost_Stats.h"
#include "TLK_FeatureManager.h"
#include "TLK_WorkItemPool.h"
#include "qvHostResolver.h"
#include "qvTrustedModuleLoader.h"
#include "qvExceptionInfo.h"
#include "qvHostedObject.h"
#include "qvWString.h"

// One entry of the handler table: (browser kind, message) -> whether the handler succeeded.
using ExtensionMessageHandler = std::function<bool(uint32_t browserKind, Json::Value& message)>;

// A bool handler's body under the four catch clauses: a caught exception is traced and answers false.
template <class Body>
bool GuardedHandler(Body&& body) {
  qv::CExceptionInfo info;
  try {
    return body();
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}

class ScriptManager : public qv::CHostedObject, public IScriptManager {
 public:
  ScriptManager() = default;
  ~ScriptManager() override;

  // IScriptManager
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()
  bool SendDomLoadedResponses(uint32_t browserKind, TabInstance* tab, int32_t frameId,
                              IDOMContentLoadedEvent* event) override;
  bool NotifyTabUpdated(uint32_t browserKind, TabInstance* tab, IDOMDocument* document) override;
  qv::IModuleLifetimeMgr* GetHost() override { return CHostedObject::GetHost(); }
  void SetHost(qv::IModuleLifetimeMgr* host) override { CHostedObject::SetHost(host); }
  qv::Result Attach(qv::IModuleLifetimeMgr* host) override { return CHostedObject::Attach(host); }

  // Keeps the sender, takes JScriptProxy, connects the settings host to the product's settings and
  // the form-data host to the shared objects, creates the statistics component and the host-name
  // resolver, then fills the handler table. A failing step stops there and is returned; the table
  // then stays empty and every name goes to JScriptProxy.
  HRESULT Initialize(INativeHostSender* sender);
  using qv::CHostedObject::Initialize;

  // The dispatch: S_OK or E_FAIL from a handler, JScriptProxy's result for a name without one,
  // E_INVALIDARG without a readable "messageName", E_OUTOFMEMORY after a caught exception.
  HRESULT OnMessage(Json::Value& message);

  // Writes `reply` as compact JSON text and sends it to the window through the sender.
  // E_UNEXPECTED without a sender, E_OUTOFMEMORY or E_FAIL when the message cannot be made,
  // otherwise the send's result.
  HRESULT SendReply(uint32_t browserKind, uint32_t windowId, const Json::Value& reply);
  // Sets "error_code" of an object reply to whether `hr` succeeded; false for a reply that is no
  // object.
  static bool SetErrorCode(Json::Value& reply, HRESULT hr);

  // The tab model for the browser kind, with a reference; null without a broker or for another kind.
  PluginManager* GetPluginManager(uint32_t browserKind);
  // The tab bound to `tabId`, made in the window when there is none yet; null for id 0 or when it
  // cannot be made. Two first messages for one id get one tab.
  TabInstance* GetOrCreateTab(uint32_t browserKind, uint32_t windowId, uint32_t tabId);

  // Window and tab messages.
  bool HandleChromeSetId(uint32_t browserKind, Json::Value& message);
  bool HandleSetActiveTab(uint32_t browserKind, Json::Value& message);
  bool HandleTabAttached(uint32_t browserKind, Json::Value& message);
  bool HandleTabRemoved(uint32_t browserKind, Json::Value& message);
  bool HandleWindowClosed(uint32_t browserKind, Json::Value& message);
  bool HandleTabReplaced(uint32_t browserKind, Json::Value& message);
  // Navigation and document messages.
  bool HandleChromeOnNavEvent(uint32_t browserKind, Json::Value& message);
  bool HandleChromeOnTabUpdated(uint32_t browserKind, Json::Value& message);
  bool HandleDomContentLoaded(uint32_t browserKind, Json::Value& message);
  // A page script's call to the feature plug-ins.
  bool HandleChromeCallback(uint32_t browserKind, Json::Value& message);
  // Page events for the tab's DOM event listener.
  HRESULT HandleZrPellick(uint32_t browserKind, Json::Value& message);
  HRESULT HandleZrPellickScroll(uint32_t browserKind, Json::Value& message);
  HRESULT HandleZrPellickMouseUp(uint32_t browserKind, Json::Value& message);
  // Form messages, published on the tab.
  bool HandleFormFillResult(uint32_t browserKind, Json::Value& message);
  bool HandleFormEvent(uint32_t browserKind, Json::Value& message);
  bool HandleOnSubmit(uint32_t browserKind, Json::Value& message);
  // The site-rating popup of a tab.
  bool HandleShowSitelumePopupBrowser(uint32_t browserKind, Json::Value& message);
  // Supported features.
  bool HandleSetSupportedFeatures(uint32_t browserKind, Json::Value& message);
  // One bool item per element of `array` (jsoncpp's boolean conversion, which throws for text,
  // arrays and objects); an empty collection for a value that is no array; null when none can be made.
  static qv::IIndexValueCollection* ReadFeaturesMap(const Json::Value& array);

  JScriptProxy* GetScriptProxy() const { return m_proxy.Get(); }
  ScriptHost_Stats& GetStats() { return m_stats; }
  // The host-name resolver, no reference added; null when it could not be made.
  qv::IHostResolver* GetHostNameResolver() const { return m_resolver.Get(); }
  INativeHostSender* GetSender() const { return m_sender; }
  ScriptHost_FormData& GetFormData() { return m_formData; }
  ScriptHost_Settings& GetSettings() { return m_settings; }

  // The settings and search-URL requests: the request, with "result" and "error_code" added, goes
  // back to the window; the result is the send's. E_POINTER without a sender (settings only),
  // E_INVALIDARG without a readable "windowId" and "tabId", E_OUTOFMEMORY after a caught exception.
  HRESULT HandleQvSettingsGet(uint32_t browserKind, Json::Value& message);
  HRESULT HandleQvSettingsSet(uint32_t browserKind, Json::Value& message);
  HRESULT HandleQvSettingsIncrement(uint32_t browserKind, Json::Value& message);
  HRESULT HandleGet_SitelumeSearchURLs(uint32_t browserKind, Json::Value& message);

  // "productInfo": the product's facts, answered to the asking window.
  HRESULT HandleProductInfo(uint32_t browserKind, Json::Value& request);
  // "getExtensionFeedbackParams" and "getLandingPageParams": small new replies, Chrome only.
  HRESULT HandleGetExtensionFeedbackParams(uint32_t browserKind, Json::Value& request);
  HRESULT HandleGetLandingPageParams(uint32_t browserKind, Json::Value& request);

  // The toolbar's per-user settings and the page-analysis servers; each call connects on its own.
  // Outputs are written on success only, except ReadPellickConfig, which keeps what it read before
  // a failing step.
  HRESULT GetDefaultSearchSettingsUrl(CStringW& url);
  HRESULT GetDefaultSearchUrl(const WCHAR* valueName, CStringW& url);
  HRESULT GetHomePageUrl(CStringW& url);
  HRESULT GetSearchBoxBornDate(uint32_t browserKind, CStringW& text);
  // A settings manager of the caller's own, from the toolbar readers' library.
  qv::Result GetToolbarSettingsManager(qv::ISettingsManager** out);
  static HRESULT ReadPellickConfig(CStringW& server, CStringW& reportServer, bool& secureLookup);

  // The slow requests. "resolveIp" and "openMainUISettings" only queue their work on the
  // dispatcher's own small pool and return; the host name's answer goes out from there.
  HRESULT HandleResolveIp(uint32_t browserKind, Json::Value& request);
  HRESULT HandleOpenMainUISettings(uint32_t browserKind, Json::Value& request);
  bool HandlePvoOrderReceived(uint32_t browserKind, Json::Value& request);
  HRESULT HandleShowKeepChangeDlg(uint32_t browserKind, Json::Value& request);
  HRESULT HandleUninstallLegacyLockwellExtension(uint32_t browserKind, Json::Value& request);

 protected:
  void Uninitialize() override;

  // Fills the handler table; runs once, as Initialize's last step.
  virtual HRESULT RegisterHandlers();
  // Takes the process's tab-model broker into m_broker; E_OUTOFMEMORY when there is none. A
  // dispatcher built without the tab model overrides it.
  virtual HRESULT TakeBroker();
  // One row of the table; the first registration of a name stays.
  virtual void InsertHandler(const char* messageName, ExtensionMessageHandler handler);
  // A row whose handler gives an HRESULT: the entry answers true when it is not negative.
  void InsertHResultHandler(const char* messageName, std::function<HRESULT(uint32_t, Json::Value&)> handler);

 private:
  // "windowId" and "tabId" handed to one operation of the tab model.
  bool RunTabOperation(uint32_t browserKind, Json::Value& message, const char* handler,
                       HRESULT (PluginManager::*operation)(int32_t, uint32_t));
  // Attaches the feature unless the wrapper already holds it; E_FAIL or the manager's failure.
  HRESULT AttachFeature(const GUID& featureId, tlk::CFeatureWrapper& wrapper);
  // The pool of the slow requests: started by Initialize, shut down by Uninitialize.
  HRESULT StartSlowRequests();
  void StopSlowRequests();
  // The name's addresses, answered to the window; runs on the slow-request pool, whose stop event
  // `stop` ends it between look-ups, unanswered.
  void ResolveAndReply(qv::IHostResolver* resolver, HANDLE stop, uint32_t browserKind, uint32_t windowId,
                       const qv::WString& hostName, const Json::Value& request);
  HRESULT ReplyResolved(uint32_t browserKind, uint32_t windowId, const Json::Value& request, const CStringW& address);

  INativeHostSender* m_sender = nullptr;  // not owned
  ScriptHost_Stats m_stats;
  qv::CObjectPtr<PluginManagerBroker> m_broker;
  qv::CObjectPtr<JScriptProxy> m_proxy;
  qv::CObjectPtr<qv::IHostResolver> m_resolver;
  // By UTF-8 message name, compared exactly; fixed once Initialize has filled it. Hashed, and
  // looked up by the message's own text without a copy: every incoming message asks it.
  struct CNameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
  };
  std::unordered_map<std::string, ExtensionMessageHandler, CNameHash, std::equal_to<>> m_handlers;
  ScriptHost_Settings m_settings;
  ScriptHost_FormData m_formData;
  // Name resolutions and the settings window run here, never on the message pool's workers.
  tlk::CWorkItemPool m_slowRequests;
  qv::CCriticalSection m_slowRequestsLock;  // guards starting and stopping the pool
  bool m_slowRequestsStarted = false;
  std::atomic<uint32_t> m_resolutions{0};   // waiting or running
  std::atomic<bool> m_uiCommandBusy{false};
  tlk::CFeatureManager m_featureManager;
  tlk::CFeatureWrapper m_sitelumeFeature;
  tlk::CFeatureWrapper m_productAttributes;
  // The settings library of the toolbar's reads, loaded and its signature checked once: loaded per
  // read, every read paid the whole check (tens of milliseconds). Each read still makes a settings
  // manager, its connection, of its own.
  qv::CSettingsManagerLoader m_toolbarSettings;  // safe from any thread
};
