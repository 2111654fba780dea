// Concurrency of the framework's shared objects; these also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "EventImpl.h"
#include "EventsManager.h"
#include "FrameworkTestSupport.h"
#include "PublisherImpl.h"
#include "RulesEngineSrvc.h"
#include "ServiceRegistryImpl.h"

namespace {

constexpr GUID kType = framework::MakeGuid("22222222-0000-0000-0000-000000000001");
constexpr uint32_t kTab = 7;

class CPlainEvent : public TEventObject<IEvent> {
 public:
  static CPlainEvent* New() {
    auto* event = new CPlainEvent();
    event->AddRef();
    return event;
  }

 private:
  CPlainEvent() : TEventObject<IEvent>(kType) {}
};

// One thread publishes without pause while three others each add and remove 200 subscribers of the
// same type, 600 pairs in all, so subscribers come and go during dispatch.
TEST(EventBusConcurrency, PublishingWhileSubscribersComeAndGo) {
  qv::CObjectPtr<IServiceRegistry> registry;
  ASSERT_EQ(CServiceRegistryImpl::Create(registry.Receive()), S_OK);
  qv::CObjectPtr<IEventsManager> manager;
  ASSERT_EQ(EventsManager::Create(manager.Receive()), S_OK);
  // The manager is registered before AttachPublisher, which is handed the registry and not the
  // manager.
  ASSERT_EQ(registry->Register(IID_IEventsManager, manager), S_OK);
  qv::CObjectPtr<IPublisher> publisher;
  ASSERT_EQ(CreatePublisher(publisher.Receive(), kTab), S_OK);
  ASSERT_EQ(RegisterPublishedEvent(publisher, kType, kTab), S_OK);
  ASSERT_EQ(AttachPublisher(publisher, registry), S_OK);
  qv::CObjectPtr<CTestSubscriber> anchor;  // keeps the type registered throughout
  anchor.Attach(CTestSubscriber::New());
  anchor->Add(new CTestAspect(kTab, kType, 1, 0, nullptr));
  ASSERT_EQ(manager->AddSubscriber(anchor), S_OK);

  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::thread publisherThread([&] {
    qv::CObjectPtr<CPlainEvent> event;
    event.Attach(CPlainEvent::New());
    while (!stop) EXPECT_EQ(PublishEvent(publisher, kType, kTab, event), S_OK);
  });
  std::vector<std::thread> churn;
  for (int t = 0; t < 3; ++t) {
    churn.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Each round has its own subscriber, released at the end of the round after its removal,
        // so a pointer kept by the manager would lead to a freed object.
        qv::CObjectPtr<CTestSubscriber> s;
        s.Attach(CTestSubscriber::New());
        s->Add(new CTestAspect(kTab, kType, static_cast<uint32_t>(i), i, nullptr, [&](IEvent*) { ++calls; }));
        EXPECT_EQ(manager->AddSubscriber(s), S_OK);
        EXPECT_EQ(manager->RemoveSubscriber(s), S_OK);
      }
    });
  }
  for (auto& t : churn) t.join();
  // Set only after the churn threads are joined, so publishing spans all of their work.
  stop = true;
  publisherThread.join();
  EXPECT_EQ(manager->RemoveSubscriber(anchor), S_OK);
  EXPECT_EQ(DetachPublisher(publisher, registry), S_OK);
  EXPECT_EQ(registry->Unregister(IID_IEventsManager, manager), S_OK);
}

// Each thread uses its own number as context id, so the context entries do not clash while all
// threads read the one global entry and change the same registry.
TEST(RegistryConcurrency, RegisterQueryAndUnregisterOnEightThreads) {
  qv::CObjectPtr<IServiceRegistry> registry;
  ASSERT_EQ(CServiceRegistryImpl::Create(registry.Receive()), S_OK);
  qv::CObjectPtr<CTestObject> service;
  service.Attach(CTestObject::New());
  constexpr GUID kId = framework::MakeGuid("44444444-0000-0000-0000-000000000001");
  ASSERT_EQ(registry->Register(kId, service), S_OK);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        qv::CObjectPtr<qv::IObject> found;
        EXPECT_EQ(registry->QueryService(kId, found.Receive()), S_OK);
        EXPECT_EQ(registry->RegisterForContext(t, kId, service), S_OK);
        EXPECT_EQ(registry->QueryServiceForContext(t, kId, found.Receive()), S_OK);
        EXPECT_EQ(registry->UnregisterForContext(t, kId, service), S_OK);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(registry->Unregister(kId, service), S_OK);
  // After 8 * 500 * 2 = 8000 lookups and 4000 context registrations no reference may be left over:
  // only the one in service remains.
  EXPECT_EQ(service->Count(), 1u);
}

// Four threads contribute to three shared rules at once, while a subscriber calls back into the
// engine from its notification, which could deadlock if the engine held a plain lock while
// publishing.
TEST(RulesConcurrency, ContributionsFromFourThreads) {
  qv::CObjectPtr<IServiceRegistry> registry;
  ASSERT_EQ(CServiceRegistryImpl::Create(registry.Receive()), S_OK);
  qv::CObjectPtr<IEventsManager> manager;
  ASSERT_EQ(EventsManager::Create(manager.Receive()), S_OK);
  ASSERT_EQ(registry->Register(IID_IEventsManager, manager), S_OK);
  CContextRecord* record = nullptr;
  ASSERT_EQ(CContextRecord::Create(registry, 3, &record), S_OK);
  ASSERT_EQ(record->StartRulesEngine(), S_OK);
  qv::CObjectPtr<qv::IObject> service;
  ASSERT_EQ(registry->QueryServiceForContext(3, IID_IRulesEngineSrvc, service.Receive()), S_OK);
  // engine is borrowed from service, and the subscriber's lambda uses it, so the subscriber is
  // removed before service is released.
  IRulesEngineSrvc* engine = static_cast<IRulesEngineSrvc*>(service.Get());
  qv::CObjectPtr<CTestSubscriber> subscriber;
  subscriber.Attach(CTestSubscriber::New());
  std::atomic<int> changed{0};
  subscriber->Add(new CTestAspect(3, EventTopic::RulesChanged, 1, 0, nullptr, [&](IEvent*) {
    ++changed;
    qv::CObjectPtr<IRuleStatus> status;
    engine->GetStatus(status.Receive());  // subscribers may call the engine again
  }));
  ASSERT_EQ(manager->AddSubscriber(subscriber), S_OK);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 300; ++i) {
        qv::CObjectPtr<IRuleStatus> contribution;
        // The first argument is 1, 2 or 4 by i, the second 1, 2, 4 or 8 by thread. For t = 2 and i
        // = 5 they are 4 and 4, with value 5 and false; as 5 is a multiple of 5, the same pair is
        // removed again below. A failed ASSERT ends only this thread's lambda.
        ASSERT_EQ(CRuleStatusImpl::Create(1u << (i % 3), 1u << t, i % 7, (i % 2) == 0, nullptr, contribution.Receive()),
                  S_OK);
        EXPECT_EQ(engine->UpdateRule(contribution), S_OK);
        bool all = false;
        engine->AreAllRulesSatisfied(&all);
        if (i % 5 == 0) engine->RemoveRuleValue(1u << (i % 3), 1u << t);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // How many changes are announced depends on how the threads interleave, so only one at least is
  // required.
  EXPECT_GT(changed.load(), 0);
  EXPECT_EQ(manager->RemoveSubscriber(subscriber), S_OK);
  service.Release();
  record->StopRulesEngine();
  CContextRecord::Destroy(record);
  EXPECT_EQ(registry->Unregister(IID_IEventsManager, manager), S_OK);
}

}  // namespace
