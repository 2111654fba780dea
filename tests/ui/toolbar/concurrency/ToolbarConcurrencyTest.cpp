// Plug-in threads, the tab's navigations and the browser-action button on one toolbar at once,
// and a tab that closes while they call.
#include <atomic>
#include <thread>

#include "ToolbarTestSupport.h"
#include "qvLockGuard.h"
#include "qvSynchronize.h"

using namespace uitest;

namespace {

class ToolbarConcurrency : public CToolbarFixture {};

constexpr int ROUNDS = 40;

}  // namespace

TEST_F(ToolbarConcurrency, ShowNavigationsAndTheButtonRaceWithoutLosingTheSinks) {
  CTestSink& steady = MakeSink(TEXT("A.HTML"), TEXT("A_COMPACT.HTML"));
  CTestSink& coming = MakeSink(TEXT("B.HTML"), nullptr);
  ASSERT_EQ(m_host->AddEventSink(1, &steady), S_OK);
  std::atomic<bool> go{false};
  auto wait = [&] {
    while (!go.load()) std::this_thread::yield();
  };
  std::thread shows([&] {
    wait();
    for (int i = 0; i < ROUNDS; ++i) m_host->Show();
  });
  std::thread navigations([&] {
    wait();
    for (int i = 0; i < ROUNDS; ++i) m_host->OnNavigate(TEXT("https://example.test/"));
  });
  std::thread buttons([&] {
    wait();
    for (int i = 0; i < ROUNDS; ++i) m_host->ShowSitelumePopup();
  });
  std::thread sinks([&] {
    wait();
    for (int i = 0; i < ROUNDS; ++i) {
      m_host->AddEventSink(2, &coming);
      m_host->RemoveEventSink(&coming);
    }
  });
  go.store(true);
  for (std::thread* t : {&shows, &navigations, &buttons, &sinks}) t->join();
  // Every button press reached the steady sink, on the tab thread, in turn.
  const auto calls = steady.WaitForCalls(ROUNDS);
  ASSERT_GE(calls.size(), static_cast<size_t>(ROUNDS));
  for (const auto& call : calls) EXPECT_EQ(call.elementId, "BROWSER_ACTION_UIELEMENT");
  EXPECT_EQ(coming.References(), 0u);
  EXPECT_NE(LastRenderedHtml().find("small A"), std::string::npos);
}

TEST_F(ToolbarConcurrency, TheTabClosesWhilePlugInsCall) {
  CTestSink& a = MakeSink(TEXT("A.HTML"), nullptr);
  CTestSink& b = MakeSink(TEXT("B.HTML"), nullptr);
  ASSERT_EQ(m_host->AddEventSink(1, &a), S_OK);
  std::atomic<bool> stop{false};
  std::thread caller([&] {
    while (!stop.load()) {
      m_host->AddEventSink(2, &b);
      m_host->Show();
      qv::CObjectPtr<IUIElement> action;
      m_host->GetUIElement(TEXT("BROWSER_ACTION_UIELEMENT"), action.Receive());
      m_host->ShowToolbar(true);
      m_host->RemoveEventSink(&b);
    }
  });
  std::thread events([&] {
    while (!stop.load()) SendHtmlEvent("click", "pluginButton", 10, 10);
  });
  Sleep(50);
  ASSERT_EQ(m_manager->RemoveTab(WINDOW, TAB), S_OK);
  Sleep(20);
  stop.store(true);
  caller.join();
  events.join();
  m_tab.Release();
  // Nothing the closed host made again keeps it, or the sinks, alive.
  EXPECT_EQ(m_host->AddEventSink(2, &b), E_FAIL);
  EXPECT_EQ(a.References(), 0u);
  EXPECT_EQ(b.References(), 0u);
}

TEST_F(ToolbarConcurrency, ATabClosesWhileASinksEventWaitsForTheTabLock) {
  CTestSink& a = MakeSink(TEXT("A.HTML"), nullptr);
  ASSERT_EQ(m_host->AddEventSink(1, &a), S_OK);
  qv::CHandle entered(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  qv::CHandle closing(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  TabInstance* tab = m_tab.Get();
  a.m_onEvent = [&](const SinkCall&) {
    SetEvent(entered.Get());
    WaitForSingleObject(closing.Get(), 20000);
    Sleep(20);  // the close is under way
    qv::CLockGuard hold(tab->GetTabLock());
  };
  ASSERT_EQ(SendHtmlEvent("click", "pluginButton"), S_OK);
  ASSERT_EQ(WaitForSingleObject(entered.Get(), 20000), WAIT_OBJECT_0);
  SetEvent(closing.Get());
  EXPECT_EQ(m_manager->RemoveTab(WINDOW, TAB), S_OK);
  EXPECT_EQ(a.Calls().size(), 1u);
  EXPECT_EQ(a.References(), 0u);
  EXPECT_EQ(TabInstance::GetDetachedThreadCountForTest(), 0u);
  m_tab.Release();
}

TEST_F(ToolbarConcurrency, AnotherThreadShowsTheToolbarWhileASinkIsInItsEvent) {
  // The tab renders its toolbar under its own lock; a sink that waits on the tab meanwhile must not
  // hold the host's sink lock, or the two wait on each other.
  CTestSink& a = MakeSink(TEXT("A.HTML"), nullptr);
  ASSERT_EQ(m_host->AddEventSink(1, &a), S_OK);
  qv::CHandle entered(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  qv::CHandle shown(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<DWORD> waited{WAIT_FAILED};
  a.m_onEvent = [&](const SinkCall&) {
    SetEvent(entered.Get());
    waited.store(WaitForSingleObject(shown.Get(), 30000));
  };
  ASSERT_EQ(SendHtmlEvent("click", "pluginButton"), S_OK);
  ASSERT_EQ(WaitForSingleObject(entered.Get(), 30000), WAIT_OBJECT_0);
  std::thread renderer([&] {
    qv::CLockGuard hold(m_tab->GetTabLock());
    m_host->Show();
    SetEvent(shown.Get());
  });
  renderer.join();
  ASSERT_EQ(a.WaitForCalls(1).size(), 1u);
  EXPECT_EQ(waited.load(), static_cast<DWORD>(WAIT_OBJECT_0));
}
