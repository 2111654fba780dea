// The module's handle on one element of a live page. Its fields are fixed at creation, so it
// needs no lock; every read is one request through the page-call proxy and one answer.
#pragma once

#include <windows.h>

#include <string>

#include "IHTMLElement.h"
#include "qvHostedObject.h"
#include "qvIValueCollection.h"

class JScriptProxy;
class TabInstance;

class HTMLElementImpl : public qv::CHostedObject, public IHTMLElement {
 public:
  static constexpr uint32_t READ_TIMEOUT_MS = 100;
  static constexpr uint32_t HTML_TIMEOUT_MS = 1000;

  // Texts are narrow (UTF-8 here), null taken as empty; the pointed-to numbers are copied. On
  // failure out is left as it was.
  static HRESULT Create(TabInstance* owner, const char* id, const char* type, const char* name, const uint32_t* tabId,
                        const uint32_t* windowId, const RECT* location, IHTMLElement** out);
  static HRESULT CreateWithoutLocation(TabInstance* owner, const char* id, const char* type, const char* name,
                                       const uint32_t* tabId, const uint32_t* windowId, IHTMLElement** out);
  static HRESULT CreateById(TabInstance* owner, const char* id, const char* type, const uint32_t* tabId,
                            const uint32_t* windowId, IHTMLElement** out);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

  HRESULT GetElementByIdW(const WCHAR* id, IHTMLElement** out) override;
  HRESULT GetElementById(const char* id, IHTMLElement** out) override;
  HRESULT GetId(qv::IString** inout) override { return TextInto(m_id, inout); }
  HRESULT GetParentElement(IHTMLElement** out) override;
  HRESULT GetType(qv::IString** inout) override { return TextInto(m_type, inout); }
  HRESULT GetElementText(qv::IString** out, bool encrypted) override;
  HRESULT GetElementHtml(qv::IString** out, uint32_t outer) override;
  // "id", "type" and "name" ask the page too; without an answer the handle's own non-empty value.
  HRESULT GetAttributeByName(const char* name, qv::IString** out) override;
  HRESULT GetElementLocation(RECT* out, uint32_t locationType) override;
  HRESULT Reserved1() override { return ReservedResult(); }
  HRESULT ReplaceElementHtml(const char* utf8Html, uint32_t length) override;
  HRESULT SetElementText(const WCHAR* text, uint32_t length) override;
  HRESULT Reserved2() override { return ReservedResult(); }
  HRESULT Reserved3() override { return ReservedResult(); }
  HRESULT SetAttributeByName(const char* name, const WCHAR* value) override;
  HRESULT Reserved4(uint32_t, uint32_t, bool) override { return ReservedResult(); }
  HRESULT Reserved5() override { return ReservedResult(); }
  HRESULT SetInnerHtml(const WCHAR* html) override;

 private:
  HTMLElementImpl() = default;
  ~HTMLElementImpl() override;

  HRESULT ReservedResult() const { return m_id.empty() ? E_INVALIDARG : E_NOTIMPL; }
  static HRESULT TextInto(const std::string& text, qv::IString** inout);
  uint32_t OwnerTabId() const;
  // One request and its answer; the request's own keys are stored by `addKeys`.
  template <class TKeys>
  HRESULT Ask(const std::string& elementId, const char* method, uint32_t timeoutMs, TKeys addKeys,
              qv::CObjectPtr<qv::IKeyValueCollection>& reply);
  // A ready "chromeDOMMethodCall" (or a message named by "callerId" alone) without waiting.
  template <class TMembers>
  HRESULT PostChange(const char* messageName, const char* method, const char* callerId, TMembers addMembers);

  JScriptProxy* m_proxy = nullptr;
  std::string m_id;
  std::string m_type;
  std::string m_name;
  uint32_t m_tabId = 0;
  uint32_t m_windowId = 0;
  RECT m_location = {0, 0, 0, 0};
  TabInstance* m_owner = nullptr;
};
