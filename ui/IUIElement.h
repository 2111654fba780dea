// An element of a tab's toolbar or information bar as feature plug-ins see it. Every operation
// returns an HRESULT; BSTRs given out belong to the caller.
#pragma once

#include <windows.h>

#include <cstdint>

#include "FrameworkGuid.h"
#include "qvObject.h"

inline constexpr GUID IID_IUIElement = framework::MakeGuid("E840DFDC-7EB8-488E-93F1-BF5795A44BE8");

class IUIElement : public qv::IObject {
 public:
  virtual HRESULT GetElementById(const WCHAR* id, IUIElement** out) = 0;
  virtual HRESULT GetParent(IUIElement** out) = 0;
  virtual HRESULT GetText(BSTR* out, bool outerHtml, bool encrypted) = 0;
  virtual HRESULT SetText(const WCHAR* text) = 0;
  virtual HRESULT GetId(BSTR* out) = 0;
  virtual HRESULT GetAttribute(const WCHAR* name, BSTR* out) = 0;
  virtual HRESULT SetAttribute(const WCHAR* name, const WCHAR* value) = 0;
  // Pushes the element's pending state to the page.
  virtual HRESULT Update() = 0;
  virtual HRESULT GetRect(RECT* out) = 0;
  virtual HRESULT GetHtml(BSTR* out, bool outerHtml) = 0;
  virtual HRESULT SetHtml(const WCHAR* html) = 0;
  // E_NOTIMPL in every implementation.
  virtual HRESULT Reserved() = 0;
  virtual HRESULT ForwardToElement(uint32_t first, uint32_t second, bool flag) = 0;

 protected:
  ~IUIElement() = default;
};

// The surface that made a UI element, as the element knows it: opaque, not counted, handed on to
// every element made from it. No id: nobody asks for it.
class IUIElementOwner {
 public:
  virtual ~IUIElementOwner() = default;
  // E_NOTIMPL in every surface.
  virtual HRESULT OwnerReserved() = 0;
};
