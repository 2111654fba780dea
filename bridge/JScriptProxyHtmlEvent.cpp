// HTML events of the toolbar and information-bar windows ("chromeHtmlMessage" with "method_name"
// "HtmlEvent"), delivered to the sink that the window registered.
#include "BrowserInstance.h"
#include "JScriptProxy.h"
#include "PluginManager.h"
#include "TabInstance.h"
#include "dom/HTMLElementImpl.h"
#include "dom/HTMLEventImpl.h"
#include "qvIndexValueCollection.h"
#include "RequestParam.h"
#include "Utf8Text.h"
#include "qvExceptionInfo.h"
#include "qvWString.h"

namespace {

// An integer member, 0 when absent; false when present with another type.
bool ReadEventInteger(const Json::Value& message, const char* name, int32_t& value) {
  // Absence and an explicit 0 look the same to the caller; HandleHtmlEvent makes use of this by
  // refusing 0 for tabId and windowId. On a wrong type `value` is left as it was.
  const Json::Value* member = JsonMember::Find(message, name);
  if (member == nullptr) {
    value = 0;
    return true;
  }
  if (!JsonMember::IsInteger(*member)) {
    return false;
  }
  value = JsonMember::IntegerValue(*member);
  return true;
}

// Tests the type without reading the value, and absence passes. Used ahead of ReadEventText, which
// turns a wrong type into "" and so could not report it.
bool ReadEventTyped(const Json::Value& message, const char* name, bool (Json::Value::*isType)() const) {
  const Json::Value* member = JsonMember::Find(message, name);
  return member == nullptr || (member->*isType)();
}

bool ReadEventBool(const Json::Value& message, const char* name, bool& value) {
  const Json::Value* member = JsonMember::Find(message, name);
  if (member == nullptr) {
    value = false;
    return true;
  }
  // Only a JSON boolean will do: a 1 in place of true is refused.
  if (!member->isBool()) {
    return false;
  }
  value = member->asBool();
  return true;
}

// A text member already checked to be a string when present; "" when absent.
std::string ReadEventText(const Json::Value& message, const char* name) {
  const Json::Value* member = JsonMember::Find(message, name);
  return member != nullptr && member->isString() ? member->asString() : std::string();
}

// The tab bound to `tabId` when it belongs to window `windowId`: S_OK with the tab, the finder's
// result without one, E_ACCESSDENIED for a tab of another window.
HRESULT FindOwnedTab(uint32_t tabId, uint32_t windowId, qv::CObjectPtr<TabInstance>& tab) {
  HRESULT hr = JScriptProxy::FindTab(tabId, tab.Receive());
  if (FAILED(hr) || !tab) {
    // Leaves `tab` empty whenever the result is a failure, because HandleHtmlEvent later tests the
    // pointer and not just the code.
    tab.Release();
    return FAILED(hr) ? hr : E_FAIL;
  }
  qv::CObjectPtr<BrowserInstance> browser;
  // A tab whose browser cannot be determined is treated like a tab of another window, so an
  // unproven owner never passes as the right one.
  if (FAILED(tab->GetBrowserInstance(browser.Receive())) || !browser || browser->GetWindowId() != windowId) {
    tab.Release();
    return E_ACCESSDENIED;
  }
  return S_OK;
}

}  // namespace

// Looks the tab up through the session's plugin manager. A success code without an object, from
// either step, becomes E_FAIL, so success here means that `*out` is set.
HRESULT JScriptProxy::FindTab(uint32_t tabId, TabInstance** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = nullptr;
  qv::CObjectPtr<PluginManager> manager;
  HRESULT hr = GetSessionPluginManager(manager.Receive());
  if (FAILED(hr) || !manager) {
    return FAILED(hr) ? hr : E_FAIL;
  }
  hr = manager->FindTab(tabId, out);
  if (SUCCEEDED(hr) && *out == nullptr) {
    hr = E_FAIL;
  }
  return hr;
}

// Makes one element object per usable entry. Entries that are no objects, or whose element cannot
// be created, are left out, so the collection can be shorter than the array, even empty, and
// positions need not match. `*out` is written only on success.
HRESULT JScriptProxy::ParseEventElements(TabInstance* tab, int32_t tabId, int32_t windowId,
                                         const Json::Value& elements, qv::IIndexValueCollection** out) {
  if (!elements.isArray() || elements.empty()) {
    QV_TRACE_ERROR(416, TEXT("HtmlEvent: no elements"));
    return E_INVALIDARG;
  }
  qv::CObjectPtr<qv::IIndexValueCollection> collection;
  collection.Attach(qv::CIndexValueCollectionImpl::Create());
  if (!collection) {
    QV_TRACE_ERROR(417, TEXT("HtmlEvent: no element collection"));
    return E_OUTOFMEMORY;
  }
  qv::CExceptionInfo info;
  try {
    // Unsigned copies, because HTMLElementImpl::Create takes the ids by address.
    const uint32_t unsignedTabId = static_cast<uint32_t>(tabId);
    const uint32_t unsignedWindowId = static_cast<uint32_t>(windowId);
    for (Json::ArrayIndex index = 0; index < elements.size(); ++index) {
      const Json::Value& entry = elements[index];
      if (!entry.isObject()) {
        QV_TRACE_ERROR(418, TEXT("HtmlEvent: element %u is no object"), index);
        continue;
      }
      std::string texts[3];
      const char* textNames[3] = {"id", "type", "name"};
      for (int i = 0; i < 3; ++i) {
        const Json::Value* member = JsonMember::Find(entry, textNames[i]);
        // A member of the wrong type costs only that text: it stays "" and the element is still
        // made.
        if (member != nullptr && !member->isString()) {
          QV_TRACE_ERROR(419, TEXT("HtmlEvent: element %u: %hs is no string"), index, textNames[i]);
        } else {
          texts[i] = ReadEventText(entry, textNames[i]);
        }
      }
      int32_t edges[4] = {0, 0, 0, 0};
      const char* edgeNames[4] = {"left", "top", "right", "bottom"};
      for (int i = 0; i < 4; ++i) {
        const Json::Value* member = JsonMember::Find(entry, edgeNames[i]);
        // An edge that is absent or no integer stays 0.
        if (member != nullptr && JsonMember::IsInteger(*member)) {
          edges[i] = JsonMember::IntegerValue(*member);
        }
      }
      // RECT's fields run left, top, right, bottom, so `edgeNames` must keep that order.
      const RECT location{edges[0], edges[1], edges[2], edges[3]};
      qv::CObjectPtr<IHTMLElement> element;
      if (SUCCEEDED(HTMLElementImpl::Create(tab, texts[0].c_str(), texts[1].c_str(), texts[2].c_str(), &unsignedTabId,
                                            &unsignedWindowId, &location, element.Receive())) &&
          element) {
        // Failing to add is treated differently from failing to create: the exception gives up the
        // whole list, and the method returns E_UNEXPECTED without touching `*out`.
        if (!collection->AddObject(element)) {
          throw std::bad_alloc();
        }
      }
    }
    *out = collection.Detach();
    return S_OK;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_UNEXPECTED;
}

bool JScriptProxy::FindSink(int32_t tabId, HtmlWindowType windowType, qv::CObjectPtr<IHTMLWindowEventSink>& sink) {
  // Only S_OK with a sink counts; another success code is taken as no window. The callers answer
  // S_OK in that case, since an event for which no one is registered is no error.
  if (FindHtmlWindow(tabId, windowType, sink) != S_OK || !sink) {
    QV_TRACE_INFO(410, TEXT("HtmlEvent: no HTML window for tab %d, type %d"), tabId, static_cast<int>(windowType));
    return false;
  }
  return true;
}

// Checks the message first, then finds the tab, builds the objects and calls the sink. Click and
// keyup deliver one element with its event, update_elements a list, and docloaded an optional list
// followed by the window event. Malformed messages return an error, while an event type not
// handled here, or a window without a sink, gives S_OK.
HRESULT JScriptProxy::HandleHtmlEvent(const Json::Value& message) {
  qv::CExceptionInfo info;
  try {
    const Json::Value* eventTypeMember = JsonMember::Find(message, "event_type");
    if (eventTypeMember == nullptr) {
      QV_TRACE_ERROR(400, TEXT("HtmlEvent: no event_type"));
      return E_INVALIDARG;
    }
    if (!eventTypeMember->isString()) {
      QV_TRACE_ERROR(401, TEXT("HtmlEvent: event_type is no string"));
      return E_UNEXPECTED;
    }
    const std::string eventType = eventTypeMember->asString();
    int32_t tabId = 0;
    int32_t windowId = 0;
    int32_t windowType = 0;
    // For the two ids 0 also stands for absent and is refused. An absent window_type is accepted
    // and means type 0.
    if (!ReadEventInteger(message, "tabId", tabId) || tabId == 0 || !ReadEventInteger(message, "windowId", windowId) ||
        windowId == 0 || !ReadEventInteger(message, "window_type", windowType)) {
      QV_TRACE_ERROR(402, TEXT("HtmlEvent: no valid tabId, windowId or window_type"));
      return E_INVALIDARG;
    }
    const bool click = Utf8Text::EqualsNoCase(eventType, "click");
    const bool keyUp = Utf8Text::EqualsNoCase(eventType, "keyup");
    const bool docLoaded = Utf8Text::EqualsNoCase(eventType, "docloaded");
    const bool updateElements = Utf8Text::EqualsNoCase(eventType, "update_elements");
    // Comes after the id checks, so even an unknown event must carry valid ids to be ignored with
    // S_OK.
    if (!click && !keyUp && !docLoaded && !updateElements) {
      return S_OK;
    }
    if (click || keyUp) {
      // Done before any object is made. Afterwards an empty text from ReadEventText can only mean
      // absent or truly empty.
      for (const char* name : {"id", "type", "name"}) {
        if (!ReadEventTyped(message, name, &Json::Value::isString)) {
          QV_TRACE_ERROR(403, TEXT("HtmlEvent: %hs is no string"), name);
          return E_FAIL;
        }
      }
    }
    int32_t screenX = 0;
    int32_t screenY = 0;
    if (!ReadEventInteger(message, "screenX", screenX) || !ReadEventInteger(message, "screenY", screenY)) {
      QV_TRACE_ERROR(404, TEXT("HtmlEvent: screen position is no integer"));
      return E_INVALIDARG;
    }
    bool alt = false;
    bool ctrl = false;
    bool shift = false;
    int32_t keyCode = 0;
    // The key members are looked at only for keyup, so a click with an odd "altKey" is not
    // refused.
    if (keyUp) {
      if (!ReadEventBool(message, "altKey", alt) || !ReadEventBool(message, "ctrlKey", ctrl) ||
          !ReadEventBool(message, "shiftKey", shift)) {
        QV_TRACE_ERROR(405, TEXT("HtmlEvent: a key flag is no boolean"));
        return E_FAIL;
      }
      if (!ReadEventInteger(message, "keyCode", keyCode)) {
        QV_TRACE_ERROR(406, TEXT("HtmlEvent: keyCode is no integer"));
        return E_INVALIDARG;
      }
    }

    const Json::Value* elements = JsonMember::Find(message, "elements");
    // An empty array, or a value that is no array, counts as no elements. That is an error for
    // update_elements, whereas docloaded goes on without them.
    const bool elementArray = elements != nullptr && elements->isArray() && !elements->empty();
    if (updateElements && !elementArray) {
      QV_TRACE_ERROR(407, TEXT("HtmlEvent: update_elements without elements"));
      return E_INVALIDARG;
    }
    const HtmlWindowType type = static_cast<HtmlWindowType>(windowType);
    const uint32_t unsignedTabId = static_cast<uint32_t>(tabId);
    const uint32_t unsignedWindowId = static_cast<uint32_t>(windowId);

    // The tab that owns the objects; an event naming a tab of another window is dropped before any
    // object is made.
    qv::CObjectPtr<TabInstance> tab;
    // Kept beyond the lookup because only E_ACCESSDENIED ends all cases alike. With another
    // failure `tab` is empty and the branches decide: click, keyup and update_elements return the
    // code, docloaded still sends its window event.
    HRESULT found = S_OK;
    if (click || keyUp || elementArray) {
      found = FindOwnedTab(unsignedTabId, unsignedWindowId, tab);
      if (found == E_ACCESSDENIED) {
        QV_TRACE_ERROR(411, TEXT("HtmlEvent: tab %d is not in window %d"), tabId, windowId);
        return E_FAIL;
      }
    }

    if (click || keyUp) {
      if (!tab) {
        QV_TRACE_ERROR(409, TEXT("HtmlEvent: no tab %d (0x%08X)"), tabId, found);
        return FAILED(found) ? found : E_FAIL;
      }
      const std::string id = ReadEventText(message, "id");
      const std::string elementType = ReadEventText(message, "type");
      const std::string name = ReadEventText(message, "name");
      qv::CObjectPtr<IHTMLElement> element;
      HRESULT hr = S_OK;
      // A click's element is made without a location, a keyup's with an all-zero rectangle. The
      // message's screen position goes to the sink separately.
      if (click) {
        hr = HTMLElementImpl::CreateWithoutLocation(tab, id.c_str(), elementType.c_str(), name.c_str(), &unsignedTabId,
                                                    &unsignedWindowId, element.Receive());
      } else {
        const RECT zero{0, 0, 0, 0};
        hr = HTMLElementImpl::Create(tab, id.c_str(), elementType.c_str(), name.c_str(), &unsignedTabId,
                                     &unsignedWindowId, &zero, element.Receive());
      }
      // Without an element there is nothing to deliver, so the event is dropped and still counts
      // as handled.
      if (FAILED(hr) || !element) {
        return S_OK;
      }
      // Stays null if the event object cannot be created; the sink is then called with the element
      // and no event object.
      qv::CObjectPtr<qv::IObject> event;
      if (click) {
        const uint32_t mouseType = 0;
        qv::CObjectPtr<IHTMLMouseEvent> mouse;
        if (SUCCEEDED(HTMLMouseEventImpl::Create(&mouseType, id.c_str(), name.c_str(), &unsignedTabId,
                                                 &unsignedWindowId, mouse.Receive()))) {
          event = mouse.Get();
        }
      } else {
        qv::CObjectPtr<IHTMLKeyEvent> key;
        if (SUCCEEDED(HTMLKeyEventImpl::Create(static_cast<uint32_t>(keyCode), alt, ctrl, shift, key.Receive()))) {
          event = key.Get();
        }
      }
      qv::CObjectPtr<IHTMLWindowEventSink> sink;
      // The sink must be found before the Detach calls below. On this return the element and the
      // event are still held by their pointers and are released with them.
      if (!FindSink(tabId, type, sink)) {
        return S_OK;
      }
      // A named variable, so that the pointer passed to the sink stays valid for the whole call.
      const qv::WString wideId = Utf8Text::ToWide(id);
      bool handled = false;
      // The sink takes over the element's and the event's references.
      sink->OnElementEvent(element.Detach(), wideId.c_str(), click ? 0u : 257u, screenX, screenY, event.Detach(),
                           &handled);
      return S_OK;
    }

    if (updateElements) {
      qv::CObjectPtr<qv::IIndexValueCollection> collection;
      HRESULT hr = tab ? ParseEventElements(tab, tabId, windowId, *elements, collection.Receive())
                       : (FAILED(found) ? found : E_FAIL);
      if (FAILED(hr)) {
        QV_TRACE_ERROR(412, TEXT("HtmlEvent: update_elements: 0x%08X"), hr);
        return hr;
      }
      qv::CObjectPtr<IHTMLWindowEventSink> sink;
      if (!FindSink(tabId, type, sink)) {
        return S_OK;
      }
      // Here the collection is only lent: `collection` keeps its reference and releases it at the
      // end of the block, unlike the objects given away in OnElementEvent. The sink gets the
      // address of this copy, so a change it makes to the pointer does not reach `collection`.
      qv::IIndexValueCollection* lent = collection;
      sink->OnElementsUpdated(screenX, screenY, &lent);
      return S_OK;
    }

    // "docloaded": the elements first, when there are any, then the window event.
    if (elementArray) {
      qv::CObjectPtr<qv::IIndexValueCollection> collection;
      const HRESULT hr = tab ? ParseEventElements(tab, tabId, windowId, *elements, collection.Receive())
                             : (FAILED(found) ? found : E_FAIL);
      // Only traced: elements that cannot be delivered do not hold back the window event.
      if (FAILED(hr)) {
        QV_TRACE_ERROR(413, TEXT("HtmlEvent: docloaded elements: 0x%08X"), hr);
      } else {
        qv::CObjectPtr<IHTMLWindowEventSink> sink;
        if (!FindSink(tabId, type, sink)) {
          return S_OK;
        }
        qv::IIndexValueCollection* lent = collection;
        // The list goes out with position 0, 0; the message's screen position is passed on with
        // OnWindowEvent.
        sink->OnElementsUpdated(0, 0, &lent);
      }
    } else {
      QV_TRACE_ERROR(414, TEXT("HtmlEvent: docloaded without elements"));
    }
    qv::CObjectPtr<IHTMLWindowEventSink> sink;
    // Looked up anew after OnElementsUpdated has run, rather than reusing the earlier sink, so the
    // window event goes to whichever sink is registered at this point.
    if (!FindSink(tabId, type, sink)) {
      return S_OK;
    }
    sink->OnWindowEvent(screenX, screenY);
    return S_OK;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_UNEXPECTED;
}
