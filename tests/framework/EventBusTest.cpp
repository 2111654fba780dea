/*
 * Runs a publisher, an events manager and a subscriber together through a service registry and
 * checks which aspects one publish call reaches, in what order and with what result. The fixture
 * registers the manager and publishes one type, but leaves attaching the publisher and adding the
 * subscriber to the tests, since both orders have to work. Callbacks append their aspect's number
 * to a shared journal, so a delivery order is compared as a list. Removal matters as much as
 * delivery: a type loses its registration with its last attached aspect, and publishing it then
 * fails.
 */
#include <gtest/gtest.h>

#include "EventImpl.h"
#include "EventsManager.h"
#include "FrameworkTestSupport.h"
#include "PublisherImpl.h"
#include "ServiceRegistryImpl.h"

namespace {

constexpr GUID kType = framework::MakeGuid("22222222-0000-0000-0000-000000000001");
constexpr GUID kOther = framework::MakeGuid("22222222-0000-0000-0000-000000000002");
constexpr uint32_t kTab = 7;

class CPlainEvent : public TEventObject<IEvent> {
 public:
  static CPlainEvent* New() {
    auto* event = new CPlainEvent();
    // This reference belongs to the caller, who adopts it with Attach; Attach adds none of its
    // own.
    event->AddRef();
    return event;
  }

 private:
  CPlainEvent() : TEventObject<IEvent>(kType) {}
};

class EventBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CServiceRegistryImpl::Create(m_registry.Receive()), S_OK);
    ASSERT_EQ(EventsManager::Create(m_manager.Receive()), S_OK);
    // AttachPublisher is given only the publisher and the registry, so the manager has to be
    // registered there before a test attaches.
    ASSERT_EQ(m_registry->Register(IID_IEventsManager, m_manager), S_OK);
    ASSERT_EQ(CreatePublisher(m_publisher.Receive(), kTab), S_OK);
    // A publisher without a published type is refused by AttachPublisher, so the type is
    // registered here for every test.
    ASSERT_EQ(RegisterPublishedEvent(m_publisher, kType, kTab), S_OK);
    m_subscriber.Attach(CTestSubscriber::New());
    m_event.Attach(CPlainEvent::New());
  }
  void TearDown() override {
    // The result is ignored because some tests have already removed the subscriber or never added
    // it, and the call then returns E_FAIL.
    m_manager->RemoveSubscriber(m_subscriber);
    DetachPublisher(m_publisher, m_registry);
    m_registry->Unregister(IID_IEventsManager, m_manager);
  }
  // The defaults match what Publish sends, so a test names only what should differ. The returned
  // pointer carries no reference of its own; the subscriber's reference keeps the aspect alive.
  CTestAspect* Aspect(uint32_t priority, int name, CTestAspect::Action action = nullptr, const GUID& type = kType,
                      uint32_t contextId = kTab) {
    auto* aspect = new CTestAspect(contextId, type, priority, name, &m_journal, std::move(action));
    return m_subscriber->Add(aspect);
  }
  HRESULT Publish() { return PublishEvent(m_publisher, kType, kTab, m_event); }

  qv::CObjectPtr<IServiceRegistry> m_registry;
  qv::CObjectPtr<IEventsManager> m_manager;
  qv::CObjectPtr<IPublisher> m_publisher;
  qv::CObjectPtr<CTestSubscriber> m_subscriber;
  qv::CObjectPtr<CPlainEvent> m_event;
  std::vector<int> m_journal;
};

TEST_F(EventBus, RegisteredTypeWithoutSubscriberIsDeliveredToNobody) {
  ASSERT_EQ(AttachPublisher(m_publisher, m_registry), S_OK);
  // A registered type that nobody listens to is a success; an unregistered type, another context
  // or a null event is E_FAIL.
  EXPECT_EQ(Publish(), S_OK);
  EXPECT_EQ(PublishEvent(m_publisher, kOther, kTab, m_event), E_FAIL);
  EXPECT_EQ(PublishEvent(m_publisher, kType, kTab + 1, m_event), E_FAIL);
  EXPECT_EQ(PublishEvent(m_publisher, kType, kTab, nullptr), E_FAIL);
}

TEST_F(EventBus, PrioritiesOrderDeliveryNewestFirstAmongEqualsInBothAttachOrders) {
  Aspect(50, 1);
  Aspect(80, 2);
  Aspect(50, 3);
  // Subscriber known before the publisher is attached.
  ASSERT_EQ(m_manager->AddSubscriber(m_subscriber), S_OK);
  ASSERT_EQ(AttachPublisher(m_publisher, m_registry), S_OK);
  EXPECT_EQ(Publish(), S_OK);
  // Priority 80 comes first, then the two aspects at 50 with the later one ahead: 2, 3, 1.
  EXPECT_EQ(m_journal, (std::vector<int>{2, 3, 1}));

  // Publisher attached first, subscriber added afterwards.
  m_journal.clear();
  ASSERT_EQ(m_manager->RemoveSubscriber(m_subscriber), S_OK);
  ASSERT_EQ(RegisterPublishedEvent(m_publisher, kType, kTab), S_OK);  // the last detach unregistered it
  ASSERT_EQ(m_manager->AddSubscriber(m_subscriber), S_OK);
  EXPECT_EQ(Publish(), S_OK);
  EXPECT_EQ(m_journal, (std::vector<int>{2, 3, 1}));
  // The count is of aspects, not subscribers: one subscriber attached three.
  EXPECT_EQ(static_cast<CPublisherImpl*>(m_publisher.Get())->GetAttachedCount(), 3u);
}

TEST_F(EventBus, HandledEventStopsDeliveryWithSFalse) {
  Aspect(90, 1, [](IEvent* e) { e->SetHandled(); });
  Aspect(10, 2);
  ASSERT_EQ(AttachPublisher(m_publisher, m_registry), S_OK);
  ASSERT_EQ(m_manager->AddSubscriber(m_subscriber), S_OK);
  EXPECT_EQ(Publish(), S_FALSE);
  // The aspect writes its number before it runs its action, so 1 is recorded although it ends the
  // delivery; 2 is never reached.
  EXPECT_EQ(m_journal, (std::vector<int>{1}));
}

TEST_F(EventBus, AspectWithoutCallbackIsSkippedAndTheRestAreCalled) {
  // Set before the subscriber is added, so the refusal is in place whenever the bus first asks for
  // the callback.
  Aspect(90, 1)->FailCallback();
  Aspect(10, 2);
  ASSERT_EQ(AttachPublisher(m_publisher, m_registry), S_OK);
  ASSERT_EQ(m_manager->AddSubscriber(m_subscriber), S_OK);
  EXPECT_EQ(Publish(), S_OK);
  EXPECT_EQ(m_journal, (std::vector<int>{2}));
}

TEST_F(EventBus, AttachRulesAndRefusals) {
  EXPECT_EQ(AttachPublisher(m_publisher, nullptr), E_INVALIDARG);
  qv::CObjectPtr<IPublisher> empty;
  ASSERT_EQ(CreatePublisher(empty.Receive(), kTab), S_OK);
  EXPECT_EQ(AttachPublisher(empty, m_registry), E_FAIL);

  // Aspects for another context or an unpublished type are ignored without error.
  Aspect(10, 1, nullptr, kType, kTab + 1);
  Aspect(10, 2, nullptr, kOther);
  ASSERT_EQ(m_manager->AddSubscriber(m_subscriber), S_OK);
  EXPECT_EQ(m_manager->AddSubscriber(m_subscriber), E_FAIL);
  ASSERT_EQ(AttachPublisher(m_publisher, m_registry), S_OK);
  EXPECT_EQ(AttachPublisher(m_publisher, m_registry), E_FAIL);
  EXPECT_EQ(static_cast<CPublisherImpl*>(m_publisher.Get())->GetAttachedCount(), 0u);
  // With no aspect attached, nothing was detached either, so the type is still registered and
  // publishing succeeds.
  EXPECT_EQ(Publish(), S_OK);
  EXPECT_TRUE(m_journal.empty());
}

TEST_F(EventBus, DetachingTheOnlySubscriberUnregistersTheType) {
  Aspect(10, 1);
  ASSERT_EQ(AttachPublisher(m_publisher, m_registry), S_OK);
  ASSERT_EQ(m_manager->AddSubscriber(m_subscriber), S_OK);
  ASSERT_EQ(m_manager->RemoveSubscriber(m_subscriber), S_OK);
  EXPECT_EQ(m_manager->RemoveSubscriber(m_subscriber), E_FAIL);
  // E_FAIL, not the S_OK of a type without listeners, shows that the registration itself is gone.
  EXPECT_EQ(Publish(), E_FAIL);
  // A later attach ignores the type until it is registered again.
  ASSERT_EQ(m_manager->AddSubscriber(m_subscriber), S_OK);
  EXPECT_EQ(Publish(), E_FAIL);
  EXPECT_TRUE(m_journal.empty());
}

// Deliveries share the copy of a run until the run changes: each one sees the aspects of its start.
TEST_F(EventBus, EachDeliverySeesTheAspectsAttachedWhenItStarted) {
  qv::CObjectPtr<CTestSubscriber> second;
  second.Attach(CTestSubscriber::New());
  second->Add(new CTestAspect(kTab, kType, 20, 2, &m_journal));
  Aspect(50, 1, [&](IEvent*) {
    // The journal grows by 1, 2 and 2 entries in the first three deliveries. The fourth writes its
    // own 1 before this action runs, which makes 6, so the removal happens inside the fourth
    // delivery only.
    if (m_journal.size() == 6) {
      EXPECT_EQ(m_manager->RemoveSubscriber(second), S_OK);
    }
  });
  ASSERT_EQ(AttachPublisher(m_publisher, m_registry), S_OK);
  ASSERT_EQ(m_manager->AddSubscriber(m_subscriber), S_OK);
  EXPECT_EQ(Publish(), S_OK);
  ASSERT_EQ(m_manager->AddSubscriber(second), S_OK);
  EXPECT_EQ(Publish(), S_OK);
  EXPECT_EQ(Publish(), S_OK);
  // Removed by the first callback of this delivery: still called in it, in none after it.
  EXPECT_EQ(Publish(), S_OK);
  EXPECT_EQ(Publish(), S_OK);
  // By delivery: {1}, {1, 2}, {1, 2}, {1, 2} and {1}. The fourth still reaches the removed aspect.
  EXPECT_EQ(m_journal, (std::vector<int>{1, 1, 2, 1, 2, 1, 2, 1}));
  EXPECT_EQ(static_cast<CPublisherImpl*>(m_publisher.Get())->GetAttachedCount(), 1u);
}

TEST_F(EventBus, CallbackThatPublishesAndRemovesItselfRunsOutsideTheLocks) {
  int nested = 0;
  Aspect(10, 1, [&](IEvent* e) {
    // Only the outer call sees 0. The nested delivery sees 1 and does nothing more, which ends the
    // recursion.
    if (nested++ == 0) {
      EXPECT_EQ(PublishEvent(m_publisher, kType, kTab, e), S_OK);
      EXPECT_EQ(m_manager->RemoveSubscriber(m_subscriber), S_OK);
    }
  });
  ASSERT_EQ(AttachPublisher(m_publisher, m_registry), S_OK);
  ASSERT_EQ(m_manager->AddSubscriber(m_subscriber), S_OK);
  EXPECT_EQ(Publish(), S_OK);
  EXPECT_EQ(m_journal, (std::vector<int>{1, 1}));
  // The callback removed the type's only aspect, so the type is no longer registered.
  EXPECT_EQ(Publish(), E_FAIL);
}

}  // namespace
