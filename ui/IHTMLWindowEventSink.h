// The owner of an HTML window that the extension renders in a tab (the toolbar, the information
// bar): the window's element events, window events and element lists reach it here, on the
// worker that carries the extension's "HtmlEvent".
#pragma once

#include <windows.h>

#include <cstdint>

#include "qvIndexValueCollection.h"
#include "qvObject.h"

class IHTMLElement;

// Which HTML window of a tab; sent to the extension as "window_type" and returned in its events.
enum HtmlWindowType : uint32_t {
  HtmlWindowToolbar = 0,
  HtmlWindowInfoBar = 1,
  HtmlWindowNotSet = 99,  // a window not yet initialised
};

// Element event codes the extension's events map to.
inline constexpr uint32_t HTML_ELEMENT_EVENT_CLICK = 0;
inline constexpr uint32_t HTML_ELEMENT_EVENT_KEYUP = 0x101;

class IHTMLWindowEventSink : public qv::IObject {
 protected:
  // Declared first: its slot comes right after the reference operations.
  virtual ~IHTMLWindowEventSink() = default;

 public:
  // The sink takes over one reference to `element` and one to `event` (either may be null).
  virtual HRESULT OnElementEvent(IHTMLElement* element, const WCHAR* elementId, uint32_t eventCode, int32_t screenX,
                                 int32_t screenY, qv::IObject* event, bool* handled) = 0;
  virtual HRESULT OnWindowEvent(int32_t screenX, int32_t screenY) = 0;
  // The list is lent for the call; a sink that keeps it adds its own reference.
  virtual HRESULT OnElementsUpdated(int32_t screenX, int32_t screenY, qv::IIndexValueCollection** elements) = 0;
};
