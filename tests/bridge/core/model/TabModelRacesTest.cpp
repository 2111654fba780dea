// First messages for one new tab id racing on two pool workers make one tab.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "BridgeModelFixture.h"

namespace {

// Sends two different first messages for the same new tab id from two threads at once and checks
// that the model ends up with a single tab. Each of the eight rounds uses a fresh id, 100 to 107,
// always in window 3, and removes its tab before the next round starts.
class BridgeModelRaces : public bridge_test::CBridgeModelFixture {};

TEST_F(BridgeModelRaces, TwoFirstMessagesForOneTabIdMakeOneTab) {
  for (uint32_t round = 0; round < 8; ++round) {
    const uint32_t tabId = 100 + round;
    const std::string id = std::to_string(tabId);
    const std::string texts[2] = {
        R"({"messageName":"chromeSetId","windowId":3,"tabId":)" + id + R"(,"incognito":false,"windowType":"n"})",
        R"({"messageName":"chromeOnTabUpdated","windowId":3,"tabId":)" + id +
            R"(,"documentURL":"http://a/","status":"loading"})",
    };
    // Start gate: each worker parses its text first, then counts itself in and spins until both
    // have arrived, so that parsing time does not pull the two OnMessage calls apart.
    std::atomic<int> ready{0};
    // Each worker writes only its own slot and the slots are read after the joins, so they need no
    // lock. The start value makes a slot that was never written fail the S_OK checks.
    HRESULT results[2] = {E_UNEXPECTED, E_UNEXPECTED};
    std::thread workers[2];
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop goes on changing it. The rest is captured
      // by reference, which holds because both threads are joined before the round's locals go
      // away.
      workers[i] = std::thread([&, i] {
        Json::Value message;
        JsonText::ParseMessage(texts[i], message);
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        results[i] = m_script->OnMessage(message);
      });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(results[0], S_OK) << round;
    EXPECT_EQ(results[1], S_OK) << round;
    qv::CObjectPtr<BrowserInstance> browser;
    ASSERT_EQ(m_manager->FindBrowser(3, browser.Receive()), S_OK);
    // One tab for the id: removing it once leaves none behind.
    qv::CObjectPtr<TabInstance> tab = Find(tabId);
    ASSERT_TRUE(tab) << round;
    EXPECT_EQ(tab->GetBoundTabId(), tabId);
    // Drops the test's own reference before the removal, so that it does not keep the tab object
    // alive.
    tab.Release();
    ASSERT_EQ(Dispatch(R"({"messageName":"tabRemoved","windowId":3,"tabId":)" + id + "}"), S_OK);
    EXPECT_FALSE(Find(tabId)) << "a second tab was made for id " << tabId;
  }
}

}  // namespace
