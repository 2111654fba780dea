// Concurrency of the framework's shared objects; these also run under ThreadSanitizer.
#include <atomic>
#include <thread>

#include "EventImpl.h"
#include "EventsManager.h"
#include "FrameworkTestSupport.h"
#include "PublisherImpl.h"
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

TEST(EventBusConcurrency, PublishingWhileSubscribersComeAndGo) {
  qv::CObjectPtr<IServiceRegistry> registry;
  ASSERT_EQ(CServiceRegistryImpl::Create(registry.Receive()), S_OK);
  qv::CObjectPtr<IEventsManager> manager;
  ASSERT_EQ(EventsManager::Create(manager.Receive()), S_OK);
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
        qv::CObjectPtr<CTestSubscriber> s;
        s.Attach(CTestSubscriber::New());
        s->Add(new CTestAspect(kTab, kType, static_cast<uint32_t>(i), i, nullptr, [&](IEvent*) { ++calls; }));
        EXPECT_EQ(manager->AddSubscriber(s), S_OK);
        EXPECT_EQ(manager->RemoveSubscriber(s), S_OK);
      }
    });
  }
  for (auto& t : churn) t.join();
  stop = true;
  publisherThread.join();
  EXPECT_EQ(manager->RemoveSubscriber(anchor), S_OK);
  EXPECT_EQ(DetachPublisher(publisher, registry), S_OK);
  EXPECT_EQ(registry->Unregister(IID_IEventsManager, manager), S_OK);
}

}  // namespace
