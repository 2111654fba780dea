/*
 * Builds event objects for one tab and hands them to a publisher. A source's Register creates the
 * publisher, registers its topic or topics for the tab and attaches the publisher to the service
 * registry. After that the Fire methods create an event and pass it to CEventSourceBase::Publish,
 * which sends it under the stored context id. The form fill and form element sources have only the
 * Register half. m_publisher and m_contextId are the shared state and no lock guards them here, so
 * callers must keep Register and Unregister from overlapping a Fire call.
 */
#include "EventSources.h"

#include "ChromeCallbackEventImpl.h"
#include "FormEventImpl.h"
#include "NavigationEventImpl.h"
#include "PublisherImpl.h"
#include "TabEventImpl.h"

namespace {

// A publish result as the cancel-reading fire operations give it: a handled event is S_OK.
template <class TEvent>
HRESULT ReadCancel(HRESULT published, TEvent* event, bool* cancel) {
  // A failed publish leaves *cancel as the caller set it, which is why the fire methods clear it
  // to false first.
  if (FAILED(published)) {
    return published;
  }
  // Read only after Publish has returned, so the flag reflects what was set on the event by then.
  // Other success codes are folded into S_OK: a publish result of S_FALSE (1) comes back as 0,
  // while E_FAIL comes back unchanged.
  event->GetCancel(cancel);
  return S_OK;
}

}  // namespace

// Gives back the source's own reference only. DetachPublisher needs the registry, which the source
// does not keep, so detaching has to happen earlier through a method that is given the registry.
CEventSourceBase::~CEventSourceBase() {
  if (m_publisher != nullptr) {
    m_publisher->Release();
  }
}

// The one route to PublishEvent for the fire methods. It does not test m_publisher, so each caller
// checks first that the source is registered.
HRESULT CEventSourceBase::Publish(const GUID& topic, IEvent* event) {
  const HRESULT hr = PublishEvent(m_publisher, topic, m_contextId, event);
  // A failure is only traced here; the result goes back unchanged so that the fire method can
  // report it.
  if (FAILED(hr)) {
    QV_TRACE_ERROR(1, TEXT("event %s not published: 0x%08X"), framework::CGuidText(topic).Get(),
                   static_cast<unsigned>(hr));
  }
  return hr;
}

// Takes two context ids because they can differ: publisherContext goes to the publisher itself,
// tabId to the topic registration. The tab sources pass the tab id for both, the form sources pass
// NO_CONTEXT for the publisher.
HRESULT CEventSourceBase::RegisterTopic(IServiceRegistry* registry, uint32_t tabId, uint32_t publisherContext,
                                        const GUID& topic) {
  // A repeated registration replaces the publisher. The pointer is cleared at once so that a
  // failing CreatePublisher cannot leave the released object in the member, where the destructor
  // would release it again.
  if (m_publisher != nullptr) {
    m_publisher->Release();
    m_publisher = nullptr;
  }
  HRESULT hr = CreatePublisher(&m_publisher, publisherContext);
  if (FAILED(hr) || m_publisher == nullptr) {
    QV_TRACE_ERROR(2, TEXT("no publisher: 0x%08X"), static_cast<unsigned>(hr));
    // Success without an object is turned into E_FAIL, so a caller never sees a success code while
    // m_publisher is null.
    return FAILED(hr) ? hr : E_FAIL;
  }
  hr = RegisterPublishedEvent(m_publisher, topic, tabId);
  // The topic is registered before the publisher is attached, and attaching is skipped when that
  // fails; hr then still holds the registration error for the trace and the return.
  if (SUCCEEDED(hr)) {
    hr = AttachPublisher(m_publisher, registry);
  }
  if (FAILED(hr)) {
    QV_TRACE_ERROR(3, TEXT("event %s not registered: 0x%08X"), framework::CGuidText(topic).Get(),
                   static_cast<unsigned>(hr));
  }
  return hr;
}

// ---- navigation

HRESULT CTabNavigationEventSource::Register(IServiceRegistry* registry, uint32_t tabId) {
  // Checked before anything is changed, so a call with bad arguments leaves an earlier
  // registration in place.
  if (registry == nullptr || tabId == NO_CONTEXT) {
    return E_INVALIDARG;
  }
  if (m_publisher != nullptr) {
    m_publisher->Release();
    m_publisher = nullptr;
  }
  HRESULT hr = CreatePublisher(&m_publisher, tabId);
  if (FAILED(hr) || m_publisher == nullptr) {
    QV_TRACE_ERROR(10, TEXT("no navigation publisher: 0x%08X"), static_cast<unsigned>(hr));
    return FAILED(hr) ? hr : E_FAIL;
  }
  // Set only once a publisher exists; Publish sends this id with each event.
  m_contextId = tabId;
  // One publisher carries all eight topics, and it is attached only after the last of them is
  // registered. A new navigation event needs its topic in this list as well as a fire method.
  for (const GUID& topic :
       {EventTopic::NavigationRequest, EventTopic::NavigationConfirm, EventTopic::NavigationBegin,
        EventTopic::NavigationResponse, EventTopic::NavigationDocument, EventTopic::NavigationComplete,
        EventTopic::DOMContentLoaded, EventTopic::FrameLoaded}) {
    hr = RegisterPublishedEvent(m_publisher, topic, tabId);
    if (FAILED(hr)) {
      QV_TRACE_ERROR(11, TEXT("navigation event %s not registered"), framework::CGuidText(topic).Get());
      // One failed topic drops the whole publisher: if NavigationBegin, the third, fails, the two
      // registered before it go too. Detaching comes before Release because the call still needs
      // the object, and the null pointer makes later fire calls return E_FAIL.
      DetachPublisher(m_publisher, registry);
      m_publisher->Release();
      m_publisher = nullptr;
      return hr;
    }
  }
  hr = AttachPublisher(m_publisher, registry);
  if (FAILED(hr)) {
    QV_TRACE_ERROR(12, TEXT("navigation publisher not attached: 0x%08X"), static_cast<unsigned>(hr));
  }
  return hr;
}

// Returns from the method that uses it, so it fits only in members that return HRESULT. Code
// placed before it still runs on an unregistered source, which the cancel-reading methods rely on.
#define QV_NEED_PUBLISHER()                     \
  if (m_publisher == nullptr) {                 \
    QV_TRACE_ERROR(13, TEXT("not registered")); \
    return E_FAIL;                              \
  }

HRESULT CTabNavigationEventSource::FireNavigationBegin(const WCHAR* url) {
  QV_NEED_PUBLISHER();
  qv::CObjectPtr<INavigationBeginEvent> event;
  // The event constructors share one argument order: url, tab url, top-level flag, frame id, extra
  // text, document. This event carries the url alone, so the rest are null, false and 0.
  HRESULT hr = CNavigationBeginEventImpl::Create(url, nullptr, false, 0, nullptr, nullptr, event.Receive());
  return FAILED(hr) ? hr : Publish(EventTopic::NavigationBegin, event);
}

HRESULT CTabNavigationEventSource::FireNavigationConfirm(const WCHAR* url, bool* cancel) {
  *cancel = false;
  // *cancel was cleared before this check, so a caller reads false, not an old value, when the
  // source is unregistered or the event cannot be created. The pointer itself must not be null.
  QV_NEED_PUBLISHER();
  qv::CObjectPtr<INavigationConfirmEvent> event;
  HRESULT hr = CNavigationConfirmEventImpl::Create(url, nullptr, false, 0, nullptr, nullptr, event.Receive());
  return FAILED(hr) ? hr : ReadCancel(Publish(EventTopic::NavigationConfirm, event), event.Get(), cancel);
}

HRESULT CTabNavigationEventSource::FireNavigationRequest(const WCHAR* url, const WCHAR* tabUrl, bool topLevel,
                                                         uint64_t frameId, const WCHAR* extra, bool* cancel) {
  *cancel = false;
  QV_NEED_PUBLISHER();
  qv::CObjectPtr<INavigationRequestEvent> event;
  // The request is the navigation event that fills the extra text; its document is null.
  HRESULT hr = CNavigationRequestEventImpl::Create(url, tabUrl, topLevel, frameId, extra, nullptr, event.Receive());
  return FAILED(hr) ? hr : ReadCancel(Publish(EventTopic::NavigationRequest, event), event.Get(), cancel);
}

HRESULT CTabNavigationEventSource::FireNavigationResponse(const WCHAR* url, const WCHAR* tabUrl, bool topLevel,
                                                          uint64_t frameId, qv::IObject* document, bool* cancel) {
  *cancel = false;
  QV_NEED_PUBLISHER();
  qv::CObjectPtr<INavigationResponseEvent> event;
  // The reverse of the request: the document is passed on and the extra text is null.
  HRESULT hr = CNavigationResponseEventImpl::Create(url, tabUrl, topLevel, frameId, nullptr, document, event.Receive());
  return FAILED(hr) ? hr : ReadCancel(Publish(EventTopic::NavigationResponse, event), event.Get(), cancel);
}

HRESULT CTabNavigationEventSource::FireNavigationDocument(const WCHAR* url, qv::IObject* document) {
  QV_NEED_PUBLISHER();
  qv::CObjectPtr<INavigationDocumentEvent> event;
  HRESULT hr = CNavigationDocumentEventImpl::Create(url, nullptr, false, 0, nullptr, document, event.Receive());
  return FAILED(hr) ? hr : Publish(EventTopic::NavigationDocument, event);
}

HRESULT CTabNavigationEventSource::FireNavigationComplete(const WCHAR* url, qv::IObject* document) {
  QV_NEED_PUBLISHER();
  qv::CObjectPtr<INavigationCompleteEvent> event;
  HRESULT hr = CNavigationCompleteEventImpl::Create(url, nullptr, false, 0, nullptr, document, event.Receive());
  return FAILED(hr) ? hr : Publish(EventTopic::NavigationComplete, event);
}

HRESULT CTabNavigationEventSource::FireDOMContentLoaded(const WCHAR* url, bool topLevel, const WCHAR* tabUrl,
                                                        uint64_t frameId, qv::IObject* document,
                                                        DOMContentLoadedEventImpl** out) {
  // A missing document gives E_FAIL, not E_INVALIDARG, and is tested before the registration.
  if (document == nullptr) {
    return E_FAIL;
  }
  QV_NEED_PUBLISHER();
  // A raw pointer instead of CObjectPtr, because the creation reference is handed to the caller
  // through *out and must not be released here. The caller has to release it.
  DOMContentLoadedEventImpl* event = nullptr;
  HRESULT hr = DOMContentLoadedEventImpl::Create(url, topLevel, tabUrl, frameId, document, &event);
  // *out is not written on this path or the earlier ones, so the caller should set its pointer to
  // null before the call.
  if (FAILED(hr)) {
    return hr;
  }
  // The cast picks the event interface to publish, while *out gets the implementation class. The
  // result is kept in hr so that *out can be filled whether or not publishing worked.
  hr = Publish(EventTopic::DOMContentLoaded, static_cast<IDOMContentLoadedEvent*>(event));
  *out = event;
  return hr;
}

HRESULT CTabNavigationEventSource::FireFrameLoaded(const WCHAR* url, const WCHAR* tabUrl, bool topLevel,
                                                   uint64_t frameId) {
  QV_NEED_PUBLISHER();
  qv::CObjectPtr<IFrameLoadedEvent> event;
  HRESULT hr = CFrameLoadedEventImpl::Create(url, tabUrl, topLevel, frameId, nullptr, nullptr, event.Receive());
  return FAILED(hr) ? hr : Publish(EventTopic::FrameLoaded, event);
}

// ---- tab and guided flow

#define QV_TAB_SOURCE(name, topic, eventClass, itf)                                                     \
  HRESULT name::Register(IServiceRegistry* registry, uint32_t tabId) {                                  \
    if (registry == nullptr || tabId == NO_CONTEXT) {                                                   \
      return E_INVALIDARG;                                                                              \
    }                                                                                                   \
    m_contextId = tabId;                                                                                \
    return RegisterTopic(registry, tabId, tabId, topic);                                                \
  }                                                                                                     \
  HRESULT name::Unregister(IServiceRegistry* registry) {                                                \
    if (registry == nullptr) {                                                                          \
      return E_INVALIDARG;                                                                              \
    }                                                                                                   \
    if (m_publisher == nullptr) {                                                                       \
      return E_NOINTERFACE;                                                                             \
    }                                                                                                   \
    const HRESULT hr = DetachPublisher(m_publisher, registry);                                          \
    m_publisher->Release();                                                                             \
    m_publisher = nullptr;                                                                              \
    return hr;                                                                                          \
  }                                                                                                     \
  HRESULT name::Fire(uint32_t kind, uint32_t value, qv::IObject* object, const WCHAR* text) {          \
    if (kind == 0) {                                                                                    \
      return E_INVALIDARG;                                                                              \
    }                                                                                                   \
    if (m_contextId == NO_CONTEXT || m_publisher == nullptr) {                                          \
      return E_FAIL;                                                                                    \
    }                                                                                                   \
    qv::CObjectPtr<itf> event;                                                                          \
    const HRESULT hr = eventClass::Create(kind, value, object, text, event.Receive());                 \
    if (FAILED(hr)) {                                                                                   \
      return hr;                                                                                        \
    }                                                                                                   \
    if (!event) {                                                                                       \
      return E_FAIL;                                                                                    \
    }                                                                                                   \
    return Publish(topic, event);                                                                       \
  }

// Each line expands to Register, Unregister and Fire for one class. Unregister releases the
// publisher even when detaching fails and returns the detach result; a second call returns
// E_NOINTERFACE. It leaves m_contextId set, so the null publisher is what stops a later Fire. Kind
// 0 is refused first: Fire with kind 0 on an unregistered source gives E_INVALIDARG, with another
// kind E_FAIL.
QV_TAB_SOURCE(CTabEventSource, EventTopic::Tab, TabEventImpl, ITabEvent)
QV_TAB_SOURCE(CGuidedFlowEventSource, EventTopic::GuidedFlow, GuidedFlowEventImpl, IGuidedFlowEvent)

// ---- extension callbacks

HRESULT CChromeCallbackEventSource::Register(IServiceRegistry* registry, uint32_t tabId) {
  // Unlike the other sources, this one refuses a second registration instead of replacing its
  // publisher.
  if (m_publisher != nullptr) {
    QV_TRACE_ERROR(20, TEXT("extension callback source registered already"));
    return E_FAIL;
  }
  HRESULT hr = CreatePublisher(&m_publisher, tabId);
  if (FAILED(hr) || m_publisher == nullptr) {
    return FAILED(hr) ? hr : E_FAIL;
  }
  m_contextId = tabId;
  hr = RegisterPublishedEvent(m_publisher, EventTopic::ChromeCallback, tabId);
  if (FAILED(hr)) {
    // The registry was not checked on entry, so it is tested before it is used for detaching; the
    // release below happens either way.
    if (registry != nullptr) {
      DetachPublisher(m_publisher, registry);
    }
    m_publisher->Release();
    m_publisher = nullptr;
    return hr;
  }
  return AttachPublisher(m_publisher, registry);
}

HRESULT CChromeCallbackEventSource::Fire(const WCHAR* name, qv::IObject* arguments, qv::IObject* document,
                                         VARIANT* result) {
  // Done before the checks, so the caller gets an empty VARIANT on each failure path and can clear
  // it without testing the result. VariantInit does not free old contents, so pass one that owns
  // nothing.
  VariantInit(result);
  if (name == nullptr || arguments == nullptr || document == nullptr) {
    return E_INVALIDARG;
  }
  if (m_publisher == nullptr) {
    return E_FAIL;
  }
  qv::CObjectPtr<IChromeCallbackEvent> event;
  HRESULT hr = ChromeCallbackEventImpl::Create(name, arguments, document, event.Receive());
  if (FAILED(hr)) {
    return hr;
  }
  hr = Publish(EventTopic::ChromeCallback, event);
  // The result is taken from the event only after a successful publish. Here hr is returned as it
  // came, so a success code other than S_OK reaches the caller.
  if (SUCCEEDED(hr)) {
    event->GetResult(result);
  }
  return hr;
}

// ---- forms

HRESULT CFormSubmitEventSource::Register(IServiceRegistry* registry, uint32_t tabId) {
  if (registry == nullptr || tabId == NO_CONTEXT) {
    return E_INVALIDARG;
  }
  m_contextId = tabId;
  // The publisher gets NO_CONTEXT while the topic is registered for the tab; events still go out
  // under m_contextId, the tab id.
  const HRESULT hr = RegisterTopic(registry, tabId, NO_CONTEXT, EventTopic::FormSubmit);
  // RegisterTopic keeps its publisher when a later step fails, so a non-null m_publisher does not
  // prove registration. If attaching fails, the pointer is set but this flag is false and Fire
  // returns E_FAIL.
  m_registered = SUCCEEDED(hr);
  return hr;
}

HRESULT CFormSubmitEventSource::Fire(qv::IObject* document, qv::IObject* form, const WCHAR* text) {
  if (!m_registered) {
    QV_TRACE_ERROR(30, TEXT("form submit source not registered"));
    return E_FAIL;
  }
  // The text may be empty but not null.
  if (document == nullptr || form == nullptr || text == nullptr) {
    return E_INVALIDARG;
  }
  qv::CObjectPtr<IFormSubmitEvent> event;
  const HRESULT hr = CFormSubmitEventImpl::Create(document, form, text, event.Receive());
  return FAILED(hr) ? hr : Publish(EventTopic::FormSubmit, event);
}

HRESULT CFormFillResultEventSource::Register(IServiceRegistry* registry, uint32_t tabId) {
  if (registry == nullptr || tabId == NO_CONTEXT) {
    return E_INVALIDARG;
  }
  m_contextId = tabId;
  // Same split of contexts as for form submit: none for the publisher, the tab for the topic.
  return RegisterTopic(registry, tabId, NO_CONTEXT, EventTopic::FormFillResult);
}

HRESULT CFormElementEventSource::Register(IServiceRegistry* registry, uint32_t tabId) {
  if (registry == nullptr || tabId == NO_CONTEXT) {
    return E_INVALIDARG;
  }
  // Stored before registration is tried, so GetContextId returns the tab id even after a failure
  // and says nothing about success.
  m_contextId = tabId;
  return RegisterTopic(registry, tabId, NO_CONTEXT, EventTopic::FormElement);
}
