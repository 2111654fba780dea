// A feature plug-in's part of a tab's toolbar: the page fragments it contributes and the events of
// the toolbar page that reach it. Implemented by plug-ins; the host only calls it.
#pragma once

#include <windows.h>

#include <cstdint>

#include "FrameworkGuid.h"
#include "qvObject.h"

class IUIElement;

// The host never asks for it; plug-ins may answer it.
inline constexpr GUID IID_IUIHostEventSink = framework::MakeGuid("5B0D7A43-96E1-4F0C-9B2E-3C8A1D4E6F27");

// The kind of a script event of the extension bridge (the element events' kinds are UiEventKind).
inline constexpr uint32_t UI_HOST_EVENT_SCRIPT = 6;
// The element id of the browser-action button and of script events.
inline constexpr const WCHAR* BROWSER_ACTION_ELEMENT_ID = TEXT("BROWSER_ACTION_UIELEMENT");
inline constexpr const WCHAR* BROWSER_SCRIPT_EVENT_ID = TEXT("BROWSER_SCRIPT_EVENT");

class IUIHostEventSink : public qv::IObject {
 public:
  // The host passes format 2. The page names are RT_HTML resources of `module` (a full and an
  // optional compact fragment); the host frees the strings.
  virtual HRESULT GetResources(uint32_t format, HMODULE* module, HMODULE* secondModule, BSTR* fullPage,
                               BSTR* compactPage) = 0;
  virtual HRESULT OnDocumentLoaded() = 0;
  // `kind` is a UiEventKind. The element and event data are lent for the call; a sink that keeps
  // them adds a reference.
  virtual HRESULT OnEvent(uint32_t kind, const WCHAR* elementId, IUIElement* element, qv::IObject* eventData,
                          bool* handled) = 0;

 protected:
  ~IUIHostEventSink() = default;
};
