// Doubles of the framework's callers for tests, benchmarks and the fixture plug-in: a subscriber
// with aspects that record their deliveries.
#pragma once

#include <windows.h>

#include <functional>
#include <mutex>
#include <vector>

#include "IEventBus.h"
#include "IServiceRegistry.h"
#include "qvHostedObject.h"

// A plain counted object with nothing but the object base.
class CTestObject : public qv::CHostedObject, public qv::IObject {
 public:
  static CTestObject* New() {
    auto* object = new CTestObject();
    // The count starts at zero, so this makes it 1 for the caller.
    object->AddRef();
    return object;
  }
  qv::Result QueryInterface(const GUID& id, void** out) override {
    return QueryInterfaceSelf(static_cast<qv::IObject*>(this), id, out);
  }
  QV_HOSTED_OBJECT_REFCOUNT()
  uint64_t Count() const { return m_refCount.load(); }
};

// One aspect: (context, type, priority) and what its callback does with the event.
class CTestAspect : public qv::CHostedObject, public ISubscriberAspect {
 public:
  typedef std::function<void(IEvent*)> Action;

  // Leaves the aspect without a reference; CTestSubscriber::Add takes the first one. The journal
  // is not owned and has to outlive the deliveries; null means that nothing is recorded.
  CTestAspect(uint32_t contextId, const GUID& type, uint32_t priority, int name, std::vector<int>* journal,
              Action action = nullptr)
      : m_contextId(contextId), m_type(type), m_priority(priority), m_name(name), m_journal(journal),
        m_action(std::move(action)) {}

  qv::Result QueryInterface(const GUID& id, void** out) override {
    return QueryInterfaceSelf(static_cast<ISubscriberAspect*>(this), id, out);
  }
  QV_HOSTED_OBJECT_REFCOUNT()
  HRESULT GetContext(uint32_t* contextId) override {
    *contextId = m_contextId;
    return S_OK;
  }
  HRESULT GetType(GUID* type) override {
    *type = m_type;
    return S_OK;
  }
  // Compares context and type but not priority, so two aspects that differ only in priority match
  // each other.
  bool Matches(ISubscriberAspect* other) override {
    uint32_t c = 0;
    GUID t{};
    other->GetContext(&c);
    other->GetType(&t);
    return c == m_contextId && t == m_type;
  }
  HRESULT GetPriority(uint32_t* priority) override {
    *priority = m_priority;
    return S_OK;
  }
  HRESULT GetCallback(qv::IObject** target, EventCallback* fn) override {
    // Leaves both out parameters unwritten, so a caller may use them only after S_OK.
    if (m_failCallback) return E_FAIL;
    *target = static_cast<ISubscriberAspect*>(this);
    // The target goes out with a reference that the caller has to release; it keeps the aspect
    // alive while the callback is in use.
    AddRef();
    *fn = &CTestAspect::Call;
    return S_OK;
  }
  // Compares identity, so aspects with equal context, type and priority still count as different.
  bool IsSameAspect(ISubscriberAspect* other) override { return other == this; }

  void FailCallback() { m_failCallback = true; }

 private:
  static HRESULT Call(qv::IObject* target, IEvent* event) {
    // Undoes the conversion made in GetCallback step by step. The class has more than one base, so
    // the pointer has to pass through ISubscriberAspect again to arrive at the right address.
    auto* self = static_cast<CTestAspect*>(static_cast<ISubscriberAspect*>(target));
    if (self->m_journal != nullptr) {
      // One lock serves all aspects, because several of them may write to the same journal from
      // different threads.
      static std::mutex lock;
      std::lock_guard<std::mutex> guard(lock);
      self->m_journal->push_back(self->m_name);
    }
    // The lock is already released here, so an action may publish again and re-enter this function
    // without blocking itself.
    if (self->m_action) self->m_action(event);
    return S_OK;
  }

  uint32_t m_contextId;
  GUID m_type;
  uint32_t m_priority;
  int m_name;
  std::vector<int>* m_journal;
  Action m_action;
  bool m_failCallback = false;
};

// A subscriber that hands out its aspects.
class CTestSubscriber : public qv::CHostedObject, public ISubscriber {
 public:
  static CTestSubscriber* New() {
    auto* subscriber = new CTestSubscriber();
    subscriber->AddRef();
    return subscriber;
  }
  qv::Result QueryInterface(const GUID& id, void** out) override {
    return QueryInterfaceSelf(static_cast<ISubscriber*>(this), id, out);
  }
  QV_HOSTED_OBJECT_REFCOUNT()
  HRESULT GetAspectCount(uint32_t* count) override {
    *count = static_cast<uint32_t>(m_aspects.size());
    return S_OK;
  }
  // The index is not checked; it has to be below the count from GetAspectCount.
  HRESULT GetAspect(uint32_t index, ISubscriberAspect** out) override {
    *out = m_aspects[index];
    (*out)->AddRef();
    return S_OK;
  }
  // Takes a reference of its own and returns the same pointer, so a call such as FailCallback can
  // be chained to it.
  CTestAspect* Add(CTestAspect* aspect) {
    aspect->AddRef();
    m_aspects.push_back(aspect);
    return aspect;
  }
  void Uninitialize() override {
    for (auto* aspect : m_aspects) aspect->Release();
    // Emptying the list keeps a second call from releasing the aspects again.
    m_aspects.clear();
  }

 private:
  // Each pointer stands for one reference, taken in Add and given back in Uninitialize.
  std::vector<CTestAspect*> m_aspects;
};
