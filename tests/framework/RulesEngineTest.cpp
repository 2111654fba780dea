/*
 * Feeds contributions, each made of a rule, a key, a value, a flag and an optional object, to the
 * rules engine of one context and checks the outcome it derives and the events it publishes.
 * Within a rule the highest value wins, the keys that reach it are combined into a mask, and a tie
 * supplies no object. The fixture starts the engine through a context record and subscribes two
 * aspects that write each event as short text into one string. A test can thus compare which
 * events came, with what content and in what order.
 */
#include <gtest/gtest.h>

#include <string>

#include "EventsManager.h"
#include "FrameworkTestSupport.h"
#include "RulesEngineSrvc.h"
#include "ServiceRegistryImpl.h"

namespace {

constexpr uint32_t kTab = 12;

class CTestRuleObject : public qv::CHostedObject, public IRuleObject {
 public:
  static CTestRuleObject* New(uint32_t number) {
    auto* object = new CTestRuleObject(number);
    object->AddRef();
    return object;
  }
  qv::Result QueryInterface(const GUID& id, void** out) override {
    return QueryInterfaceSelf(static_cast<IRuleObject*>(this), id, out);
  }
  QV_HOSTED_OBJECT_REFCOUNT()
  HRESULT GetNumber(uint32_t* out) override {
    *out = m_number;
    return S_OK;
  }
  // Equality goes by number, not by address, so two separate objects can count as equal.
  bool IsEqual(IRuleObject* other) override {
    uint32_t number = 0;
    other->GetNumber(&number);
    return number == m_number;
  }

 private:
  explicit CTestRuleObject(uint32_t number) : m_number(number) {}
  uint32_t m_number;
};

class RulesEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CServiceRegistryImpl::Create(m_registry.Receive()), S_OK);
    ASSERT_EQ(EventsManager::Create(m_manager.Receive()), S_OK);
    // The manager is registered before the engine starts, so that it can be found in the registry
    // the context record is given.
    ASSERT_EQ(m_registry->Register(IID_IEventsManager, m_manager), S_OK);
    ASSERT_EQ(CContextRecord::Create(m_registry, kTab, &m_record), S_OK);
    ASSERT_EQ(m_record->StartRulesEngine(), S_OK);
    qv::CObjectPtr<qv::IObject> service;
    ASSERT_EQ(m_registry->QueryServiceForContext(kTab, IID_IRulesEngineSrvc, service.Receive()), S_OK);
    m_engine = static_cast<IRulesEngineSrvc*>(service.Get());
    m_subscriber.Attach(CTestSubscriber::New());
    // Writes a change of outcome as C(rule,keys,value). The journal is null because m_events does
    // the recording, which also shows the order between the two event types.
    m_subscriber->Add(new CTestAspect(kTab, EventTopic::RulesChanged, 1, 0, nullptr, [this](IEvent* e) {
      qv::CObjectPtr<IRulesChangedEvent> changed;
      // A failed ASSERT returns from this callback only; the test itself goes on.
      ASSERT_EQ(e->QueryInterface(IID_IRulesChangedEvent, changed.ReceiveVoid()), qv::Result::Ok);
      qv::CObjectPtr<IRuleStatus> status;
      changed->GetStatus(status.Receive());
      uint32_t rules = 0, keys = 0, top = 0;
      status->GetRuleId(&rules);
      status->GetKey(&keys);
      status->GetValue(&top);
      m_events += "C(" + std::to_string(rules) + "," + std::to_string(keys) + "," + std::to_string(top) + ")";
    }));
    // Writes S(1) or S(0) behind any C entry of the same update.
    m_subscriber->Add(new CTestAspect(kTab, EventTopic::RulesSatisfied, 1, 0, nullptr, [this](IEvent* e) {
      qv::CObjectPtr<IRulesSatisfiedEvent> satisfied;
      ASSERT_EQ(e->QueryInterface(IID_IRulesSatisfiedEvent, satisfied.ReceiveVoid()), qv::Result::Ok);
      bool value = false;
      satisfied->GetSatisfied(&value);
      m_events += value ? "S(1)" : "S(0)";
    }));
    ASSERT_EQ(m_manager->AddSubscriber(m_subscriber), S_OK);
  }
  void TearDown() override {
    // Both callbacks capture this fixture, so the subscriber goes first, before the engine is
    // stopped.
    m_manager->RemoveSubscriber(m_subscriber);
    // Gives up the fixture's own reference before the record stops the engine and is destroyed.
    m_engine.Release();
    m_record->StopRulesEngine();
    CContextRecord::Destroy(m_record);
    m_registry->Unregister(IID_IEventsManager, m_manager);
  }
  // Sends one contribution. An update with the same rule and key replaces the earlier one, which
  // is how tests change a value or turn a flag.
  HRESULT Update(uint32_t rule, uint32_t key, uint32_t value, bool satisfied, IRuleObject* object = nullptr) {
    qv::CObjectPtr<IRuleStatus> contribution;
    EXPECT_EQ(CRuleStatusImpl::Create(rule, key, value, satisfied, object, contribution.Receive()), S_OK);
    return m_engine->UpdateRule(contribution);
  }
  struct Status {
    uint32_t rule, key, value;
    bool satisfied;
    IRuleObject* object;
  };
  Status Read(IRuleStatus* status) {
    Status s{};
    status->GetRuleId(&s.rule);
    status->GetKey(&s.key);
    status->GetValue(&s.value);
    status->GetSatisfied(&s.satisfied);
    qv::CObjectPtr<IRuleObject> object;
    status->GetObject(object.Receive());
    // The local pointer gives its reference back on return, so the raw pointer is there only to be
    // compared with a known object, not to be called through.
    s.object = object.Get();
    return s;
  }
  Status RuleStatus(uint32_t rule) {
    qv::CObjectPtr<IRuleStatus> status;
    EXPECT_EQ(m_engine->GetRuleStatus(rule, status.Receive()), S_OK);
    // An absent rule leaves the pointer null; the zeroed result lets the test report the failure
    // instead of reading through it.
    return status ? Read(status) : Status{};
  }
  Status EngineStatus() {
    qv::CObjectPtr<IRuleStatus> status;
    EXPECT_EQ(m_engine->GetStatus(status.Receive()), S_OK);
    return Read(status);
  }

  qv::CObjectPtr<IServiceRegistry> m_registry;
  qv::CObjectPtr<IEventsManager> m_manager;
  CContextRecord* m_record = nullptr;
  qv::CObjectPtr<IRulesEngineSrvc> m_engine;
  qv::CObjectPtr<CTestSubscriber> m_subscriber;
  std::string m_events;
};

TEST_F(RulesEngine, EmptyEngineIsSatisfiedWithAZeroOutcome) {
  bool all = false;
  // With no rules there is nothing left unsatisfied, so the answer is true.
  EXPECT_EQ(m_engine->AreAllRulesSatisfied(&all), S_OK);
  EXPECT_TRUE(all);
  const Status s = EngineStatus();
  EXPECT_EQ(s.rule, 0u);
  EXPECT_EQ(s.key, 0u);
  EXPECT_EQ(s.value, 0u);
  EXPECT_TRUE(s.satisfied);
  EXPECT_EQ(s.object, nullptr);
  EXPECT_EQ(m_engine->UpdateRule(nullptr), E_INVALIDARG);
  qv::CObjectPtr<IRuleStatus> none;
  // A rule that does not exist is S_FALSE, not an error.
  EXPECT_EQ(m_engine->GetRuleStatus(1, none.Receive()), S_FALSE);
}

TEST_F(RulesEngine, ScenarioOfContributionsAndTheirEvents) {
  qv::CObjectPtr<CTestRuleObject> p;
  p.Attach(CTestRuleObject::New(1));
  // A first contribution of value 0: a tie at 0, which never supplies an object.
  EXPECT_EQ(Update(2, 0x4, 0, false, p), S_OK);
  EXPECT_EQ(RuleStatus(2).value, 0u);
  EXPECT_EQ(RuleStatus(2).key, 0x4u);
  EXPECT_EQ(RuleStatus(2).object, nullptr);
  EXPECT_EQ(EngineStatus().rule, 2u);
  // At value 0 the engine reports no keys, although the rule's own mask is 4.
  EXPECT_EQ(EngineStatus().key, 0u);
  EXPECT_EQ(m_events, "C(2,0,0)");

  // Values 5 (key 1, object P) and 3 (key 2): top 5, mask 1, object P.
  m_events.clear();
  EXPECT_EQ(Update(1, 0x1, 5, false, p), S_OK);
  // 3 stays below the top of 5, so this update changes no outcome and the two calls together
  // publish one event.
  EXPECT_EQ(Update(1, 0x2, 3, false), S_OK);
  EXPECT_EQ(RuleStatus(1).value, 5u);
  EXPECT_EQ(RuleStatus(1).key, 0x1u);
  EXPECT_EQ(RuleStatus(1).object, static_cast<IRuleObject*>(p.Get()));
  EXPECT_EQ(EngineStatus().object, static_cast<IRuleObject*>(p.Get()));
  EXPECT_EQ(m_events, "C(1,1,5)");

  // A third at 5 (key 4): mask 5 and no object.
  m_events.clear();
  EXPECT_EQ(Update(1, 0x4, 5, false), S_OK);
  // Keys 1 and 4 both hold 5, and 1 | 4 = 5. Key 2, at 3, is not part of the mask.
  EXPECT_EQ(RuleStatus(1).key, 0x5u);
  EXPECT_EQ(RuleStatus(1).object, nullptr);
  EXPECT_EQ(m_events, "C(1,5,5)");

  // The same contribution again, with an equal object, publishes nothing.
  m_events.clear();
  qv::CObjectPtr<CTestRuleObject> equal;
  equal.Attach(CTestRuleObject::New(1));
  EXPECT_EQ(Update(1, 0x1, 5, false, equal), S_OK);
  EXPECT_EQ(m_events, "");

  // Flags turning satisfied: only the one that completes all rules publishes the satisfied event.
  EXPECT_EQ(Update(1, 0x1, 5, true, equal), S_OK);
  // Neither key 2 at 3 nor rule 2 at 0 is a winner, so these two flags turn without an event. Key
  // 4 is still unsatisfied, which holds S(1) back.
  EXPECT_EQ(Update(1, 0x2, 3, true), S_OK);
  EXPECT_EQ(Update(2, 0x4, 0, true), S_OK);
  EXPECT_EQ(m_events, "C(1,5,5)");  // a winner's flag is part of the outcome
  m_events.clear();
  // 6 beats 5, so key 4 wins alone and the mask drops from 5 to 4. The change is published before
  // the satisfied event.
  EXPECT_EQ(Update(1, 0x4, 6, true), S_OK);  // outcome changes and the last flag turns
  EXPECT_EQ(m_events, "C(1,4,6)S(1)");

  // A new entry or a removal never publishes the satisfied event.
  m_events.clear();
  // 1 is below the top of 6, so the new entry publishes nothing at all.
  EXPECT_EQ(Update(3, 0x1, 1, true), S_OK);
  // Without the 6, the top falls back to the 5 of key 1, since key 2 has only 3. That gives
  // C(1,1,5), and no S(1) although each remaining flag is set.
  EXPECT_EQ(m_engine->RemoveRuleValue(1, 0x4), S_OK);
  EXPECT_EQ(m_events, "C(1,1,5)");
}

TEST_F(RulesEngine, RemovalAndValueLookupsOfAbsentRulesAndKeys) {
  EXPECT_EQ(m_engine->RemoveRuleValue(9, 1), S_FALSE);
  EXPECT_EQ(Update(9, 0x1, 2, false), S_OK);
  // The rule exists but the key does not, which is an error here; an absent rule gives S_FALSE.
  // The lookups below answer S_FALSE in both cases.
  EXPECT_EQ(m_engine->RemoveRuleValue(9, 0x2), E_INVALIDARG);
  qv::CObjectPtr<IRuleStatus> value;
  EXPECT_EQ(m_engine->GetRuleValue(9, 0x2, value.Receive()), S_FALSE);
  EXPECT_EQ(m_engine->GetRuleValue(8, 0x1, value.Receive()), S_FALSE);
  ASSERT_EQ(m_engine->GetRuleValue(9, 0x1, value.Receive()), S_OK);
  EXPECT_EQ(Read(value).value, 2u);
  // Removing the last entry leaves an empty rule that still ties at 0.
  EXPECT_EQ(m_engine->RemoveRuleValue(9, 0x1), S_OK);
  EXPECT_EQ(EngineStatus().rule, 9u);
  EXPECT_EQ(EngineStatus().value, 0u);
  uint32_t stored = 0;
  EXPECT_EQ(m_engine->SetValue(77), S_OK);
  EXPECT_EQ(m_engine->GetValue(&stored), S_OK);
  EXPECT_EQ(stored, 77u);
}

TEST_F(RulesEngine, SecondStartKeepsTheRegisteredEngine) {
  // SetUp has already started the engine, so this second start is refused.
  EXPECT_EQ(m_record->StartRulesEngine(), E_FAIL);
  qv::CObjectPtr<qv::IObject> service;
  ASSERT_EQ(m_registry->QueryServiceForContext(kTab, IID_IRulesEngineSrvc, service.Receive()), S_OK);
  // The same address shows that the refused start did not replace the registered engine.
  EXPECT_EQ(service.Get(), static_cast<qv::IObject*>(m_engine.Get()));
}

}  // namespace
