/*
 * Keeps an element's text and attributes in one map from names to owned BSTRs and sends them as a
 * single JSON message. The setters only store; Update checks the owner, the session and the
 * browser kind, and then PostProperties builds the message and posts it through JScriptProxy. The
 * element holds a reference to its owner from SetOwner until Uninitialize or the destructor.
 * m_lock covers both the owner and the map. GetRect is separate from this and works out a screen
 * rectangle from windows and the cursor.
 */
#include "UIElementBrowserActionImpl.h"

#include <json/json.h>

#include <new>
#include <string>

#include "UIHostSrvcImpl.h"
#include "bridge/JScriptProxy.h"
#include "bridge/JsonText.h"
#include "bridge/NativeHostMessage.h"
#include "bridge/Utf8Text.h"
#include "browser/BrowserInstance.h"
#include "browser/PluginManager.h"
#include "browser/TabInstance.h"
#include "qvExceptionInfo.h"
#include "qvLockGuard.h"
#include "qvModuleState.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace {

constexpr const WCHAR* EDIT_CLASS = TEXT("Chrome_AutocompleteEditView");
constexpr const WCHAR* OMNIBOX_CLASS = TEXT("Chrome_OmniboxView");

// The top of a window's chain: parents of child windows, owners of the others.
HWND TopOfChain(HWND window) {
  HWND current = window;
  // The cap of 64 steps ends the walk on any chain; the window reached by then is the answer.
  for (int depth = 0; current != nullptr && depth < 64; ++depth) {
    const bool child = (static_cast<DWORD>(GetWindowLongPtrW(current, GWL_STYLE)) & WS_CHILD) != 0;
    HWND next = child ? GetParent(current) : GetWindow(current, GW_OWNER);
    if (next == nullptr) {
      break;
    }
    current = next;
  }
  return current;
}

bool ClientRectOnScreen(HWND window, RECT* rect) {
  if (!GetClientRect(window, rect)) {
    return false;
  }
  // The corners are converted one by one because ClientToScreen takes a single point.
  POINT topLeft{rect->left, rect->top};
  POINT bottomRight{rect->right, rect->bottom};
  if (!ClientToScreen(window, &topLeft) || !ClientToScreen(window, &bottomRight)) {
    return false;
  }
  *rect = RECT{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
  return true;
}

HRESULT CopyOut(BSTR value, BSTR* out) {
  if (value == nullptr) {
    *out = nullptr;
    return S_OK;
  }
  // Copied by byte length, so zero characters inside the string survive.
  BSTR copy = SysAllocStringByteLen(reinterpret_cast<const char*>(value), SysStringByteLen(value));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = copy;
  return S_OK;
}

}  // namespace

UIElementBrowserActionImpl::UIElementBrowserActionImpl(uint32_t browserKind) : m_browserKind(browserKind) {
  qv::IncrementLiveObjectCount();
}

UIElementBrowserActionImpl::~UIElementBrowserActionImpl() {
  ClearProperties();
  if (m_owner != nullptr) {
    m_owner->Release();
    m_owner = nullptr;
  }
  qv::DecrementLiveObjectCount();
}

HRESULT UIElementBrowserActionImpl::Create(UIHostSrvcImpl* owner, uint32_t browserKind, IUIElement** out) {
  if (owner == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  auto* element = new (std::nothrow) UIElementBrowserActionImpl(browserKind);
  if (element == nullptr) {
    return E_OUTOFMEMORY;
  }
  qv::CObjectPtr<UIElementBrowserActionImpl> own(element);
  // On failure the early return leaves the element to the smart pointer; on success Detach passes
  // that pointer's reference to the caller.
  const HRESULT hr = element->SetOwner(owner);
  if (FAILED(hr)) {
    return hr;
  }
  *out = static_cast<IUIElement*>(own.Detach());
  return S_OK;
}

HRESULT UIElementBrowserActionImpl::SetOwner(UIHostSrvcImpl* owner) {
  qv::CLockGuard guard(m_lock);
  if (owner == nullptr) {
    return E_INVALIDARG;
  }
  // The new owner is referenced before the old one is released, so setting the same owner again
  // cannot destroy it in between.
  owner->AddRef();
  if (m_owner != nullptr) {
    m_owner->Release();
  }
  m_owner = owner;
  return S_OK;
}

qv::Result UIElementBrowserActionImpl::QueryInterface(const GUID& id, void** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IUIElement) {
    return qv::AnswerInterface(static_cast<IUIElement*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

void UIElementBrowserActionImpl::Uninitialize() {
  UIHostSrvcImpl* owner = nullptr;
  {
    qv::CLockGuard guard(m_lock);
    // The owner is only taken out under the lock and released after it, so whatever its last
    // Release sets off does not run with m_lock held.
    owner = m_owner;
    m_owner = nullptr;
    ClearProperties();
  }
  if (owner != nullptr) {
    owner->Release();
  }
}

// Takes no lock itself: Uninitialize calls it with m_lock held, and the destructor when no one
// else should hold the element.
void UIElementBrowserActionImpl::ClearProperties() {
  for (auto& property : m_properties) {
    if (property.second != nullptr) {
      SysFreeString(property.second);
    }
  }
  m_properties.clear();
}

HRESULT UIElementBrowserActionImpl::ReadProperty(const WCHAR* name, BSTR* out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  qv::CExceptionInfo info;
  try {
    qv::CLockGuard guard(m_lock);
    auto found = m_properties.find(qv::WString(name));
    // The copy is made under the lock, because a concurrent write would free the stored string. A
    // name that was not set gives S_OK and a null string, not an error.
    return CopyOut(found == m_properties.end() ? nullptr : found->second, out);
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return info.IsSet() ? E_OUTOFMEMORY : E_FAIL;
}

HRESULT UIElementBrowserActionImpl::WriteProperty(const WCHAR* name, const WCHAR* value) {
  qv::CExceptionInfo info;
  try {
    BSTR copy = nullptr;
    // Null does not remove the property: the name stays with a null string, which reads back as
    // null and is posted as empty text.
    if (value != nullptr) {
      copy = SysAllocString(value);
      if (copy == nullptr) {
        // The old value stays: a failed write loses nothing.
        QV_TRACE_ERROR(1, TEXT("UIElementBrowserActionImpl: property value not copied"));
        return E_OUTOFMEMORY;
      }
    }
    qv::CLockGuard guard(m_lock);
    // A new name gets a null slot here. A null name is stored under the empty name, which
    // PostProperties leaves out of the message.
    BSTR& slot = m_properties[qv::WString(name != nullptr ? name : TEXT(""))];
    if (slot != nullptr) {
      SysFreeString(slot);
    }
    slot = copy;
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return info.IsSet() ? E_OUTOFMEMORY : E_FAIL;
}

// The text is an ordinary map entry, so GetAttribute and SetAttribute reach it too under the name
// TEXT_PROPERTY. Both flags are ignored.
HRESULT UIElementBrowserActionImpl::GetText(BSTR* out, bool, bool) { return ReadProperty(TEXT_PROPERTY, out); }

HRESULT UIElementBrowserActionImpl::SetText(const WCHAR* text) { return WriteProperty(TEXT_PROPERTY, text); }

HRESULT UIElementBrowserActionImpl::GetAttribute(const WCHAR* name, BSTR* out) {
  if (name == nullptr) {
    return E_INVALIDARG;
  }
  return ReadProperty(name, out);
}

HRESULT UIElementBrowserActionImpl::SetAttribute(const WCHAR* name, const WCHAR* value) {
  return WriteProperty(name, value);
}

HRESULT UIElementBrowserActionImpl::Update() {
  // Held until the message is posted: PostProperties walks the map without locking, and
  // Uninitialize cannot drop the owner meanwhile.
  qv::CLockGuard guard(m_lock);
  // A closed tab's owner is asked first: the broker's lookup would boot a session that is gone.
  if (m_owner == nullptr || !m_owner->IsInitialized()) {
    return E_FAIL;
  }
  PluginManagerBroker* broker = PluginManagerBroker::GetInstance(GetHost());
  if (broker == nullptr) {
    return E_OUTOFMEMORY;
  }
  qv::CObjectPtr<PluginManager> manager;
  const HRESULT got = broker->GetPluginManager(manager.Receive());
  // Released before the checks, so that no return below has to do it. The manager only shows that
  // a session exists; it is not used for posting.
  broker->Release();
  if (m_browserKind != BROWSER_KIND_CHROME || FAILED(got) || !manager) {
    return E_OUTOFMEMORY;
  }
  // With no property set there is nothing to send, and this counts as success.
  if (m_properties.empty()) {
    return S_OK;
  }
  return PostProperties(m_owner);
}

HRESULT UIElementBrowserActionImpl::PostProperties(UIHostSrvcImpl* owner) {
  uint32_t boundTabId = 0;
  // A tab id of 0 counts as not bound, and no message is built.
  if (FAILED(owner->GetBoundTabId(&boundTabId)) || boundTabId == 0) {
    return E_FAIL;
  }
  qv::CObjectPtr<TabInstance> tab = owner->GetTabInstance();
  if (!tab) {
    return E_FAIL;
  }
  qv::CObjectPtr<BrowserInstance> browser;
  if (FAILED(tab->GetBrowserInstance(browser.Receive())) || !browser) {
    return E_FAIL;
  }
  const uint32_t windowId = browser->GetWindowId();
  qv::CExceptionInfo info;
  try {
    Json::Value message(Json::objectValue);
    message["callerId"] = "setRatings";
    message["windowId"] = windowId;
    message["tabId"] = boundTabId;
    Json::Value& ratings = message["ratingsArray"] = Json::Value(Json::arrayValue);
    // Each named property becomes one array entry: "color" set to "red" gives ratingsAction
    // "color" and ratingsValue "red". The whole map is sent on each Update, not just what changed
    // since the last.
    for (const auto& property : m_properties) {
      if (property.first.empty()) {
        continue;
      }
      Json::Value rating(Json::objectValue);
      rating["ratingsAction"] = Utf8Text::FromWide(property.first);
      rating["ratingsValue"] = property.second != nullptr
                                   ? Utf8Text::FromWide(qv::WStringView(property.second, SysStringLen(property.second)))
                                   : std::string();
      ratings.append(std::move(rating));
    }
    std::string text;
    if (FAILED(JsonText::Write(message, text))) {
      return E_UNEXPECTED;
    }
    qv::CObjectPtr<qv::IKeyValueCollection> collection;
    const HRESULT made = NativeHostMessage::Create(m_browserKind, windowId, text, collection.Receive());
    // Lack of memory is reported as such; other failures to make the message become E_FAIL.
    if (made == E_OUTOFMEMORY) {
      return E_OUTOFMEMORY;
    }
    if (FAILED(made) || !collection) {
      return E_FAIL;
    }
    JScriptProxy* proxy = JScriptProxy::GetInstance(GetHost());
    if (proxy == nullptr) {
      return E_FAIL;
    }
    const HRESULT posted = proxy->Post(collection.Get());
    proxy->Release();
    return posted;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_UNEXPECTED;
}

HRESULT UIElementBrowserActionImpl::GetRect(RECT* out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  POINT cursor{};
  GetCursorPos(&cursor);
  qv::CLockGuard guard(m_lock);
  if (m_owner != nullptr) {
    HWND tabWindow = m_owner->GetTabWindow();
    HWND top = TopOfChain(tabWindow);
    // Only direct children of the top window are searched, and the second class name is tried only
    // when the first finds nothing.
    HWND edit = top != nullptr ? FindWindowExW(top, nullptr, EDIT_CLASS, nullptr) : nullptr;
    if (edit == nullptr && top != nullptr) {
      edit = FindWindowExW(top, nullptr, OMNIBOX_CLASS, nullptr);
    }
    RECT client{}, editRect{};
    // The tab must be visible and both rectangles known. Otherwise the result is a 40 pixel wide
    // line of no height, 20 pixels below the cursor, and still S_OK.
    if (tabWindow != nullptr && IsWindowVisible(tabWindow) && edit != nullptr && ClientRectOnScreen(tabWindow, &client) &&
        ClientRectOnScreen(edit, &editRect)) {
      // Slots of SLOT_WIDTH are counted leftwards from the tab's right edge: a cursor less than
      // one width from the edge is in slot 0, and x is the slot's left side. With x at 900 and the
      // edit's bottom at 80, the rectangle is 899, 54, 930, 82.
      const int32_t slot = (client.right - cursor.x) / SLOT_WIDTH;
      const int32_t x = client.right - (slot + 1) * SLOT_WIDTH;
      *out = RECT{x - 1, editRect.bottom - 26, x + 30, editRect.bottom + 2};
      return S_OK;
    }
  }
  *out = RECT{cursor.x - 20, cursor.y + 20, cursor.x + 20, cursor.y + 20};
  return S_OK;
}

// The unsupported calls from here on leave their output arguments unwritten, so a caller must
// check the result before using them.
HRESULT UIElementBrowserActionImpl::GetElementById(const WCHAR*, IUIElement**) { return E_NOTIMPL; }
HRESULT UIElementBrowserActionImpl::GetParent(IUIElement**) { return E_NOTIMPL; }
HRESULT UIElementBrowserActionImpl::GetId(BSTR*) { return E_NOTIMPL; }
HRESULT UIElementBrowserActionImpl::GetHtml(BSTR*, bool) { return E_NOTIMPL; }
HRESULT UIElementBrowserActionImpl::SetHtml(const WCHAR*) { return E_NOTIMPL; }
HRESULT UIElementBrowserActionImpl::Reserved() { return E_NOTIMPL; }
HRESULT UIElementBrowserActionImpl::ForwardToElement(uint32_t, uint32_t, bool) { return E_NOTIMPL; }
