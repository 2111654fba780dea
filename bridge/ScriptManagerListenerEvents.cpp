// Page events for the DOM event listener that a feature plug-in attached to a tab's document:
// checked, packed into one listener call and posted to the UI thread, where the listener runs
// after the handler has returned.
#include "BrowserInstance.h"
#include "RequestParam.h"
#include "ScriptManager.h"
#include "TabInstance.h"
#include "Utf8Text.h"
#include "VariantGuard.h"
#include "dom/DOMElementImpl.h"
#include "qvStringConvert.h"
#include "qvWString.h"

namespace {

constexpr const WCHAR* kContentWindowClass = TEXT("Chrome_RenderWidgetHostHWND");
constexpr const WCHAR* kFrameWindowClass = TEXT("Chrome_WidgetWin_1");

// An HRESULT handler's body under the handlers' catch clauses: a caught exception (a member that
// cannot be converted, memory) is traced and gives E_OUTOFMEMORY.
template <class Body>
HRESULT GuardedHResult(Body&& body) {
  HRESULT hr = E_OUTOFMEMORY;
  GuardedHandler([&] {
    hr = body();
    return true;
  });
  return hr;
}

bool HasClass(HWND window, const WCHAR* className) {
  WCHAR name[64] = {};
  GetClassNameW(window, name, 64);
  return _wcsicmp(name, className) == 0;
}

// Keeps the tab's window handles current: when the tab or its browser window has none that is
// still a window, they are taken from the foreground window. That window is trusted to show the
// tab, whichever page it shows.
void RefreshTabWindows(TabInstance* tab) {
  qv::CObjectPtr<BrowserInstance> browser;
  const HWND tabWindow = tab->GetTabWindow();
  if (FAILED(tab->GetBrowserInstance(browser.Receive()))) {
    QV_TRACE_INFO(1580, TEXT("zrPellick: tab %u has no browser window"), tab->GetBoundTabId());
  }
  const HWND frameWindow = browser ? browser->GetBrowserWindow() : nullptr;
  if (tabWindow != nullptr && frameWindow != nullptr && IsWindow(tabWindow) && IsWindow(frameWindow)) {
    return;
  }
  const HWND foreground = GetForegroundWindow();
  if (HasClass(foreground, kContentWindowClass)) {
    tab->SetTabWindow(foreground);
    const HWND parent = GetParent(foreground);
    if (parent != nullptr && IsWindow(parent) && HasClass(parent, kFrameWindowClass) && browser) {
      browser->SetBrowserWindow(parent);
    }
  } else if (HasClass(foreground, kFrameWindowClass)) {
    const HWND content = FindWindowExW(foreground, nullptr, kContentWindowClass, nullptr);
    if (content != nullptr && IsWindow(content)) {
      tab->SetTabWindow(content);
      if (browser) browser->SetBrowserWindow(foreground);
    } else {
      QV_TRACE_WARNING(1581, TEXT("zrPellick: browser frame without content window (%u)"), GetLastError());
    }
  } else {
    QV_TRACE_INFO(1582, TEXT("zrPellick: the foreground window is no browser window"));
  }
}

// A member the message must have; traced when it is missing.
const Json::Value* Require(const Json::Value& message, const char* name, const char* handler) {
  const Json::Value* value = JsonMember::Find(message, name);
  if (value == nullptr) {
    QV_TRACE_ERROR(1583, TEXT("%hs: no %hs"), handler, name);
  }
  return value;
}

// The listener owns the element it is handed; a call that is not run gives it back here.
void ReleaseElement(uint64_t data) {
  reinterpret_cast<IDOMElement*>(static_cast<uintptr_t>(data))->Release();
}

// The call's value: an array of two VARIANTs, the frame id as decimal text and `second`.
HRESULT MakeElementEventValue(uint32_t frameId, const VARIANT& second, VARIANT& value) {
  CStringW frameText;
  if (!qv::CStringConvert::Format(frameText, TEXT("%u"), frameId)) return E_OUTOFMEMORY;
  CVariantGuard first;
  first.value.bstrVal = SysAllocString(frameText.GetString());
  if (first.value.bstrVal == nullptr) return E_OUTOFMEMORY;
  first.value.vt = VT_BSTR;
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  if (array == nullptr) return E_OUTOFMEMORY;
  VariantClear(&value);
  value.vt = VT_ARRAY | VT_VARIANT;
  value.parray = array;
  LONG index = 0;
  HRESULT hr = SafeArrayPutElement(array, &index, &first.value);
  index = 1;
  if (SUCCEEDED(hr)) hr = SafeArrayPutElement(array, &index, const_cast<VARIANT*>(&second));
  return hr;
}

// Steps shared by "zrPellick" and "zrPellickMouseUp": the element of "collectionData"[0]."prop",
// then one listener call that carries it.
HRESULT DispatchElementEvent(JScriptProxy* proxy, const Json::Value& message, const char* handler,
                             const WCHAR* eventName, uint32_t tabId, uint32_t windowId, uint32_t frameId,
                             const VARIANT& second) {
  const Json::Value* collection = Require(message, "collectionData", handler);
  if (collection == nullptr) return E_FAIL;
  // jsoncpp refuses an index into a value that is neither an array nor null by throwing.
  const Json::Value& entry = (*collection)[0u];
  if (entry.size() == 0) {
    QV_TRACE_ERROR(1584, TEXT("%hs: no first entry in collectionData"), handler);
    return E_INVALIDARG;
  }
  const Json::Value* prop = Require(entry, "prop", handler);
  if (prop == nullptr) return E_FAIL;
  const qv::WString elementText = Utf8Text::ToWide(prop->asString());
  if (elementText.empty()) {
    QV_TRACE_ERROR(1585, TEXT("%hs: empty prop"), handler);
    return E_FAIL;
  }
  IDOMElement* element = nullptr;
  HRESULT hr = DOMElementImpl::CreateFromJson(elementText.c_str(), &element);
  if (FAILED(hr) || element == nullptr) {
    QV_TRACE_ERROR(1586, TEXT("%hs: no element: 0x%08X"), handler, static_cast<uint32_t>(hr));
    if (element != nullptr) element->Release();
    return FAILED(hr) ? hr : E_FAIL;
  }
  const uint64_t data = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(element));
  CVariantGuard value;
  CVariantGuard extra;
  hr = MakeElementEventValue(frameId, second, value.value);
  if (FAILED(hr)) {
    ReleaseElement(data);
    return hr;
  }
  if (proxy == nullptr) {
    QV_TRACE_ERROR(1587, TEXT("%hs: no JScriptProxy"), handler);
    ReleaseElement(data);
    return E_FAIL;
  }
  // From here the call owns the element: the listener gets it, or the call gives it back.
  hr = proxy->DispatchToListener(static_cast<int32_t>(tabId), static_cast<int32_t>(windowId), eventName,
                                 value.value, 2, data, extra.value, &ReleaseElement);
  if (FAILED(hr)) {
    QV_TRACE_ERROR(1588, TEXT("%hs: tab %u: 0x%08X"), handler, tabId, static_cast<uint32_t>(hr));
  }
  return hr;
}

}  // namespace

HRESULT ScriptManager::HandleZrPellick(uint32_t browserKind, Json::Value& message) {
  return GuardedHResult([&]() -> HRESULT {
    const Json::Value* windowId = Require(message, "windowId", "zrPellick");
    const Json::Value* tabId = Require(message, "tabId", "zrPellick");
    if (windowId == nullptr || tabId == nullptr) return E_INVALIDARG;
    const uint32_t window = windowId->asUInt();
    const uint32_t tabNumber = tabId->asUInt();

    qv::CObjectPtr<PluginManager> manager;
    manager.Attach(GetPluginManager(browserKind));
    if (!manager) return E_FAIL;
    qv::CObjectPtr<TabInstance> tab;
    if (FAILED(manager->FindTab(tabNumber, tab.Receive())) || !tab) {
      QV_TRACE_ERROR(1589, TEXT("zrPellick: no tab %u"), tabNumber);
      return E_FAIL;
    }
    RefreshTabWindows(tab);

    const Json::Value* frameId = Require(message, "frameid", "zrPellick");
    if (frameId == nullptr) return E_INVALIDARG;
    const uint32_t frame = frameId->asUInt();
    const Json::Value* offset = Require(message, "offset", "zrPellick");
    if (offset == nullptr) return E_INVALIDARG;
    const qv::WString offsetText = Utf8Text::ToWide(offset->asString());
    CVariantGuard second;
    second.value.bstrVal = SysAllocString(offsetText.c_str());
    if (second.value.bstrVal == nullptr) return E_OUTOFMEMORY;
    second.value.vt = VT_BSTR;
    return DispatchElementEvent(GetScriptProxy(), message, "zrPellick", TEXT("zrPellick"), tabNumber, window, frame,
                                second.value);
  });
}

HRESULT ScriptManager::HandleZrPellickMouseUp(uint32_t, Json::Value& message) {
  return GuardedHResult([&]() -> HRESULT {
    const Json::Value* windowId = Require(message, "windowId", "zrPellickMouseUp");
    const Json::Value* tabId = Require(message, "tabId", "zrPellickMouseUp");
    const Json::Value* frameId = Require(message, "frameid", "zrPellickMouseUp");
    if (windowId == nullptr || tabId == nullptr || frameId == nullptr) return E_INVALIDARG;
    const uint32_t window = windowId->asUInt();
    const uint32_t tabNumber = tabId->asUInt();
    const uint32_t frame = frameId->asUInt();
    const Json::Value* button = Require(message, "button", "zrPellickMouseUp");
    if (button == nullptr) return E_INVALIDARG;
    CVariantGuard second;
    second.value.lVal = button->asInt();
    second.value.vt = VT_I4;
    return DispatchElementEvent(GetScriptProxy(), message, "zrPellickMouseUp", TEXT("zrPellickMouseUp"), tabNumber,
                                window, frame, second.value);
  });
}

HRESULT ScriptManager::HandleZrPellickScroll(uint32_t browserKind, Json::Value& message) {
  return GuardedHResult([&]() -> HRESULT {
    RequestParam<uint32_t> windowId{"windowId"};
    RequestParam<uint32_t> tabId{"tabId"};
    if (!ReadUIntParam(windowId, message) || !ReadUIntParam(tabId, message)) {
      QV_TRACE_ERROR(1590, TEXT("zrPellickScroll: no windowId or tabId"));
      return E_FAIL;
    }
    qv::CObjectPtr<TabInstance> tab;
    tab.Attach(GetOrCreateTab(browserKind, windowId.value, tabId.value));
    if (!tab) {
      QV_TRACE_ERROR(1591, TEXT("zrPellickScroll: no tab %u in window %u"), tabId.value, windowId.value);
      return E_FAIL;
    }
    JScriptProxy* proxy = GetScriptProxy();
    if (proxy == nullptr) {
      QV_TRACE_ERROR(1587, TEXT("zrPellickScroll: no JScriptProxy"));
      return E_FAIL;
    }
    CVariantGuard value;
    CVariantGuard extra;
    const HRESULT hr =
        proxy->DispatchToListener(static_cast<int32_t>(tabId.value), static_cast<int32_t>(windowId.value),
                                  TEXT("zrPellickScroll"), value.value, 1, 0, extra.value);
    if (FAILED(hr)) {
      QV_TRACE_ERROR(1588, TEXT("zrPellickScroll: tab %u: 0x%08X"), tabId.value, static_cast<uint32_t>(hr));
    }
    return hr;
  });
}
