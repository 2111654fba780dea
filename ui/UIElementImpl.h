// A UI element over a live HTML element of a surface's page. Lookups and positions prefer the
// surface window's element list, which costs no request to the extension.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "IUIElement.h"
#include "qvHostedObject.h"
#include "qvWString.h"

class HTMLWindow;
class IHTMLElement;

class UIElementImpl : public qv::CHostedObject, public IUIElement {
 public:
  // `window` is the address of the surface's window field; the window found there (may be null)
  // is kept. E_INVALIDARG for a null owner or element, E_OUTOFMEMORY; on success out holds the
  // only reference.
  static HRESULT Create(IUIElementOwner* owner, IHTMLElement* element, const uint32_t* tabId,
                        const uint32_t* windowId, HTMLWindow** window, IUIElement** out);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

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
  HRESULT ForwardToElement(uint32_t first, uint32_t second, bool flag) override;

  IUIElementOwner* GetOwner() const { return m_owner; }
  IHTMLElement* GetElement() const { return m_element; }
  HTMLWindow* GetWindow() const { return m_window; }
  uint32_t GetTabId() const { return m_tabId; }
  uint32_t GetWindowId() const { return m_windowId; }

 protected:
  // The last release: forgets the cached tag name.
  void Uninitialize() override;

 private:
  UIElementImpl() = default;
  ~UIElementImpl() override;

  using qv::CHostedObject::Initialize;
  HRESULT Initialize(IUIElementOwner* owner, IHTMLElement* element, const uint32_t* tabId, const uint32_t* windowId,
                     HTMLWindow* window);
  // Reads the element's type once; S_OK also when the read failed (the name stays empty), E_FAIL
  // when its text cannot be converted.
  HRESULT EnsureTagName();
  // The element's type in lower case; the conversion's failure as E_FAIL.
  HRESULT ReadTagName(qv::WString* out);
  // The listed element with `id`; S_FALSE without a window, a list or a match.
  HRESULT FindListedElement(const std::string& id, IHTMLElement** out);
  // Another element of the same surface.
  HRESULT Wrap(IHTMLElement* element, IUIElement** out);

  IUIElementOwner* m_owner = nullptr;  // not counted
  IHTMLElement* m_element = nullptr;   // one reference
  uint32_t m_tabId = 0;
  uint32_t m_windowId = 0;
  qv::WString m_tagName;
  std::atomic<bool> m_tagNameCached{false};
  std::mutex m_tagLock;
  HTMLWindow* m_window = nullptr;  // one reference, may be null
};
