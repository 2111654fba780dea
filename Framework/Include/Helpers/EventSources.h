// The per-tab event sources: each owns a publisher registered for the tab's context.
#pragma once

#include <string>

#include "IFrameworkEvents.h"
#include "IServiceRegistry.h"

// A forward declaration is enough for the pointer in FireDOMContentLoaded; code that uses the
// returned event needs the class's own header.
class DOMContentLoadedEventImpl;

// What every source holds.
class CEventSourceBase {
 public:
  CEventSourceBase() = default;
  // Virtual, so a source can be deleted through a base pointer.
  virtual ~CEventSourceBase();
  // A copy would hold the same pointer without a reference of its own, and both destructors would
  // release it.
  CEventSourceBase(const CEventSourceBase&) = delete;
  CEventSourceBase& operator=(const CEventSourceBase&) = delete;

  // Borrowed: no reference is added, so the pointer must not be released by the caller or kept
  // beyond the source's own hold on it. Null before registration.
  IPublisher* GetPublisher() const { return m_publisher; }
  uint32_t GetContextId() const { return m_contextId; }

 protected:
  // Publishes `event` under `topic` for the source's context.
  HRESULT Publish(const GUID& topic, IEvent* event);
  // CreatePublisher(publisherContext), RegisterPublishedEvent(topic, tabId), AttachPublisher; the
  // first failure is returned and nothing is undone.
  HRESULT RegisterTopic(IServiceRegistry* registry, uint32_t tabId, uint32_t publisherContext, const GUID& topic);

  IPublisher* m_publisher = nullptr;  // one reference
  // Stays NO_CONTEXT until a Register call stores the tab id; nothing sets it back.
  uint32_t m_contextId = NO_CONTEXT;
};

// The only source here with several topics on one publisher. Register must succeed before the fire
// methods are used.
class CTabNavigationEventSource : public CEventSourceBase {
 public:
  HRESULT Register(IServiceRegistry* registry, uint32_t tabId);
  HRESULT FireNavigationBegin(const WCHAR* url);
  // Confirm, request and response report through *cancel whether the event was cancelled; read it
  // only when the call succeeded.
  HRESULT FireNavigationConfirm(const WCHAR* url, bool* cancel);
  HRESULT FireNavigationRequest(const WCHAR* url, const WCHAR* tabUrl, bool topLevel, uint64_t frameId,
                                const WCHAR* extra, bool* cancel);
  HRESULT FireNavigationResponse(const WCHAR* url, const WCHAR* tabUrl, bool topLevel, uint64_t frameId,
                                 qv::IObject* document, bool* cancel);
  HRESULT FireNavigationDocument(const WCHAR* url, qv::IObject* document);
  HRESULT FireNavigationComplete(const WCHAR* url, qv::IObject* document);
  // *out receives the event with the creator's reference, also when publishing failed.
  HRESULT FireDOMContentLoaded(const WCHAR* url, bool topLevel, const WCHAR* tabUrl, uint64_t frameId,
                               qv::IObject* document, DOMContentLoadedEventImpl** out);
  HRESULT FireFrameLoaded(const WCHAR* url, const WCHAR* tabUrl, bool topLevel, uint64_t frameId);
};

class CTabEventSource : public CEventSourceBase {
 public:
  HRESULT Register(IServiceRegistry* registry, uint32_t tabId);
  // Needs a registry to detach from; afterwards Register can be called again.
  HRESULT Unregister(IServiceRegistry* registry);
  HRESULT Fire(uint32_t kind, uint32_t value, qv::IObject* object, const WCHAR* text);
};

class CGuidedFlowEventSource : public CEventSourceBase {
 public:
  HRESULT Register(IServiceRegistry* registry, uint32_t tabId);
  HRESULT Unregister(IServiceRegistry* registry);
  HRESULT Fire(uint32_t kind, uint32_t value, qv::IObject* object, const WCHAR* text);
};

class CChromeCallbackEventSource : public CEventSourceBase {
 public:
  HRESULT Register(IServiceRegistry* registry, uint32_t tabId);
  // Name, arguments and document are all required; *result is overwritten in every case.
  HRESULT Fire(const WCHAR* name, qv::IObject* arguments, qv::IObject* document, VARIANT* result);
};

class CFormSubmitEventSource : public CEventSourceBase {
 public:
  HRESULT Register(IServiceRegistry* registry, uint32_t tabId);
  HRESULT Fire(qv::IObject* document, qv::IObject* form, const WCHAR* text);

 private:
  // Follows the outcome of the latest registration attempt that passed the argument checks.
  bool m_registered = false;
};

// Has no fire method, as does the form element source below; a user of either gets the publisher
// and the tab id from the base class getters.
class CFormFillResultEventSource : public CEventSourceBase {
 public:
  HRESULT Register(IServiceRegistry* registry, uint32_t tabId);
};

class CFormElementEventSource : public CEventSourceBase {
 public:
  HRESULT Register(IServiceRegistry* registry, uint32_t tabId);
};
