// Thousands of tabs at once, each with its thread and hidden window.
#include "BrowserTestSupport.h"

#include <thread>

#include "ConcurrencySupport.h"

using browsertest::CBrowserFixture;
using browsertest::CGate;
using browsertest::RunThreads;

class BrowserConcurrency : public CBrowserFixture {};

// A host's greeting closes every tab of the browser that went away. While thousands of them close
// (here held up by a subscriber of the first one's closing event), the greeting's thread goes on
// to its host's next message, and another host's new tab is answered.
TEST_F(BrowserConcurrency, AGreetingDoesNotWaitForThousandsOfTabsToClose) {
  SetBrowserModelSite(BrowserModelSite{});  // no surfaces: only the tabs and their threads
  const uint32_t TABS = 2000;
  RunThreads(8, [&](size_t t) {
    for (uint32_t i = static_cast<uint32_t>(t); i < TABS; i += 8) {
      qv::CObjectPtr<TabInstance> tab;
      EXPECT_EQ(m_manager->GetOrCreateTab(static_cast<int32_t>(1 + i % 20), 20000 + i, tab.Receive()), S_OK);
    }
  });
  CGate closing, held;
  CTestSubscriber* subscriber = CTestSubscriber::New();
  subscriber->Add(new CTestAspect(20000, EventTopic::Tab, 1, 0, nullptr, [&](IEvent* event) {
    uint32_t kind = 0;
    static_cast<ITabEvent*>(event)->GetKind(&kind);
    if (kind != 4) return;
    closing.Open();
    held.Wait();
  }));
  ASSERT_EQ(m_events->AddSubscriber(subscriber), S_OK);
  m_subscribers.push_back(subscriber);

  CGate greeted;
  std::thread greeting([&] {
    EXPECT_EQ(m_manager->RemoveAllBrowsers(), S_OK);
    greeted.Open();
  });
  EXPECT_TRUE(greeted.Wait());
  EXPECT_TRUE(closing.Wait());
  // The closed browser's tabs are gone from the model at once; a new host's tab is made meanwhile.
  qv::CObjectPtr<TabInstance> tab;
  EXPECT_EQ(m_manager->FindTab(20001, tab.Receive()), E_INVALIDARG);
  EXPECT_EQ(m_manager->GetBrowserCount(), 0u);
  EXPECT_EQ(m_manager->GetOrCreateTab(900, 90001, tab.Receive()), S_OK);
  held.Open();
  greeting.join();
}
