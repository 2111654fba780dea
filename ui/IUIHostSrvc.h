// The toolbar of a tab as feature plug-ins find it in the tab's context.
#pragma once

#include <windows.h>

#include <cstdint>

#include "FrameworkGuid.h"
#include "qvObject.h"

class IUIElement;
class IUIHostEventSink;

inline constexpr GUID IID_IUIHostSrvc = framework::MakeGuid("44F1E53A-E770-48E9-9EC8-99B6E2CAB3EC");

class IUIHostSrvc : public qv::IObject {
 public:
  virtual HRESULT GetUIElement(const WCHAR* id, IUIElement** out) = 0;
  virtual HRESULT Show() = 0;
  virtual HRESULT AddEventSink(uint32_t order, IUIHostEventSink* sink) = 0;
  virtual HRESULT RemoveEventSink(IUIHostEventSink* sink) = 0;
  virtual HRESULT SetResourcePath(const WCHAR* path) = 0;
  virtual HRESULT SetContentPage(void* module, const WCHAR* page) = 0;
  virtual HRESULT OpenMainMenu(qv::IObject* owner, const WCHAR* title) = 0;
  virtual HRESULT SetMainMenuTitle(const WCHAR* title) = 0;
  virtual HRESULT ShowPage(qv::IObject* owner, bool mainMenu) = 0;
  virtual HRESULT CloseMainMenu(qv::IObject* owner) = 0;
  // 0 for the toolbar (the information bar answers 2).
  virtual HRESULT GetSurfaceKind(uint32_t* kind) = 0;
  // With query, 1 when the page was built from the compact fragments, else 0; without, untouched.
  virtual HRESULT GetCompactState(uint32_t* compact, bool query) = 0;
  virtual HRESULT GetRect(RECT* out) = 0;
  virtual HRESULT Reserved(void** out) = 0;

 protected:
  ~IUIHostSrvc() = default;
};
