// Navigation and document messages: what a tab's page is doing, handed to the tab, which fires the
// framework's navigation and document events.
#include "RequestParam.h"
#include "ScriptManager.h"
#include "TabInstance.h"
#include "dom/DOMDocumentImpl.h"
#include "qvWString.h"

namespace {

// An optional member; a missing one is traced and keeps the default.
template <class T, class Reader>
void ReadOptional(RequestParam<T>& param, const Json::Value& message, Reader reader, const char* handler) {
  // The reader's false only leads to a trace, so the caller goes on with whatever the parameter
  // was constructed with. The reader is a template argument, so one helper serves parameters of
  // different types.
  if (!reader(param, message)) {
    QV_TRACE_INFO(640, TEXT("%hs: no %hs"), handler, param.name);
  }
}

}  // namespace

// Six members are required and the snapshot is optional. The message is checked completely before
// the tab is looked up, because the lookup may create a tab and a refused message should leave
// none behind.
bool ScriptManager::HandleChromeOnNavEvent(uint32_t browserKind, Json::Value& message) {
  return GuardedHandler([&] {
    RequestParam<uint32_t> windowId{"windowId"};
    RequestParam<uint32_t> tabId{"tabId"};
    RequestParam<bool> topLevel{"topLevel"};
    RequestParam<bool> beginNav{"beginNav"};
    RequestParam<qv::WString> url{"documentURL"};
    RequestParam<uint32_t> frameId{"frameid"};
    RequestParam<qv::WString> snapshot{"collectionData"};
    // The chain stops at the first member that cannot be read, so the trace below cannot say which
    // one it was.
    if (!ReadUIntParam(windowId, message) || !ReadUIntParam(tabId, message) || !ReadBoolParam(topLevel, message) ||
        !ReadBoolParam(beginNav, message) || !ReadStringParam(url, message) || !ReadUIntParam(frameId, message)) {
      QV_TRACE_ERROR(641, TEXT("chromeOnNavEvent: a member is missing or unreadable"));
      return false;
    }
    ReadOptional(snapshot, message, ReadStringParam, "chromeOnNavEvent");
    qv::CObjectPtr<TabInstance> tab;
    // Attach takes over the reference that GetOrCreateTab hands out, so every return from here on
    // gives it back.
    tab.Attach(GetOrCreateTab(browserKind, windowId.value, tabId.value));
    if (!tab) {
      QV_TRACE_ERROR(642, TEXT("chromeOnNavEvent: no tab %u"), tabId.value);
      return false;
    }
    // A message without collectionData still reaches the tab, with the parameter's default text as
    // the snapshot.
    tab->OnNavEvent(url.value.c_str(), topLevel.value, beginNav.value, frameId.value, windowId.value,
                    snapshot.value.c_str());
    return true;
  });
}

// Turns the status text into two flags for the tab. False means a bad message, no tab, or a status
// that is not forwarded.
bool ScriptManager::HandleChromeOnTabUpdated(uint32_t browserKind, Json::Value& message) {
  return GuardedHandler([&] {
    RequestParam<uint32_t> windowId{"windowId"};
    RequestParam<uint32_t> tabId{"tabId"};
    RequestParam<qv::WString> url{"documentURL"};
    RequestParam<qv::WString> status{"status"};
    if (!ReadUIntParam(windowId, message) || !ReadUIntParam(tabId, message) || !ReadStringParam(url, message) ||
        !ReadStringParam(status, message)) {
      QV_TRACE_ERROR(643, TEXT("chromeOnTabUpdated: a member is missing or unreadable"));
      return false;
    }
    qv::CObjectPtr<TabInstance> tab;
    tab.Attach(GetOrCreateTab(browserKind, windowId.value, tabId.value));
    if (!tab) {
      QV_TRACE_ERROR(644, TEXT("chromeOnTabUpdated: no tab %u"), tabId.value);
      return false;
    }
    // At most one of the two can be true, and the check below lets only messages through where
    // exactly one is. "loading" gives true and false, "complete" gives false and true.
    const bool loading = status.value == TEXT("loading");
    const bool complete = status.value == TEXT("complete");
    if (!loading && !complete) {
      QV_TRACE_INFO(645, TEXT("chromeOnTabUpdated: status %s"), status.value.c_str());
      return false;
    }
    tab->OnTabUpdated(loading, complete, url.value.c_str(), this);
    return true;
  });
}

// Works in a fixed order: check the members, get the tab, look for its window, build a document
// for the frame, then fire two tab events. A missing optional member costs only the step that
// needs it.
bool ScriptManager::HandleDomContentLoaded(uint32_t browserKind, Json::Value& message) {
  return GuardedHandler([&] {
    RequestParam<uint32_t> windowId{"windowId"};
    RequestParam<uint32_t> tabId{"tabId"};
    RequestParam<uint32_t> frameId{"frameid"};
    RequestParam<bool> topLevel{"topLevel"};
    RequestParam<qv::WString> url{"documentURL"};
    if (!ReadUIntParam(windowId, message) || !ReadUIntParam(tabId, message) || !ReadUIntParam(frameId, message) ||
        !ReadBoolParam(topLevel, message) || !ReadStringParam(url, message)) {
      QV_TRACE_ERROR(646, TEXT("domContentLoaded: a member is missing or unreadable"));
      return false;
    }
    RequestParam<qv::WString> snapshot{"collectionData"};
    // Remembered until the document exists, so that LoadJson is called only with text that was
    // really in the message.
    const bool hasSnapshot = ReadStringParam(snapshot, message);
    if (!hasSnapshot) QV_TRACE_INFO(640, TEXT("domContentLoaded: no collectionData"));
    // The window's geometry; a negative or unreadable value counts as missing.
    RequestParam<uint32_t> geometry[] = {{"screenX"}, {"screenY"}, {"outerWidth"}, {"outerHeight"}};
    // One missing value is enough to skip the window lookup, but the loop still visits the rest,
    // so each missing name gets its own trace.
    bool hasGeometry = true;
    for (RequestParam<uint32_t>& value : geometry) {
      if (!ReadUIntParam(value, message)) {
        QV_TRACE_INFO(640, TEXT("domContentLoaded: no %hs"), value.name);
        hasGeometry = false;
      }
    }

    qv::CObjectPtr<TabInstance> tab;
    tab.Attach(GetOrCreateTab(browserKind, windowId.value, tabId.value));
    if (!tab) {
      QV_TRACE_ERROR(647, TEXT("domContentLoaded: no tab %u"), tabId.value);
      return false;
    }
    if (hasGeometry) {
      // The centre of the browser window lies in its page area.
      const int64_t x = int64_t{geometry[0].value} + geometry[2].value / 2;
      // With screenY 50 and outerHeight 800 this gives 50 + 400 = 450. The sum is made in 64 bits
      // because two 32-bit unsigned values could wrap round to a small, plausible coordinate.
      const int64_t y = int64_t{geometry[1].value} + geometry[3].value / 2;
      // Both operands are unsigned, so only the upper limit needs a check before the casts to
      // int32_t. A point beyond it skips the lookup, and the event is still delivered.
      if (x <= INT32_MAX && y <= INT32_MAX) {
        tab->FindTabWindowFromPoint(static_cast<int32_t>(x), static_cast<int32_t>(y));
      }
    }

    qv::CObjectPtr<IDOMDocument> document;
    // Each message gets a new document tied to the tab. It must be filled before the events below,
    // since the second one hands it on.
    const HRESULT hr = DOMDocumentImpl::Create(browserKind, tab, document.Receive());
    if (FAILED(hr) || !document) {
      QV_TRACE_ERROR(648, TEXT("domContentLoaded: no document: 0x%08X"), hr);
      return false;
    }
    document->SetTabId(tabId.value);
    document->SetFrameId(frameId.value);
    document->SetWindowId(windowId.value);
    document->SetUrl(url.value.c_str());
    if (hasSnapshot) document->LoadJson(snapshot.value.c_str());
    RequestParam<qv::WString> title{"documentTitle"};
    // Title, referrer and ready state are set only when they were read. Otherwise the new document
    // keeps its own initial value, and nothing is traced.
    if (ReadStringParam(title, message)) document->SetTitle(title.value.c_str());
    RequestParam<qv::WString> referrer{"documentReferrer"};
    if (ReadStringParam(referrer, message)) document->SetReferrer(referrer.value.c_str());
    RequestParam<qv::WString> readyState{"documentReadyState"};
    if (ReadStringParam(readyState, message)) document->SetReadyState(readyState.value.c_str());

    // Document completion is reported first, then DOMContentLoaded. Only the second call carries
    // the document and this manager.
    tab->OnDocumentComplete(frameId.value, topLevel.value, url.value.c_str());
    tab->OnDOMContentLoaded(this, frameId.value, document, topLevel.value, url.value.c_str());
    return true;
  });
}
