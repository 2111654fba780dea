// The fixture feature plug-in: answers as the tests' control service says and tells it every call.
#include <map>
#include <vector>

#include "FixtureControl.h"
#include "FrameworkTestSupport.h"
#include "IFrameworkHost.h"
#include "qvSiblingModule.h"

namespace {

#if defined(QV_FIXTURE_UNTRUSTED)
// Makes this build differ from the trusted one.
__attribute__((used)) const char kUntrustedMark[] = "untrusted copy";
#endif

// Each context's subscriber gets one aspect per topic listed here; an event of another topic does
// not reach the test's control service.
const GUID kTopics[] = {
    EventTopic::NavigationBegin,  EventTopic::NavigationConfirm,  EventTopic::NavigationRequest,
    EventTopic::NavigationResponse, EventTopic::NavigationDocument, EventTopic::NavigationComplete,
    EventTopic::DOMContentLoaded, EventTopic::FrameLoaded,        EventTopic::FormSubmit,
    EventTopic::Tab,              EventTopic::GuidedFlow,         EventTopic::ChromeCallback,
    EventTopic::FormFillResult,   EventTopic::FormElement,        EventTopic::RulesSatisfied,
    EventTopic::RulesChanged,     EventTopic::ContextEvent,
};

// One plug-in object that keeps a subscriber per context. Initialize finds the control service,
// OnContextCreated subscribes, Deliver passes events on to the test, and OnContextDestroyed or
// Uninitialize ends the subscriptions. Without a control service it refuses contexts and ignores
// events.
class CFixturePlugIn : public qv::CHostedObject, public IFeaturePlugIn {
 public:
  explicit CFixturePlugIn(const GUID& id) : m_id(id) {}

  qv::Result QueryInterface(const GUID& id, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    // Both ids give the same pointer, so callers can compare objects by their primary interface.
    if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IFeaturePlugIn) {
      return qv::AnswerInterface(static_cast<IFeaturePlugIn*>(this), out);
    }
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  QV_HOSTED_OBJECT_REFCOUNT()
  // The object base's Initialize, which the factory runs, beside the plug-in's.
  using qv::CHostedObject::Initialize;

  HRESULT Initialize(IServiceRegistry* registry) override {
    m_registry = registry;
    qv::CObjectPtr<qv::IObject> control;
    if (registry == nullptr || FAILED(registry->QueryService(fixture::IID_IFixtureControl, control.Receive()))) {
      return E_FAIL;
    }
    m_control = static_cast<fixture::IFixtureControl*>(control.Get());
    // Recorded before the answer is asked for, so a refused Initialize shows in the journal too. A
    // failing answer leaves m_control and m_registry set until Uninitialize.
    m_control->Journal(m_id, "Initialize", NO_CONTEXT);
    return m_control->InitializeAnswer(m_id);
  }

  // Also the object base's Uninitialize: the final release runs it again, which does nothing then.
  void Uninitialize() override {
    // The order matters: the journal needs m_control and Unsubscribe needs m_registry, so both are
    // released last. Unsubscribe erases its entry, which ends the loop. A second run finds no
    // control and an empty map.
    if (m_control) m_control->Journal(m_id, "Uninitialize", NO_CONTEXT);
    while (!m_subscribers.empty()) Unsubscribe(m_subscribers.begin()->first);
    m_control.Release();
    m_registry.Release();
  }

  HRESULT OnContextCreated(uint32_t contextId) override {
    if (!m_control) return E_FAIL;
    m_control->Journal(m_id, "Created", contextId);
    qv::CObjectPtr<qv::IObject> service;
    if (FAILED(m_registry->QueryService(IID_IEventsManager, service.Receive()))) return E_FAIL;
    CTestSubscriber* subscriber = CTestSubscriber::New();
    // Read once per context, so a priority the test changes later applies only to contexts created
    // afterwards.
    const uint32_t priority = m_control->Priority(m_id);
    for (const GUID& topic : kTopics) {
      // The callback holds a plain `this`, so the subscription has to end before the plug-in is
      // destroyed.
      subscriber->Add(new CTestAspect(contextId, topic, priority, 0, nullptr,
                                      [this, contextId, topic](IEvent* event) { Deliver(contextId, topic, event); }));
    }
    // The map keeps the reference from New, which Unsubscribe releases. Storing it before
    // AddSubscriber means a failed call is cleaned up the same way.
    m_subscribers[contextId] = subscriber;
    return static_cast<IEventsManager*>(service.Get())->AddSubscriber(subscriber);
  }

  HRESULT OnContextDestroyed(uint32_t contextId) override {
    if (m_control) m_control->Journal(m_id, "Destroyed", contextId);
    Unsubscribe(contextId);
    return S_OK;
  }

  void Deliver(uint32_t contextId, const GUID& topic, IEvent* event) {
    if (!m_control) return;
    m_control->Journal(m_id, "Event", contextId);
    m_control->OnEvent(m_id, contextId, topic, event);
  }

 protected:
  ~CFixturePlugIn() override = default;

 private:
  void Unsubscribe(uint32_t contextId) {
    // An unknown context is ignored, so OnContextDestroyed may follow a failed OnContextCreated.
    // If the events manager cannot be had, the subscriber's reference is still dropped.
    auto it = m_subscribers.find(contextId);
    if (it == m_subscribers.end()) return;
    qv::CObjectPtr<qv::IObject> service;
    if (m_registry && SUCCEEDED(m_registry->QueryService(IID_IEventsManager, service.Receive()))) {
      static_cast<IEventsManager*>(service.Get())->RemoveSubscriber(it->second);
    }
    it->second->Release();
    m_subscribers.erase(it);
  }

  GUID m_id;
  qv::CObjectPtr<IServiceRegistry> m_registry;
  qv::CObjectPtr<fixture::IFixtureControl> m_control;
  std::map<uint32_t, CTestSubscriber*> m_subscribers;
};

template <int N>
class CFixturePlugInN : public CFixturePlugIn {
 public:
  // The entries below name a type and pass no constructor argument, so the id comes from N: -1
  // gives the default id, 2 gives CLSID_PlugIns[2]. The inner choice keeps the index in range when
  // N is -1, since that branch is compiled as well.
  CFixturePlugInN() : CFixturePlugIn(N < 0 ? IID_IFeaturePlugIn : fixture::CLSID_PlugIns[N < 0 ? 0 : N]) {}
};

// The id of each entry must be the one its class passes to the constructor, or the journal would
// name another plug-in than the one requested.
const qvsib::ObjectEntry ENTRIES[] = {
    qvsib::MakeEntry<CFixturePlugInN<-1>>(IID_IFeaturePlugIn),
    qvsib::MakeEntry<CFixturePlugInN<0>>(fixture::CLSID_PlugIns[0]),
    qvsib::MakeEntry<CFixturePlugInN<1>>(fixture::CLSID_PlugIns[1]),
    qvsib::MakeEntry<CFixturePlugInN<2>>(fixture::CLSID_PlugIns[2]),
    qvsib::MakeEntry<CFixturePlugInN<3>>(fixture::CLSID_PlugIns[3]),
    qvsib::MakeEntry<CFixturePlugInN<4>>(fixture::CLSID_PlugIns[4]),
    qvsib::MakeEntry<CFixturePlugInN<5>>(fixture::CLSID_PlugIns[5]),
    qvsib::MakeEntry<CFixturePlugInN<6>>(fixture::CLSID_PlugIns[6]),
    qvsib::MakeEntry<CFixturePlugInN<7>>(fixture::CLSID_PlugIns[7]),
};

}  // namespace

const qvsib::ObjectTable& qvsib::GetObjectTable() {
  static const ObjectTable table{ENTRIES, sizeof(ENTRIES) / sizeof(ENTRIES[0])};
  return table;
}
