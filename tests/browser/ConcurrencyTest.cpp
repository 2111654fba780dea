// The model under parallel messages: one tab per id, closing and shutting down under traffic,
// re-entrant subscribers, stuck tab threads and the top document read during its swap.
#include "BrowserTestSupport.h"

#include <thread>

#include "ConcurrencySupport.h"

#include "BrControllerSrvcImpl.h"
#include "TabDocumentSrvcImpl.h"
#include "qvLockGuard.h"

using browsertest::CBrowserFixture;
using browsertest::CGate;
using browsertest::CJournal;
using browsertest::RunThreads;
typedef std::vector<std::string> Lines;

namespace {

bool EndsWithOneClose(const Lines& lines) {
  size_t closes = 0;
  for (const std::string& line : lines) closes += line.rfind("tab 4/", 0) == 0 ? 1 : 0;
  return closes == 1 && !lines.empty() && lines.back().rfind("tab 4/", 0) == 0;
}

}  // namespace

class BrowserConcurrency : public CBrowserFixture {};

TEST_F(BrowserConcurrency, ThirtyTwoMessagesForOneNewTabMakeOneTab) {
  std::atomic<int> toolbars{0};
  BrowserModelSite site;
  site.CreateToolbarHost = [&toolbars](TabInstance*, uint32_t, ITabToolbarHost**) -> HRESULT {
    ++toolbars;
    Sleep(20);  // a slow set-up, so that the others find the creation running
    return E_FAIL;
  };
  SetBrowserModelSite(site);
  CGate gate;
  std::vector<qv::CObjectPtr<TabInstance>> tabs(32);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < tabs.size(); ++i) {
    threads.emplace_back([&, i] {
      gate.Wait();
      EXPECT_EQ(m_manager->GetOrCreateTab(i % 4 == 0 ? 31 : 30, 77, tabs[i].Receive()), S_OK);
    });
  }
  gate.Open();
  for (auto& thread : threads) thread.join();
  for (auto& tab : tabs) EXPECT_EQ(tab.Get(), tabs[0].Get());
  EXPECT_EQ(toolbars.load(), 1);  // one set-up, so one thread and one context
  EXPECT_EQ(m_manager->GetBrowserCount(), 1u);
}

TEST_F(BrowserConcurrency, ClosingAWindowUnderTrafficAndAGatedCreation) {
  CGate setUpGate, setUpReached;
  std::atomic<bool> gateNext{false};
  BrowserModelSite site;
  site.CreateToolbarHost = [&](TabInstance*, uint32_t, ITabToolbarHost**) -> HRESULT {
    if (gateNext.load()) {
      setUpReached.Open();
      setUpGate.Wait();
    }
    return E_FAIL;
  };
  SetBrowserModelSite(site);
  CJournal journals[4];
  std::vector<qv::CObjectPtr<TabInstance>> tabs;
  for (uint32_t i = 0; i < 4; ++i) {
    Subscribe(400 + i, &journals[i]);
    tabs.push_back(Tab(40, 400 + i));
  }
  gateNext = true;
  HRESULT gated = S_OK;
  std::thread creator([&] {
    qv::CObjectPtr<TabInstance> tab;
    gated = m_manager->GetOrCreateTab(40, 499, tab.Receive());
  });
  ASSERT_TRUE(setUpReached.Wait());
  std::atomic<bool> stop{false};
  std::vector<std::thread> traffic;
  for (uint32_t i = 0; i < 4; ++i) {
    traffic.emplace_back([&, i] {
      while (!stop.load()) {
        tabs[i]->OnNavEvent(TEXT("https://a.example/"), true, true, 1, 40, nullptr);
        tabs[i]->FireTabEvent(2);
      }
    });
  }
  Sleep(20);
  EXPECT_EQ(m_manager->CloseBrowser(40), S_OK);
  setUpGate.Open();
  creator.join();
  EXPECT_EQ(gated, E_FAIL);  // its window went away meanwhile
  stop = true;
  for (auto& thread : traffic) thread.join();
  for (CJournal& journal : journals) EXPECT_TRUE(EndsWithOneClose(journal.Take()));
  qv::CObjectPtr<TabInstance> none;
  EXPECT_EQ(m_manager->FindTab(499, none.Receive()), E_INVALIDARG);
}

TEST_F(BrowserConcurrency, ShutdownUnderTrafficRefusesLaterCreations) {
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> next{1000};
  std::vector<std::thread> traffic;
  for (int i = 0; i < 6; ++i) {
    traffic.emplace_back([&, i] {
      while (!stop.load()) {
        qv::CObjectPtr<TabInstance> tab;
        if (FAILED(m_manager->GetOrCreateTab(50 + i % 3, next++, tab.Receive()))) continue;
        tab->OnNavEvent(TEXT("https://a.example/"), true, true, 1, 50, nullptr);
      }
    });
  }
  Sleep(100);
  m_manager->Shutdown();
  qv::CObjectPtr<TabInstance> late;
  EXPECT_EQ(m_manager->GetOrCreateTab(60, 5, late.Receive()), E_FAIL);
  stop = true;
  for (auto& thread : traffic) thread.join();
  EXPECT_EQ(m_manager->GetBrowserCount(), 0u);
  EXPECT_EQ(m_manager->GetOrCreateTab(60, 6, late.Receive()), E_FAIL);
}

namespace {

CGate* g_creationReserved = nullptr;
CGate* g_creationGoesOn = nullptr;
CGate* g_shutdownWaitsOrEnded = nullptr;

void HoldTheCreation(PluginManager::TestStage stage) {
  if (stage == PluginManager::TestStage::TabStarts) {
    g_creationReserved->Open();
    g_creationGoesOn->Wait();
  } else {
    g_shutdownWaitsOrEnded->Open();
  }
}

}  // namespace

// A creation that had its reservation before the shutdown starts its tab's thread after it: the
// shutdown waits for it, so that the thread is ended with the others instead of waiting idle.
TEST_F(BrowserConcurrency, ShutdownWaitsForACreationUnderWay) {
  CGate reserved, goesOn, waitsOrEnded;
  g_creationReserved = &reserved;
  g_creationGoesOn = &goesOn;
  g_shutdownWaitsOrEnded = &waitsOrEnded;
  PluginManager::SetStageHookForTest(&HoldTheCreation);
  HRESULT created = S_OK;
  std::thread creator([&] {
    qv::CObjectPtr<TabInstance> tab;
    created = m_manager->GetOrCreateTab(80, 801, tab.Receive());
  });
  ASSERT_TRUE(reserved.Wait());
  std::thread stopper([&] {
    m_manager->Shutdown();
    waitsOrEnded.Open();
  });
  ASSERT_TRUE(waitsOrEnded.Wait());
  goesOn.Open();
  creator.join();
  stopper.join();
  PluginManager::SetStageHookForTest(nullptr);
  EXPECT_EQ(created, E_FAIL);
  // Every thread the cache had ends or waits at once; none may be left waiting.
  const ULONGLONG deadline = GetTickCount64() + 30000;
  while (CTabThreadCache::Get().GetBusyCountForTest() != 0 && GetTickCount64() < deadline) Sleep(1);
  EXPECT_EQ(CTabThreadCache::Get().GetBusyCountForTest(), 0u);
  EXPECT_EQ(CTabThreadCache::Get().GetWaitingCountForTest(), 0u);
}

TEST_F(BrowserConcurrency, SubscribersThatLookTabsUpDoNotHang) {
  std::vector<qv::CObjectPtr<TabInstance>> tabs = {Tab(70, 701), Tab(70, 702)};
  // Every tab event of either tab asks the model about tabs.
  for (uint32_t id : {701u, 702u}) {
    CTestSubscriber* subscriber = CTestSubscriber::New();
    subscriber->Add(new CTestAspect(id, EventTopic::Tab, 1, 0, nullptr, [this](IEvent*) {
      for (uint32_t other : {701u, 702u}) {
        qv::CObjectPtr<TabInstance> tab;
        if (SUCCEEDED(m_manager->FindTab(other, tab.Receive()))) {
          bool active = false;
          tab->GetController() != nullptr ? tab->GetController()->IsActiveTab(&active) : E_FAIL;
          tab->OnDocumentComplete(1, true, TEXT("https://a.example/"));
        }
      }
    }));
    ASSERT_EQ(m_events->AddSubscriber(subscriber), S_OK);
    m_subscribers.push_back(subscriber);
  }
  RunThreads(4, [&](size_t i) {
    for (int n = 0; n < 200; ++n) {
      m_manager->SetActiveTab(70, i % 2 == 0 ? 701 : 702);
      tabs[i % 2]->OnNavEvent(TEXT("https://b.example/"), true, false, 1, 70, nullptr);
    }
  });
}

namespace {

std::atomic<TabInstance*> g_stuckTab{nullptr};
CGate* g_tabMade = nullptr;
CGate* g_taskGate = nullptr;
CGate* g_taskRunning = nullptr;
std::atomic<bool> g_taskTakesLock{false};
std::atomic<bool> g_taskTimedOut{false};

// The timer may fire before the creating thread is through with the new tab, whose last steps
// take the tab lock: the task starts once the tab is made, as a task of a running tab does.
void CALLBACK StuckTask(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  TabInstance* tab = g_stuckTab.load();
  if (!g_tabMade->Wait()) g_taskTimedOut = true;
  if (g_taskTakesLock.load()) {
    qv::CLockGuard guard(tab->GetTabLock());
    g_taskRunning->Open();
    if (!g_taskGate->Wait()) g_taskTimedOut = true;
  } else {
    g_taskRunning->Open();
    if (!g_taskGate->Wait()) g_taskTimedOut = true;
  }
}

}  // namespace

TEST_F(BrowserConcurrency, TasksOnTheTabThreadAtStop) {
  BrowserModelSite site;
  site.CreateToolbarHost = [](TabInstance* tab, uint32_t, ITabToolbarHost**) -> HRESULT {
    g_stuckTab = tab;
    SetTimer(nullptr, 0, 10, &StuckTask);  // a task of the tab thread, run from its loop
    return E_FAIL;
  };
  SetBrowserModelSite(site);
  for (bool holdsLock : {true, false}) {
    SCOPED_TRACE(holdsLock ? "task holds the tab lock" : "task outlives the stop time");
    CGate made, gate, running;
    g_tabMade = &made;
    g_taskGate = &gate;
    g_taskRunning = &running;
    g_taskTakesLock = holdsLock;
    g_taskTimedOut = false;
    const uint32_t id = holdsLock ? 801 : 802;
    qv::CObjectPtr<TabInstance> tab = Tab(80, id);
    made.Open();
    ASSERT_TRUE(running.Wait());
    if (holdsLock) {
      // The closing event waits for the lock; the task lets it go, then the thread ends in time.
      std::thread release([&gate] {
        Sleep(50);
        gate.Open();
      });
      EXPECT_EQ(m_manager->RemoveTab(80, id), S_OK);
      release.join();
      EXPECT_EQ(TabInstance::GetDetachedThreadCountForTest(), 0u);
    } else {
      TabInstance::SetStopTimeoutForTest(50);
      EXPECT_EQ(m_manager->RemoveTab(80, id), S_OK);
      EXPECT_EQ(TabInstance::GetDetachedThreadCountForTest(), 1u);  // left running, not ended by force
      gate.Open();
      TabInstance::ReapDetachedThreads(30000);
      EXPECT_EQ(TabInstance::GetDetachedThreadCountForTest(), 0u);
      TabInstance::SetStopTimeoutForTest(STOP_BOUND_MS);
    }
    // A gate the task gave up on would have held the test up without failing it.
    EXPECT_FALSE(g_taskTimedOut.load());
  }
  g_stuckTab = nullptr;
}

TEST_F(BrowserConcurrency, TopDocumentSwapAgainstRead) {
  qv::CObjectPtr<TabInstance> tab = Tab(90, 901);
  TabDocumentSrvcImpl* service = tab->GetTabDocumentService();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int n = 0; n < 2000; ++n) {
      qv::CObjectPtr<browsertest::CTestDocument> document;
      document.Attach(browsertest::CTestDocument::New(90, n, 901, nullptr));
      service->SetTopDocument(true, document);
      if (n % 3 == 0) service->SetTopDocument(false, nullptr);
    }
    stop = true;
  });
  RunThreads(3, [&](size_t) {
    while (!stop.load()) {
      qv::CObjectPtr<IDOMDocument> document;
      if (SUCCEEDED(service->GetTopDocument(document.Receive()))) {
        uint64_t windowId = 0;
        document->GetWindowId(&windowId);
        EXPECT_EQ(windowId, 90u);
      }
    }
  });
  writer.join();
}
