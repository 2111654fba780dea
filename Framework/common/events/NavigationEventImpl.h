// The navigation family of events, the frame-loaded and the DOMContentLoaded event: one set of
// fields and getters, each member answering the subset of its interface.
#pragma once

#include <new>

#include "ChromeData.h"
#include "EventImpl.h"
#include "IFrameworkEvents.h"

// Frame id of the navigations a tab synthesises itself.
inline constexpr uint64_t SYNTHETIC_FRAME_ID = 12345;

template <class TInterface>
class TNavigationEvent : public TEventObject<TInterface> {
 public:
  // Getters of the family; a member's interface names those it has.
  HRESULT GetUrl(BSTR* out) { return framework::CopyBstr(m_url.Get(), out); }
  HRESULT GetTabUrl(BSTR* out) { return framework::CopyBstr(m_tabUrl.Get(), out); }
  HRESULT GetExtra(BSTR* out) { return framework::CopyBstr(m_extra.Get(), out); }
  HRESULT GetTopLevel(bool* out) {
    *out = m_topLevel;
    return S_OK;
  }
  HRESULT GetFrameId(uint64_t* out) {
    *out = m_frameId;
    return S_OK;
  }
  HRESULT SetCancel(bool value) {
    m_cancel = value;
    return S_OK;
  }
  HRESULT GetCancel(bool* out) {
    *out = m_cancel;
    return S_OK;
  }
  HRESULT GetFlag(bool* out) {
    *out = false;  // no creator sets it
    return S_OK;
  }
  HRESULT GetDocument(qv::IObject** out) { return framework::HandOut(m_document, out); }

  // A new event with copies of the texts and a reference on the document.
  template <class TEvent>
  static HRESULT Make(const WCHAR* url, const WCHAR* tabUrl, bool topLevel, uint64_t frameId, const WCHAR* extra,
                      qv::IObject* document, TEvent** out) {
    TEvent* event = new (std::nothrow) TEvent();
    if (event == nullptr) {
      return E_OUTOFMEMORY;
    }
    event->AddRef();
    if (!event->m_url.Assign(url) || !event->m_tabUrl.Assign(tabUrl) || !event->m_extra.Assign(extra)) {
      event->Release();
      return E_OUTOFMEMORY;
    }
    event->m_topLevel = topLevel;
    event->m_frameId = frameId;
    event->m_document = document;
    *out = event;
    return S_OK;
  }

 protected:
  explicit TNavigationEvent(const GUID& type) : TEventObject<TInterface>(type) {}

 private:
  framework::CBstr m_url;
  framework::CBstr m_tabUrl;
  framework::CBstr m_extra;
  bool m_topLevel = false;
  uint64_t m_frameId = 0;
  bool m_cancel = false;
  qv::CObjectPtr<qv::IObject> m_document;
};

#define QV_NAVIGATION_EVENT_CLASS(name, itf, topic)                 \
  class name : public TNavigationEvent<itf> {                       \
   public:                                                          \
    name() : TNavigationEvent<itf>(topic) {}                        \
    static HRESULT Create(const WCHAR* url, const WCHAR* tabUrl, bool topLevel, uint64_t frameId, \
                          const WCHAR* extra, qv::IObject* document, itf** out);                 \
  }

QV_NAVIGATION_EVENT_CLASS(CNavigationBeginEventImpl, INavigationBeginEvent, EventTopic::NavigationBegin);
QV_NAVIGATION_EVENT_CLASS(CNavigationConfirmEventImpl, INavigationConfirmEvent, EventTopic::NavigationConfirm);
QV_NAVIGATION_EVENT_CLASS(CNavigationRequestEventImpl, INavigationRequestEvent, EventTopic::NavigationRequest);
QV_NAVIGATION_EVENT_CLASS(CNavigationResponseEventImpl, INavigationResponseEvent, EventTopic::NavigationResponse);
QV_NAVIGATION_EVENT_CLASS(CNavigationDocumentEventImpl, INavigationDocumentEvent, EventTopic::NavigationDocument);
QV_NAVIGATION_EVENT_CLASS(CNavigationCompleteEventImpl, INavigationCompleteEvent, EventTopic::NavigationComplete);
QV_NAVIGATION_EVENT_CLASS(CFrameLoadedEventImpl, IFrameLoadedEvent, EventTopic::FrameLoaded);

#undef QV_NAVIGATION_EVENT_CLASS

// Carries the bag through which subscribers hand values back; its document is required.
class DOMContentLoadedEventImpl : public TNavigationEvent<IDOMContentLoadedEvent> {
 public:
  DOMContentLoadedEventImpl() : TNavigationEvent<IDOMContentLoadedEvent>(EventTopic::DOMContentLoaded) {}
  // E_INVALIDARG without a document.
  static HRESULT Create(const WCHAR* url, bool topLevel, const WCHAR* tabUrl, uint64_t frameId,
                        qv::IObject* document, DOMContentLoadedEventImpl** out);

  HRESULT GetDocument(qv::IObject** out) override;
  HRESULT SetData(const WCHAR* name, const VARIANT* value) override { return m_bag.SetData(name, value); }
  // What a subscriber set under `name` (the publisher reads the bag after delivery).
  HRESULT GetProperty(const WCHAR* name, VARIANT* out) const { return m_bag.GetProperty(name, out); }

 private:
  ChromeData m_bag;
};
