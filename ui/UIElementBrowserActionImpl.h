// The extension's own button in the browser's toolbar, as a UI element: plug-ins attach named text
// properties to it, Update sends them all to the extension, and GetRect tells where the button is
// on the screen. It has no page element behind it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>

#include "IUIElement.h"
#include "qvCriticalSection.h"
#include "qvHostedObject.h"
#include "qvWString.h"

class UIHostSrvcImpl;

class UIElementBrowserActionImpl : public qv::CHostedObject, public IUIElement {
 public:
  // The property that GetText and SetText read and write.
  static constexpr const WCHAR* TEXT_PROPERTY = TEXT("element-text");
  // Width of one button slot in the row left of the window's right edge.
  static constexpr int32_t SLOT_WIDTH = 31;

  // E_INVALIDARG without an owner, E_OUTOFMEMORY; out receives the caller's reference.
  static HRESULT Create(UIHostSrvcImpl* owner, uint32_t browserKind, IUIElement** out);
  HRESULT SetOwner(UIHostSrvcImpl* owner);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()
  void Uninitialize() override;

  HRESULT GetElementById(const WCHAR* id, IUIElement** out) override;
  HRESULT GetParent(IUIElement** out) override;
  HRESULT GetText(BSTR* out, bool outerHtml, bool encrypted) override;
  HRESULT SetText(const WCHAR* text) override;
  HRESULT GetId(BSTR* out) override;
  HRESULT GetAttribute(const WCHAR* name, BSTR* out) override;
  HRESULT SetAttribute(const WCHAR* name, const WCHAR* value) override;
  HRESULT Update() override;
  HRESULT GetRect(RECT* out) override;
  HRESULT GetHtml(BSTR* out, bool outerHtml) override;
  HRESULT SetHtml(const WCHAR* html) override;
  HRESULT Reserved() override;
  HRESULT ForwardToElement(uint32_t a, uint32_t b, bool flag) override;

 private:
  explicit UIElementBrowserActionImpl(uint32_t browserKind);
  ~UIElementBrowserActionImpl() override;

  HRESULT ReadProperty(const WCHAR* name, BSTR* out);
  HRESULT WriteProperty(const WCHAR* name, const WCHAR* value);
  void ClearProperties();
  // The "setRatings" message of the properties; E_FAIL when the owner's tab is not bound.
  HRESULT PostProperties(UIHostSrvcImpl* owner);

  UIHostSrvcImpl* m_owner = nullptr;  // one reference
  // Ordered by UTF-16 code units; values may be null.
  std::map<qv::WString, BSTR> m_properties;
  qv::CCriticalSection m_lock;
  const uint32_t m_browserKind;
};
