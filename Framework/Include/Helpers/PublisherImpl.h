// Publishers of the event bus and the free functions through which event sources use them.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "IEventBus.h"
#include "IServiceRegistry.h"
#include "qvCriticalSection.h"
#include "qvHostedObject.h"

// Carries a (context, type) pair into the publisher's operations; never handed to subscribers, so
// it is not one of the module's live objects: it counts its own references only.
class CSubscriberAspectImpl final : public ISubscriberAspect {
 public:
  static HRESULT Create(const GUID& type, uint32_t contextId, ISubscriberAspect** out);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  uint64_t AddRef() override { return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint64_t Release() override;
  HRESULT GetContext(uint32_t* contextId) override;
  HRESULT GetType(GUID* type) override;
  bool Matches(ISubscriberAspect* other) override;
  // A key carries no priority, callback or identity of a subscription.
  HRESULT GetPriority(uint32_t* priority) override;
  HRESULT GetCallback(qv::IObject** target, EventCallback* fn) override;
  bool IsSameAspect(ISubscriberAspect* other) override;

  // A key that serves one call may also live on the caller's stack.
  CSubscriberAspectImpl(uint32_t contextId, const GUID& type) : m_contextId(contextId), m_type(type) {}
  ~CSubscriberAspectImpl() = default;

 private:
  std::atomic<uint64_t> m_refCount{0};
  uint32_t m_contextId;
  GUID m_type;
};

class CPublisherImpl : public qv::CHostedObject, public IPublisher {
 public:
  static HRESULT Create(uint32_t contextId, IPublisher** out);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()
  using qv::CHostedObject::Attach;  // the module host's, beside the subscriber's
  HRESULT Attach(ISubscriber* subscriber) override;
  HRESULT Detach(ISubscriber* subscriber) override;

  HRESULT AddPublishedAspect(ISubscriberAspect* key);
  // S_OK when every chosen aspect was called, S_FALSE when one marked the event handled, E_FAIL
  // when nothing is registered for the pair or an argument is null.
  HRESULT Publish(ISubscriberAspect* key, IEvent* event);
  bool HasContexts();
  uint32_t GetAttachedCount();
  // The context given at creation; delivery does not depend on it.
  uint32_t GetContextId() const { return m_contextId; }

  void Uninitialize() override;

 private:
  // Entries of one type form a run, in delivery order; a null aspect is the type's placeholder.
  typedef std::multimap<GUID, ISubscriberAspect*, framework::GuidBytesLess> TypeList;
  typedef std::map<uint32_t, TypeList> ContextMap;

  // The non-null aspects of one run, in run order, one reference each: what a delivery calls. Made
  // by the first delivery after a change and shared by the deliveries that follow, each holding a
  // reference, so a delivery takes one reference under the lock, not one per aspect; an aspect
  // detached meanwhile lives on in the copy that is being delivered.
  class CAspectRun;

  explicit CPublisherImpl(uint32_t contextId) : m_contextId(contextId) {}
  ~CPublisherImpl() override;

  static void TraceFind(uint32_t contextId, const GUID& type, const WCHAR* caller);
  HRESULT FindSubscriberAspect(uint32_t contextId, const GUID& type, ContextMap::iterator* context,
                               TypeList** list, TypeList::iterator* first, const WCHAR* caller);
  HRESULT InsertSubscriberAspect(TypeList* list, TypeList::iterator first, const GUID& type,
                                 ISubscriberAspect* aspect);
  // The copy of the (context, type) run, made when absent; null when the pair is not registered
  // (traced as FindSubscriberAspect and Publish do) with the failure in *hr. Under the lock.
  CAspectRun* GetRunLocked(uint32_t contextId, const GUID& type, HRESULT* hr);
  // Every change of the runs drops the copies; deliveries still holding one finish with it.
  void DropRunsLocked();

  ContextMap m_contexts;
  std::vector<CAspectRun*> m_runs;  // one reference each
  uint32_t m_contextId;
  uint32_t m_attached = 0;
  qv::CCriticalSection m_lock;
};

HRESULT CreatePublisher(IPublisher** out, uint32_t contextId);
HRESULT RegisterPublishedEvent(IPublisher* publisher, const GUID& type, uint32_t contextId);
HRESULT AttachPublisher(IPublisher* publisher, IServiceRegistry* registry);
HRESULT DetachPublisher(IPublisher* publisher, IServiceRegistry* registry);
HRESULT PublishEvent(IPublisher* publisher, const GUID& type, uint32_t contextId, IEvent* event);
