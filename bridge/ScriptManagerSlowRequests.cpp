// Host-name resolution, the settings window, order notices, keep-change dialogs and the legacy
// extension's removal. A name resolution and the settings window can take minutes, so they run on
// the dispatcher's own small pool and never hold a message worker.
#include "ScriptManager.h"

#include <memory>

#include "RequestParam.h"
#include "TLK_WorkItemThunk.h"
#include "TabInstance.h"
#include "Utf8Text.h"
#include "product/UiSharedStub.h"
#include "product/UsageStats.h"
#include "qvExceptionInfo.h"
#include "qvKeyValueCollection.h"
#include "qvWString.h"

namespace {

// Resolutions waiting or running; past that the extension is answered at once, with no address.
constexpr uint32_t kMaxResolutions = 8;

// The settings window: the main user interface's command, the page it opens and its section.
constexpr GUID CMD_OPEN_SETTINGS = {0x8846A65B, 0xF6D4, 0x44CB, {0xA8, 0xD0, 0xAE, 0x96, 0x31, 0x03, 0x4E, 0x47}};
constexpr GUID SETTINGS_PAGE = {0x154AC05E, 0xDF8C, 0x44B5, {0x93, 0x72, 0xC6, 0x1E, 0x66, 0x26, 0xEE, 0x58}};
constexpr uint64_t KEY_SETTINGS_PAGE = 1;
constexpr uint64_t KEY_SETTINGS_SECTION = 100;
constexpr uint32_t SETTINGS_SECTION = 22;

// The toolbar's order notice.
constexpr uint64_t KEY_ORDER_TYPE = 1;
constexpr uint64_t KEY_ORDER_GUARANTEE = 2;

// One queued slow request. Once armed, `release` runs when the pool is done with the item, whether
// it ran or was freed unrun at shutdown, so a slot it took is always given back.
class CSlowRequest : public tlk::CWorkItemThunk {
 public:
  CSlowRequest(Callable work, std::function<void()> release)
      : CWorkItemThunk(std::move(work)), m_release(std::move(release)) {}
  ~CSlowRequest() override {
    if (m_armed) m_release();
  }
  CSlowRequest(const CSlowRequest&) = delete;
  CSlowRequest& operator=(const CSlowRequest&) = delete;

  void Arm() noexcept { m_armed = true; }

 private:
  std::function<void()> m_release;
  bool m_armed = false;
};

bool ReadWindowAndTab(const Json::Value& request, const char* handler, RequestParam<uint32_t>& windowId,
                      RequestParam<uint32_t>& tabId) {
  if (!ReadUIntParam(windowId, request) || !ReadUIntParam(tabId, request)) {
    QV_TRACE_ERROR(1910, TEXT("%hs: no windowId or tabId"), handler);
    return false;
  }
  return true;
}

}  // namespace

HRESULT ScriptManager::StartSlowRequests() {
  qv::CCriticalSectionGuard guard(m_slowRequestsLock);
  if (m_slowRequestsStarted) return S_OK;
  const HRESULT hr = m_slowRequests.Start();
  if (FAILED(hr)) {
    QV_TRACE_ERROR(1911, TEXT("slow requests: pool not started (0x%08X)"), static_cast<uint32_t>(hr));
    return hr;
  }
  m_slowRequestsStarted = true;
  return S_OK;
}

void ScriptManager::StopSlowRequests() {
  qv::CCriticalSectionGuard guard(m_slowRequestsLock);
  if (!m_slowRequestsStarted) return;
  // Sets the stop event that a waiting settings-window command watches, then waits for the items;
  // those not yet taken are freed unrun.
  const HRESULT hr = m_slowRequests.Shutdown();
  if (FAILED(hr)) QV_TRACE_ERROR(1912, TEXT("slow requests: shutdown gave 0x%08X"), static_cast<uint32_t>(hr));
  m_slowRequestsStarted = false;
}

HRESULT ScriptManager::HandleResolveIp(uint32_t browserKind, Json::Value& request) {
  qv::CExceptionInfo info;
  try {
    RequestParam<uint32_t> windowId{"windowId"};
    RequestParam<uint32_t> tabId{"tabId"};
    RequestParam<qv::WString> hostName{"hostName"};
    if (!ReadWindowAndTab(request, "resolveIp", windowId, tabId) || !ReadStringParam(hostName, request)) {
      QV_TRACE_ERROR(1913, TEXT("resolveIp: a member is missing or unreadable"));
      return E_INVALIDARG;
    }
    if (!m_resolver) {
      QV_TRACE_ERROR(1914, TEXT("resolveIp: no host-name resolver"));
      return E_FAIL;
    }
    const uint32_t window = windowId.value;
    auto item = std::make_unique<CSlowRequest>(
        [this, resolver = m_resolver, browserKind, window, host = std::move(hostName.value),
         copy = request](HANDLE stop) { ResolveAndReply(resolver, stop, browserKind, window, host, copy); },
        [this] { m_resolutions.fetch_sub(1, std::memory_order_acq_rel); });
    const uint32_t waiting = m_resolutions.fetch_add(1, std::memory_order_acq_rel);
    item->Arm();
    if (waiting >= kMaxResolutions) {
      QV_TRACE_WARNING(1915, TEXT("resolveIp: %u resolutions wait already; answered without an address"), waiting);
      return ReplyResolved(browserKind, window, request, CStringW());
    }
    const HRESULT queued = m_slowRequests.Queue(item.get());
    if (FAILED(queued)) {
      QV_TRACE_WARNING(1916, TEXT("resolveIp: not queued (0x%08X); answered without an address"),
                       static_cast<uint32_t>(queued));
      return ReplyResolved(browserKind, window, request, CStringW());
    }
    item.release();  // the pool's now
    return S_OK;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

void ScriptManager::ResolveAndReply(qv::IHostResolver* resolver, HANDLE stop, uint32_t browserKind, uint32_t windowId,
                                    const qv::WString& hostName, const Json::Value& request) {
  // A look-up cannot be broken off, and the dispatcher's stop waits for it: once the stop event is
  // set, no further look-up starts and nothing is answered to an extension that is going away.
  const auto stopping = [stop] {
    if (stop == nullptr || WaitForSingleObject(stop, 0) != WAIT_OBJECT_0) return false;
    QV_TRACE_INFO(1935, TEXT("resolveIp: the dispatcher stops; not answered"));
    return true;
  };
  if (stopping()) return;
  CStringW ipv4;
  CStringW ipv6;
  HRESULT hr = ResolveHostWithResolver(resolver, hostName.c_str(), ipv4, ipv6);
  if (FAILED(hr)) QV_TRACE_WARNING(1917, TEXT("resolveIp: the resolver failed (0x%08X)"), static_cast<uint32_t>(hr));
  if (stopping()) return;
  if (ipv4.IsEmpty() && ipv6.IsEmpty()) {
    QV_TRACE_INFO(1918, TEXT("resolveIp: no address from the resolver; asking the system"));
    hr = ResolveHostWithGetAddrInfo(hostName.c_str(), ipv4, ipv6);
    if (FAILED(hr)) QV_TRACE_WARNING(1919, TEXT("resolveIp: the system gave 0x%08X"), static_cast<uint32_t>(hr));
    if (stopping()) return;
  }
  ReplyResolved(browserKind, windowId, request, ipv4.IsEmpty() ? ipv6 : ipv4);
}

HRESULT ScriptManager::ReplyResolved(uint32_t browserKind, uint32_t windowId, const Json::Value& request,
                                     const CStringW& address) {
  Json::Value reply = request;
  reply["resolvedIp"] = Utf8Text::FromWide(qv::WStringView(address.GetString(), address.GetLength()));
  const HRESULT hr = SendReply(browserKind, windowId, reply);
  if (FAILED(hr)) QV_TRACE_ERROR(1920, TEXT("resolveIp: answer not sent (0x%08X)"), static_cast<uint32_t>(hr));
  return hr;
}

HRESULT ScriptManager::HandleOpenMainUISettings(uint32_t, Json::Value& request) {
  qv::CExceptionInfo info;
  try {
    RequestParam<uint32_t> windowId{"windowId"};
    RequestParam<uint32_t> tabId{"tabId"};
    if (!ReadWindowAndTab(request, "openMainUISettings", windowId, tabId)) return E_INVALIDARG;
    qv::CObjectPtr<qv::IKeyValueCollection> params;
    params.Attach(qv::CKeyValueCollectionImpl::Create());
    if (!params || !params->SetGuid(KEY_SETTINGS_PAGE, &SETTINGS_PAGE) ||
        !params->SetDWORD(KEY_SETTINGS_SECTION, SETTINGS_SECTION)) {
      QV_TRACE_ERROR(1921, TEXT("openMainUISettings: no command collection"));
      return E_OUTOFMEMORY;
    }
    auto item = std::make_unique<CSlowRequest>(
        [params](HANDLE stop) {
          // What the user interface answers is not the extension's business; the stop event ends
          // the stub's waits when the dispatcher goes.
          const HRESULT hr = uiSharedStub::ExecuteUICommand(CMD_OPEN_SETTINGS, params, stop);
          QV_TRACE_INFO(1922, TEXT("openMainUISettings: the command gave 0x%08X"), static_cast<uint32_t>(hr));
        },
        [this] { m_uiCommandBusy.store(false, std::memory_order_release); });
    if (m_uiCommandBusy.exchange(true, std::memory_order_acq_rel)) {
      QV_TRACE_INFO(1923, TEXT("openMainUISettings: a settings window request still runs; this one is dropped"));
      return S_FALSE;
    }
    item->Arm();
    const HRESULT queued = m_slowRequests.Queue(item.get());
    if (FAILED(queued)) {
      QV_TRACE_ERROR(1924, TEXT("openMainUISettings: not queued (0x%08X)"), static_cast<uint32_t>(queued));
      return queued;
    }
    item.release();  // the pool's now
    return S_OK;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

bool ScriptManager::HandlePvoOrderReceived(uint32_t browserKind, Json::Value& request) {
  return GuardedHandler([&] {
    RequestParam<uint32_t> windowId{"windowId"};
    RequestParam<uint32_t> tabId{"tabId"};
    RequestParam<qv::WString> guaranteeId{"pvoGuaranteeId"};
    RequestParam<qv::WString> type{"pvoType"};
    if (!ReadWindowAndTab(request, "pvoOrderReceived", windowId, tabId) || !ReadStringParam(guaranteeId, request) ||
        !ReadStringParam(type, request)) {
      QV_TRACE_ERROR(1925, TEXT("pvoOrderReceived: a member is missing or unreadable"));
      return false;
    }
    // Checked before the tab is looked up, so that a notice without its texts changes nothing.
    if (guaranteeId.value.empty() || type.value.empty()) {
      QV_TRACE_ERROR(1926, TEXT("pvoOrderReceived: an empty pvoGuaranteeId or pvoType"));
      return false;
    }
    qv::CObjectPtr<TabInstance> tab;
    tab.Attach(GetOrCreateTab(browserKind, windowId.value, tabId.value));
    if (!tab) {
      QV_TRACE_ERROR(1927, TEXT("pvoOrderReceived: no tab %u in window %u"), tabId.value, windowId.value);
      return false;
    }
    qv::CObjectPtr<qv::IKeyValueCollection> notice;
    notice.Attach(qv::CKeyValueCollectionImpl::Create());
    if (!notice || !notice->SetStringW(KEY_ORDER_TYPE, type.value.c_str()) ||
        !notice->SetStringW(KEY_ORDER_GUARANTEE, guaranteeId.value.c_str())) {
      QV_TRACE_ERROR(1928, TEXT("pvoOrderReceived: no notice collection"));
      return false;
    }
    // Under the tab's lock; a tab without a toolbar traces and drops it.
    tab->PostScriptEvent(notice);
    return true;
  });
}

HRESULT ScriptManager::HandleShowKeepChangeDlg(uint32_t browserKind, Json::Value& request) {
  if (browserKind != BROWSER_KIND_CHROME) {
    QV_TRACE_ERROR(1929, TEXT("ShowKeepChangeDlg: browser kind %u"), browserKind);
    return E_FAIL;
  }
  qv::CExceptionInfo info;
  try {
    RequestParam<uint32_t> members[] = {{"windowId"}, {"tabId"}, {"dlgType"}};
    for (RequestParam<uint32_t>& member : members) {
      if (!ReadUIntParam(member, request)) QV_TRACE_INFO(1930, TEXT("ShowKeepChangeDlg: no %hs; 0 taken"), member.name);
    }
    const uint32_t windowId = members[0].value;
    qv::CObjectPtr<TabInstance> tab;
    tab.Attach(GetOrCreateTab(BROWSER_KIND_CHROME, windowId, members[1].value));
    if (!tab) {
      QV_TRACE_ERROR(1931, TEXT("ShowKeepChangeDlg: no tab %u in window %u"), members[1].value, windowId);
      return S_OK;
    }
    // 1: a subscriber stopped the guided flow. Everything else, failures included, counts as shown.
    const HRESULT shown = tab->ShowKeepChangeDialog(members[2].value);
    Json::Value reply = request;
    reply["status"] = shown == S_FALSE ? "false" : "true";
    const HRESULT hr = SendReply(BROWSER_KIND_CHROME, windowId, reply);
    if (FAILED(hr)) {
      QV_TRACE_ERROR(1932, TEXT("ShowKeepChangeDlg: answer not sent (0x%08X)"), static_cast<uint32_t>(hr));
      return hr;
    }
    return S_OK;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

HRESULT ScriptManager::HandleUninstallLegacyLockwellExtension(uint32_t browserKind, Json::Value& request) {
  if (browserKind != BROWSER_KIND_CHROME) {
    QV_TRACE_ERROR(1933, TEXT("uninstallLegacyLockwellExtension: browser kind %u"), browserKind);
    return E_FAIL;
  }
  qv::CExceptionInfo info;
  try {
    RequestParam<uint32_t> windowId{"windowId"};
    RequestParam<uint32_t> tabId{"tabId"};
    if (!ReadWindowAndTab(request, "uninstallLegacyLockwellExtension", windowId, tabId)) return E_INVALIDARG;
    // Made here when the module has not seen the tab yet.
    qv::CObjectPtr<TabInstance> tab;
    tab.Attach(GetOrCreateTab(BROWSER_KIND_CHROME, windowId.value, tabId.value));
    if (!tab) {
      QV_TRACE_ERROR(1934, TEXT("uninstallLegacyLockwellExtension: no tab %u in window %u"), tabId.value,
                     windowId.value);
      return S_OK;
    }
    return tab->UninstallLegacyExtension();
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}
