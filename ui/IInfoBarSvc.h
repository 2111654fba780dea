// The information bar of a tab as feature plug-ins use it, found in the tab's context of the
// service registry under IID_IInfoBarSvc.
#pragma once

#include <windows.h>

#include <cstdint>

#include "FrameworkGuid.h"
#include "qvObject.h"

class IInfoBarContent;
class IUIElement;

inline constexpr GUID IID_IInfoBarSvc = framework::MakeGuid("14CAB344-D7F5-4D14-A781-1BA4DB0900E3");

class IInfoBarSvc : public qv::IObject {
 public:
  virtual HRESULT Show() = 0;
  virtual HRESULT Hide() = 0;
  virtual HRESULT GetUIElement(const WCHAR* id, IUIElement** out) = 0;
  virtual HRESULT Refresh() = 0;
  // Always 2.
  virtual HRESULT GetSurfaceKind(uint32_t* out) = 0;
  virtual HRESULT IsVisible(bool* out) = 0;
  // The first argument is not used.
  virtual HRESULT SetContent(void* unused, IInfoBarContent* content) = 0;
  virtual HRESULT ClearContent() = 0;
  // Empties the rectangle; E_NOTIMPL.
  virtual HRESULT GetRect(RECT* out) = 0;

 protected:
  ~IInfoBarSvc() = default;
};
