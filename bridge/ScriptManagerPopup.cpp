// The site-rating popup of a tab: handed to the tab's toolbar host, which shows it later on the
// tab's own thread.
#include "RequestParam.h"
#include "ScriptManager.h"
#include "TabInstance.h"

bool ScriptManager::HandleShowSitelumePopupBrowser(uint32_t browserKind, Json::Value& message) {
  return GuardedHandler([&] {
    RequestParam<uint32_t> windowId{"windowId"};
    RequestParam<uint32_t> tabId{"tabId"};
    if (!ReadUIntParam(windowId, message) || !ReadUIntParam(tabId, message)) {
      QV_TRACE_ERROR(1545, TEXT("showSitelumePopupBrowser: no windowId or tabId"));
      return false;
    }
    qv::CObjectPtr<TabInstance> tab;
    tab.Attach(GetOrCreateTab(browserKind, windowId.value, tabId.value));
    if (!tab) {
      QV_TRACE_ERROR(1546, TEXT("showSitelumePopupBrowser: no tab %u in window %u"), tabId.value, windowId.value);
      return false;
    }
    // Only queued: a tab without a toolbar host drops the request, which is no failure here.
    const HRESULT hr = tab->ShowSitelumePopup();
    if (FAILED(hr)) {
      QV_TRACE_INFO(1547, TEXT("showSitelumePopupBrowser: tab %u: 0x%08X"), tabId.value, static_cast<uint32_t>(hr));
    }
    return true;
  });
}
