// HTML events of the toolbar and information-bar windows ("chromeHtmlMessage" with "method_name"
// "HtmlEvent"), delivered to the sink that the window registered.
#include "JScriptProxy.h"
#include "RequestParam.h"
#include "Utf8Text.h"
#include "qvExceptionInfo.h"

namespace {

// An integer member, 0 when absent; false when present with another type.
bool ReadEventInteger(const Json::Value& message, const char* name, int32_t& value) {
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

bool ReadEventTyped(const Json::Value& message, const char* name, bool (Json::Value::*isType)() const) {
  const Json::Value* member = JsonMember::Find(message, name);
  return member == nullptr || (member->*isType)();
}

}  // namespace

HRESULT JScriptProxy::HandleHtmlEvent(const Json::Value& message) {
  qv::CExceptionInfo info;
  try {
    const Json::Value* eventTypeMember = JsonMember::Find(message, "event_type");
    if (eventTypeMember == nullptr) {
      QV_TRACE_ERROR(400, u"HtmlEvent: no event_type");
      return E_INVALIDARG;
    }
    if (!eventTypeMember->isString()) {
      QV_TRACE_ERROR(401, u"HtmlEvent: event_type is no string");
      return E_UNEXPECTED;
    }
    const std::string eventType = eventTypeMember->asString();
    int32_t tabId = 0;
    int32_t windowId = 0;
    int32_t windowType = 0;
    if (!ReadEventInteger(message, "tabId", tabId) || tabId == 0 || !ReadEventInteger(message, "windowId", windowId) ||
        windowId == 0 || !ReadEventInteger(message, "window_type", windowType)) {
      QV_TRACE_ERROR(402, u"HtmlEvent: no valid tabId, windowId or window_type");
      return E_INVALIDARG;
    }
    const bool click = Utf8Text::EqualsNoCase(eventType, "click");
    const bool keyUp = Utf8Text::EqualsNoCase(eventType, "keyup");
    const bool docLoaded = Utf8Text::EqualsNoCase(eventType, "docloaded");
    const bool updateElements = Utf8Text::EqualsNoCase(eventType, "update_elements");
    if (!click && !keyUp && !docLoaded && !updateElements) {
      return S_OK;
    }
    if (click || keyUp) {
      for (const char* name : {"id", "type", "name"}) {
        if (!ReadEventTyped(message, name, &Json::Value::isString)) {
          QV_TRACE_ERROR(403, u"HtmlEvent: %hs is no string", name);
          return E_FAIL;
        }
      }
    }
    int32_t screenX = 0;
    int32_t screenY = 0;
    if (!ReadEventInteger(message, "screenX", screenX) || !ReadEventInteger(message, "screenY", screenY)) {
      QV_TRACE_ERROR(404, u"HtmlEvent: screen position is no integer");
      return E_INVALIDARG;
    }
    if (keyUp) {
      for (const char* name : {"altKey", "ctrlKey", "shiftKey"}) {
        if (!ReadEventTyped(message, name, &Json::Value::isBool)) {
          QV_TRACE_ERROR(405, u"HtmlEvent: %hs is no boolean", name);
          return E_FAIL;
        }
      }
      int32_t keyCode = 0;
      if (!ReadEventInteger(message, "keyCode", keyCode)) {
        QV_TRACE_ERROR(406, u"HtmlEvent: keyCode is no integer");
        return E_INVALIDARG;
      }
    }

    const Json::Value* elements = JsonMember::Find(message, "elements");
    const bool hasElements = elements != nullptr && elements->isArray() && !elements->empty();
    if (updateElements && (elements == nullptr || !elements->isArray())) {
      QV_TRACE_ERROR(407, u"HtmlEvent: update_elements without elements");
      return E_INVALIDARG;
    }
    if (updateElements && !hasElements) {
      QV_TRACE_ERROR(408, u"HtmlEvent: update_elements with no element");
      return E_INVALIDARG;
    }
    if (click || keyUp || hasElements) {
      // The element and event objects belong to the tab that the event names.
      QV_TRACE_ERROR(409, u"HtmlEvent: %hs needs the tab model, which is not available", eventType.c_str());
      return E_NOTIMPL;
    }

    // "docloaded" without elements: only the window event.
    qv::CObjectPtr<IHTMLWindowEventSink> sink;
    if (FindHtmlWindow(tabId, static_cast<HtmlWindowType>(windowType), sink) != S_OK) {
      QV_TRACE_INFO(410, u"HtmlEvent: no HTML window for tab %d, type %d", tabId, windowType);
      return S_OK;
    }
    sink->OnWindowEvent(screenX, screenY);
    return S_OK;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_UNEXPECTED;
}
