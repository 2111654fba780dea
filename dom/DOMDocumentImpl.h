// The page document that feature plug-ins read and change: a value snapshot of what an extension
// message described (ids, URL, title, referrer, ready state and the page snapshot), and the
// requests that reach the live page through the page-call proxy.
#pragma once

#include <windows.h>

#include <json/json.h>

#include "IDOMDocument.h"
#include "qvCriticalSection.h"
#include "qvHostedObject.h"

class TabInstance;

class DOMDocumentImpl : public qv::CHostedObject, public IDOMDocument {
 public:
  static constexpr uint64_t UNSET_ID = ~0ULL;
  static constexpr HRESULT WINDOW_ID_OUT_OF_RANGE = static_cast<HRESULT>(0x80080011);

  // A new document with one reference; one reference to `owner` (may be null) held for its life.
  static HRESULT Create(uint32_t browserKind, TabInstance* owner, IDOMDocument** out);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT Reserved10() override { return E_NOTIMPL; }
  HRESULT GetUrl(BSTR* out) override { return GetString(m_url, out); }
  HRESULT GetTitle(BSTR* out) override { return GetString(m_title, out); }
  HRESULT Reserved13() override { return S_OK; }
  HRESULT Reserved14() override { return E_NOTIMPL; }
  HRESULT Reserved15(void* pointer) override { return pointer != nullptr ? E_NOTIMPL : E_INVALIDARG; }
  HRESULT GetElementFromJson(IDOMElement** out) override;
  HRESULT GetReferrer(BSTR* out) override { return GetString(m_referrer, out); }
  HRESULT Reserved18() override { return E_NOTIMPL; }
  HRESULT IsReady(bool* out) override;
  HRESULT GetElements(const WCHAR* functionName, VARIANT* args, uint32_t argCount) override;
  HRESULT Reserved21() override { return E_NOTIMPL; }
  HRESULT Reserved22() override { return S_OK; }
  HRESULT CreateEvent(uint32_t type, IDOMEvent** out) override;
  HRESULT Reserved24() override { return S_OK; }
  HRESULT Reserved25() override { return E_NOTIMPL; }
  HRESULT GetElementsEx(const WCHAR* functionName, VARIANT* args, uint32_t argCount,
                        IDOMElementCollection** out) override;
  HRESULT Reserved27() override { return S_OK; }
  HRESULT SetUrl(const WCHAR* value) override { return SetString(m_url, value); }
  HRESULT SetFrameId(uint64_t id) override;
  HRESULT GetFrameId(uint64_t* out) override;
  HRESULT GetWindowId(uint64_t* out) override;
  HRESULT SetWindowId(uint64_t id) override;
  HRESULT GetTabId(uint64_t* out) override;
  HRESULT SetTabId(uint64_t id) override;
  HRESULT PostRequest(qv::IKeyValueCollection* request) override;
  HRESULT HasHtmlElementById(const WCHAR* id, uint32_t tabId) override;
  HRESULT SetHtmlElementInnerHtml(const WCHAR* id, uint32_t tabId, const WCHAR* html) override;
  HRESULT SetHtmlElementText(const WCHAR* id, uint32_t tabId, const WCHAR* text) override;
  HRESULT SetHtmlElementAttribute(const WCHAR* id, uint32_t tabId, const WCHAR* name, const WCHAR* value) override;
  // A text over the bounds or that does not parse: E_FAIL, the snapshot left null.
  HRESULT LoadJson(const WCHAR* json) override;
  // S_OK once the request was handed over (a missing answer leaves *reply null); the send's
  // failure when nothing went out; E_FAIL for text that is not a JSON object.
  HRESULT SendRequest(const char* utf8Json, uint32_t timeoutMs, qv::IKeyValueCollection** reply) override;
  HRESULT AddDomEventListener(IDomEventListener* listener) override;
  HRESULT SetReferrer(const WCHAR* value) override { return SetString(m_referrer, value); }
  HRESULT SetTitle(const WCHAR* value) override { return SetString(m_title, value); }
  HRESULT SetReadyState(const WCHAR* value) override { return SetString(m_readyState, value); }
  HRESULT PerformAnalysis(uint64_t frameId) override { return SendFrameRequest("PerformAnalysis", frameId); }
  HRESULT AddAjaxEventListener(uint64_t frameId) override {
    return SendFrameRequest("AddAjaxEventListener", frameId);
  }

 private:
  DOMDocumentImpl(uint32_t browserKind, TabInstance* owner);
  ~DOMDocumentImpl() override;

  HRESULT GetString(const BSTR& field, BSTR* out);
  HRESULT SetString(BSTR& field, const WCHAR* value);
  HRESULT GetElementCollection(const WCHAR* functionName, VARIANT* args, uint32_t argCount,
                               IDOMElementCollection** out);
  HRESULT SendFrameRequest(const char* callerId, uint64_t frameId);
  // The window id at most 0x7FFFFFFF; otherwise one error report and WINDOW_ID_OUT_OF_RANGE.
  HRESULT CheckWindowIdRange();
  bool OwnerTabId(uint32_t& tabId);
  // Range check, then `run` on a handle for the id (a root handle when `emptyId`).
  template <class TRun>
  HRESULT WithElementById(const WCHAR* id, uint32_t tabId, bool emptyId, TRun run);

  // The strings may be set after the document was handed out, so they have a lock of their own.
  qv::CCriticalSection m_stringLock;
  BSTR m_url = nullptr;
  BSTR m_title = nullptr;
  BSTR m_referrer = nullptr;
  BSTR m_readyState = nullptr;
  std::atomic<uint64_t> m_frameId{UNSET_ID};
  std::atomic<uint64_t> m_windowId{UNSET_ID};
  std::atomic<uint64_t> m_tabId{UNSET_ID};
  Json::Value m_snapshot;
  const uint32_t m_browserKind;
  TabInstance* m_owner;
};
