// Navigation and document messages: what a tab's page is doing, handed to the tab, which fires the
// framework's navigation and document events.
#include "RequestParam.h"
#include "ScriptManager.h"
#include "TabInstance.h"
#include "dom/DOMDocumentImpl.h"

namespace {

// An optional member; a missing one is traced and keeps the default.
template <class T, class Reader>
void ReadOptional(RequestParam<T>& param, const Json::Value& message, Reader reader, const char* handler) {
  if (!reader(param, message)) {
    QV_TRACE_INFO(640, u"%hs: no %hs", handler, param.name);
  }
}

}  // namespace

bool ScriptManager::HandleChromeOnNavEvent(uint32_t browserKind, Json::Value& message) {
  return GuardedHandler([&] {
    RequestParam<uint32_t> windowId{"windowId"};
    RequestParam<uint32_t> tabId{"tabId"};
    RequestParam<bool> topLevel{"topLevel"};
    RequestParam<bool> beginNav{"beginNav"};
    RequestParam<std::u16string> url{"documentURL"};
    RequestParam<uint32_t> frameId{"frameid"};
    RequestParam<std::u16string> snapshot{"collectionData"};
    if (!ReadUIntParam(windowId, message) || !ReadUIntParam(tabId, message) || !ReadBoolParam(topLevel, message) ||
        !ReadBoolParam(beginNav, message) || !ReadStringParam(url, message) || !ReadUIntParam(frameId, message)) {
      QV_TRACE_ERROR(641, u"chromeOnNavEvent: a member is missing or unreadable");
      return false;
    }
    ReadOptional(snapshot, message, ReadStringParam, "chromeOnNavEvent");
    qv::CObjectPtr<TabInstance> tab;
    tab.Attach(GetOrCreateTab(browserKind, windowId.value, tabId.value));
    if (!tab) {
      QV_TRACE_ERROR(642, u"chromeOnNavEvent: no tab %u", tabId.value);
      return false;
    }
    tab->OnNavEvent(url.value.c_str(), topLevel.value, beginNav.value, frameId.value, windowId.value,
                    snapshot.value.c_str());
    return true;
  });
}

bool ScriptManager::HandleChromeOnTabUpdated(uint32_t browserKind, Json::Value& message) {
  return GuardedHandler([&] {
    RequestParam<uint32_t> windowId{"windowId"};
    RequestParam<uint32_t> tabId{"tabId"};
    RequestParam<std::u16string> url{"documentURL"};
    RequestParam<std::u16string> status{"status"};
    if (!ReadUIntParam(windowId, message) || !ReadUIntParam(tabId, message) || !ReadStringParam(url, message) ||
        !ReadStringParam(status, message)) {
      QV_TRACE_ERROR(643, u"chromeOnTabUpdated: a member is missing or unreadable");
      return false;
    }
    qv::CObjectPtr<TabInstance> tab;
    tab.Attach(GetOrCreateTab(browserKind, windowId.value, tabId.value));
    if (!tab) {
      QV_TRACE_ERROR(644, u"chromeOnTabUpdated: no tab %u", tabId.value);
      return false;
    }
    const bool loading = status.value == u"loading";
    const bool complete = status.value == u"complete";
    if (!loading && !complete) {
      QV_TRACE_INFO(645, u"chromeOnTabUpdated: status %s", status.value.c_str());
      return false;
    }
    tab->OnTabUpdated(loading, complete, url.value.c_str(), this);
    return true;
  });
}

bool ScriptManager::HandleDomContentLoaded(uint32_t browserKind, Json::Value& message) {
  return GuardedHandler([&] {
    RequestParam<uint32_t> windowId{"windowId"};
    RequestParam<uint32_t> tabId{"tabId"};
    RequestParam<uint32_t> frameId{"frameid"};
    RequestParam<bool> topLevel{"topLevel"};
    RequestParam<std::u16string> url{"documentURL"};
    if (!ReadUIntParam(windowId, message) || !ReadUIntParam(tabId, message) || !ReadUIntParam(frameId, message) ||
        !ReadBoolParam(topLevel, message) || !ReadStringParam(url, message)) {
      QV_TRACE_ERROR(646, u"domContentLoaded: a member is missing or unreadable");
      return false;
    }
    RequestParam<std::u16string> snapshot{"collectionData"};
    const bool hasSnapshot = ReadStringParam(snapshot, message);
    if (!hasSnapshot) QV_TRACE_INFO(640, u"domContentLoaded: no collectionData");
    // The window's geometry; a negative or unreadable value counts as missing.
    RequestParam<uint32_t> geometry[] = {{"screenX"}, {"screenY"}, {"outerWidth"}, {"outerHeight"}};
    bool hasGeometry = true;
    for (RequestParam<uint32_t>& value : geometry) {
      if (!ReadUIntParam(value, message)) {
        QV_TRACE_INFO(640, u"domContentLoaded: no %hs", value.name);
        hasGeometry = false;
      }
    }

    qv::CObjectPtr<TabInstance> tab;
    tab.Attach(GetOrCreateTab(browserKind, windowId.value, tabId.value));
    if (!tab) {
      QV_TRACE_ERROR(647, u"domContentLoaded: no tab %u", tabId.value);
      return false;
    }
    if (hasGeometry) {
      // The centre of the browser window lies in its page area.
      const int64_t x = int64_t{geometry[0].value} + geometry[2].value / 2;
      const int64_t y = int64_t{geometry[1].value} + geometry[3].value / 2;
      if (x <= INT32_MAX && y <= INT32_MAX) {
        tab->FindTabWindowFromPoint(static_cast<int32_t>(x), static_cast<int32_t>(y));
      }
    }

    qv::CObjectPtr<IDOMDocument> document;
    const HRESULT hr = DOMDocumentImpl::Create(browserKind, tab, document.Receive());
    if (FAILED(hr) || !document) {
      QV_TRACE_ERROR(648, u"domContentLoaded: no document: 0x%08X", hr);
      return false;
    }
    document->SetTabId(tabId.value);
    document->SetFrameId(frameId.value);
    document->SetWindowId(windowId.value);
    document->SetUrl(url.value.c_str());
    if (hasSnapshot) document->LoadJson(snapshot.value.c_str());
    RequestParam<std::u16string> title{"documentTitle"};
    if (ReadStringParam(title, message)) document->SetTitle(title.value.c_str());
    RequestParam<std::u16string> referrer{"documentReferrer"};
    if (ReadStringParam(referrer, message)) document->SetReferrer(referrer.value.c_str());
    RequestParam<std::u16string> readyState{"documentReadyState"};
    if (ReadStringParam(readyState, message)) document->SetReadyState(readyState.value.c_str());

    tab->OnDocumentComplete(frameId.value, topLevel.value, url.value.c_str());
    tab->OnDOMContentLoaded(this, frameId.value, document, topLevel.value, url.value.c_str());
    return true;
  });
}
