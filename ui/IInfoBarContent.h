// What a feature plug-in gives the information bar to show: a page resource of its own module,
// its kind, and the sink of the bar's events.
#pragma once

#include <windows.h>

#include <cstdint>

#include "qvObject.h"

class IKeyboardEvent;
class IUIElement;

class IInfoBarContent : public qv::IObject {
 public:
  // `which` holds 2 on entry; `module` receives the module whose RT_HTML resource `name` (a BSTR
  // the bar frees) is the page; `reserved` is set to 0 by the bar and not read.
  virtual HRESULT GetResource(uint32_t* which, HMODULE* module, uintptr_t* reserved, BSTR* name) = 0;
  // 1 when the bar hides a shown bar; 0 when it is closed while still marked shown. Called under
  // the bar's lock.
  virtual HRESULT OnVisibilityChanged(uint32_t state) = 0;
  // On the tab thread, once the extension reported the bar's page loaded.
  virtual HRESULT OnDocumentLoaded() = 0;
  // On the tab thread; `element` and `keyEvent` may be null. The result is not used.
  virtual HRESULT OnEvent(uint32_t kind, const WCHAR* elementId, IUIElement* element, IKeyboardEvent* keyEvent,
                          bool* handled) = 0;
  // The content's kind into *kind (a BSTR the caller frees); an empty kind counts as none.
  virtual HRESULT GetKind(BSTR* kind) = 0;

 protected:
  ~IInfoBarContent() = default;
};
