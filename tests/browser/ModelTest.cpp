// The plug-in manager, its windows and tabs, the tab events and the per-tab services.
#include "BrowserTestSupport.h"

#include <condition_variable>
#include <thread>

#include "BrControllerSrvcImpl.h"
#include "FeatureSupportSrvcImpl.h"
#include "../product/ForeignWindows.h"
#include "HandlerDriver.h"
#include "IScriptManager.h"
#include "TabDocumentSrvcImpl.h"
#include "UrlClassifier.h"
#include "qvIndexValueCollection.h"
#include "qvWString.h"

using browsertest::CBrowserFixture;
using browsertest::CJournal;
// Holds journal entries in the order they were recorded. Tests mostly compare the whole list, so a
// missing, extra or reordered entry fails just as a wrong one does.
typedef std::vector<std::string> Lines;

namespace {

// Atomic because the factory may run on whichever of the test's threads gets to load first. The
// test sets it to 0 before starting its threads and reads it after joining them.
std::atomic<int> g_factoryCalls{0};
// Counts the calls and then hands over to the ordinary module factory, so the load succeeds as
// usual while the test can tell how often it was asked for.
qv::Result CountingFactory(const GUID& id, qv::IObject** out) {
  ++g_factoryCalls;
  Sleep(20);  // a slow first load: the others wait on the broker lock
  return browsertest::ModuleFactory(id, out);
}
// Refuses whatever interface is asked for and leaves the output untouched, so a load that depends
// on it has to fail.
qv::Result FailingFactory(const GUID&, qv::IObject**) { return static_cast<qv::Result>(E_NOINTERFACE); }

}  // namespace

// Runs the broker through a failed load, a contested first load and a full release. The live
// object count taken at the start is the measure: both the failure and the last release have to
// bring the process back to exactly that number.
TEST(BrowserBroker, ConcurrentFirstCallsMakeOneSessionAndAFailedHostLeavesNothing) {
  // GoogleTest calls this only for suites built on the fixture. This is a plain TEST that drives
  // the fixture by hand, so it has to make the call itself.
  producttest::CProductFixture::SetUpTestSuite();
  // A plain TEST has no fixture of its own, so this local class lends it one. Up and Down forward
  // to SetUp and TearDown from inside the class and let the test choose when each runs.
  class Fixture : public producttest::CProductFixture {
   public:
    // Pure virtual in GoogleTest's Test class, so it needs a body before the fixture can be
    // instantiated. It is not called here.
    void TestBody() override {}
    void Up() { SetUp(); }
    void Down() { TearDown(); }
  } installation;
  installation.Up();
  browsertest::WarmUpProcessCaches();
  // Taken after the warm-up, so that objects which that step leaves alive belong to the baseline
  // and do not look like leaks in the later comparisons.
  const uint32_t live = qv::GetLiveObjectCount();

  // A failed framework host: no broker, and nothing of it stays alive.
  PluginManager::SetFactoryForTest(&FailingFactory);
  EXPECT_EQ(PluginManagerBroker::GetInstance(nullptr), nullptr);
  EXPECT_FALSE(PluginManagerBroker::HasInstanceForTest());
  EXPECT_EQ(qv::GetLiveObjectCount(), live);

  PluginManager::SetFactoryForTest(&CountingFactory);
  g_factoryCalls = 0;
  // Sized before the threads start and not resized afterwards: each thread writes through a
  // reference to its own element, and a reallocation would leave those references dangling. Having
  // one element per thread also means the writes need no lock.
  std::vector<PluginManagerBroker*> brokers(8, nullptr);
  std::vector<std::thread> threads;
  for (auto& broker : brokers) threads.emplace_back([&broker] { broker = PluginManagerBroker::GetInstance(nullptr); });
  for (auto& thread : threads) thread.join();
  // Eight threads raced for the first instance, but the factory ran once. The 20 ms sleep in
  // CountingFactory widens the window in which a second load could have started.
  EXPECT_EQ(g_factoryCalls.load(), 1);
  for (auto* broker : brokers) EXPECT_EQ(broker, brokers[0]);
  qv::CObjectPtr<PluginManager> manager;
  ASSERT_EQ(brokers[0]->GetPluginManager(manager.Receive()), S_OK);
  // Getting the broker has already loaded the manager, so a further Load does nothing and reports
  // that with S_FALSE, which is still a success code.
  EXPECT_EQ(manager->Load(), S_FALSE);
  // Called twice to show that a repeated shutdown is harmless. The manager object itself outlives
  // it, but from then on it refuses to give out the host and the registry.
  manager->Shutdown();
  manager->Shutdown();
  qv::CObjectPtr<IFrameworkHost> host;
  EXPECT_EQ(manager->GetFrameworkHost(host.Receive()), E_FAIL);
  qv::CObjectPtr<IServiceRegistry> registry;
  EXPECT_EQ(manager->GetServiceRegistry(registry.Receive()), E_FAIL);
  // The test's own reference has to go before the count is compared, or the manager would still be
  // alive and the total would stay above the baseline.
  manager.Release();
  // Each GetInstance call gave its caller a reference, even though all eight got the same object.
  // So eight releases are due, and only after the last one may the instance be gone.
  for (auto* broker : brokers) broker->Release();
  EXPECT_FALSE(PluginManagerBroker::HasInstanceForTest());
  EXPECT_EQ(qv::GetLiveObjectCount(), live);
  // The factory is a static setting that would outlast this test, so the counting one is taken out
  // before the installation goes down.
  PluginManager::SetFactoryForTest(nullptr);
  installation.Down();
}

class BrowserModel : public CBrowserFixture {};

TEST_F(BrowserModel, FirstMessageMakesWindowAndActiveTabSetUpOnItsThread) {
  CJournal journal;
  // Subscribed before the tab exists, because the activation events are published while the tab is
  // being made and would otherwise be missed.
  Subscribe(7, &journal);
  qv::CObjectPtr<TabInstance> tab = Tab(3, 7);
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->GetCreationId(), 7u);
  EXPECT_EQ(tab->GetBoundTabId(), 7u);
  // The order matters as well as the entries: the toolbar is made first, on the tab's own thread,
  // and the info bar is initialized after it.
  EXPECT_EQ(SurfaceJournal(), (Lines{"toolbar on tab thread", "infobar.Initialize"}));
  qv::CObjectPtr<BrowserInstance> browser;
  ASSERT_EQ(m_manager->FindBrowser(3, browser.Receive()), S_OK);
  EXPECT_EQ(browser->GetReportedWindowId(), 3u);
  qv::CObjectPtr<TabInstance> active;
  ASSERT_EQ(browser->GetActiveTab(active.Receive()), S_OK);
  EXPECT_EQ(active.Get(), tab.Get());
  // The activation of a tab without a navigation yet: kind 1 first, then 2.
  EXPECT_EQ(journal.Take(), (Lines{"tab 1/1", "tab 2/1"}));

  // The same id again, from any window, is the same tab; ids of the global context are refused.
  qv::CObjectPtr<TabInstance> again;
  // Window 9 asks for tab 7, which lives in window 3. The tab id alone decides the match, so the
  // existing tab is returned.
  EXPECT_EQ(m_manager->GetOrCreateTab(9, 7, again.Receive()), S_OK);
  EXPECT_EQ(again.Get(), tab.Get());
  for (uint32_t bad : {0u, 0xFFFFFFFFu}) {
    qv::CObjectPtr<TabInstance> none;
    EXPECT_EQ(m_manager->GetOrCreateTab(3, bad, none.Receive()), E_INVALIDARG);
  }
  // The service registry knows the tab's services in its context.
  qv::CObjectPtr<IServiceRegistry> registry;
  ASSERT_EQ(m_manager->GetServiceRegistry(registry.Receive()), S_OK);
  for (const GUID& id : {IID_ITabDocumentSrvc, IID_IBrControllerSrvc}) {
    qv::CObjectPtr<qv::IObject> service;
    EXPECT_EQ(registry->QueryServiceForContext(7, id, service.Receive()), S_OK);
  }
}

TEST_F(BrowserModel, AClosedTabsThreadSetsUpALaterTabWhileLiveTabsKeepTheirOwn) {
  qv::CObjectPtr<TabInstance> first = Tab(3, 7);
  qv::CObjectPtr<TabInstance> second = Tab(3, 8);
  ASSERT_TRUE(first && second);
  const DWORD firstThread = first->GetTabThreadId();
  // Two tabs alive at the same time must not share a thread, and neither of them may run on the
  // thread that asked for it.
  EXPECT_NE(firstThread, second->GetTabThreadId());
  EXPECT_NE(firstThread, GetCurrentThreadId());
  ASSERT_EQ(m_manager->RemoveTab(3, 7), S_OK);
  // The thread of a removed tab becomes available some time after RemoveTab returns, so the test
  // polls for it. The 30 second limit turns a thread that never arrives into a failure at the
  // assertion below instead of a hang.
  const ULONGLONG deadline = GetTickCount64() + 30000;
  while (CTabThreadCache::Get().GetWaitingCountForTest() != 1 && GetTickCount64() < deadline) Sleep(1);
  ASSERT_EQ(CTabThreadCache::Get().GetWaitingCountForTest(), 1u);
  // Reading the surface journal also empties it. This drops the entries of the first two tabs, so
  // that the last check sees only what the third one did.
  SurfaceJournal();
  qv::CObjectPtr<TabInstance> third = Tab(3, 9);
  ASSERT_TRUE(third);
  // The third tab runs on the first tab's thread, and the journal below shows that its surfaces
  // went through the full set-up again on that reused thread.
  EXPECT_EQ(third->GetTabThreadId(), firstThread);
  EXPECT_EQ(SurfaceJournal(), (Lines{"toolbar on tab thread", "infobar.Initialize"}));
}

TEST_F(BrowserModel, InfoBarFailureEndsTheSetUpAndLeavesNoTab) {
  m_infoBarInit = E_ACCESSDENIED;
  InstallSite();
  qv::CObjectPtr<TabInstance> tab;
  // The caller gets a plain E_FAIL, not the E_ACCESSDENIED that the info bar reported.
  EXPECT_EQ(m_manager->GetOrCreateTab(3, 8, tab.Receive()), E_FAIL);
  EXPECT_FALSE(tab);
  EXPECT_EQ(m_manager->FindTab(8, tab.Receive()), E_INVALIDARG);
  qv::CObjectPtr<IServiceRegistry> registry;
  ASSERT_EQ(m_manager->GetServiceRegistry(registry.Receive()), S_OK);
  qv::CObjectPtr<qv::IObject> service;
  // The half-made tab must not leave its services registered under context 8, where a later tab
  // with the same id would run into them.
  EXPECT_NE(registry->QueryServiceForContext(8, IID_IBrControllerSrvc, service.Receive()), S_OK);
  Lines surfaces = SurfaceJournal();
  // Looks for the entry anywhere in the journal: the test requires that the failed info bar is
  // uninitialized, not at which point this happens.
  EXPECT_NE(std::find(surfaces.begin(), surfaces.end(), "infobar.Uninitialize"), surfaces.end());
}

TEST_F(BrowserModel, ActivationSequenceAndClosingEventsCarryTheirValues) {
  // One journal collects the events of all three tabs. An entry reads "tab kind/value", so "tab
  // 3/3" is kind 3 with value 3, and it does not say which tab it came from.
  CJournal journal;
  Subscribe(1, &journal);
  Subscribe(2, &journal);
  Subscribe(3, &journal);
  qv::CObjectPtr<TabInstance> one = Tab(5, 1), two = Tab(5, 2), three = Tab(5, 3);
  EXPECT_EQ(journal.Take(), (Lines{"tab 1/1", "tab 2/1"}));  // only the first tab became active
  EXPECT_EQ(m_manager->SetActiveTab(5, 2), S_OK);
  // A switch between two tabs publishes kind 3 before the kinds 1 and 2 of the activation, and all
  // three carry value 3. The activation of the window's first tab carried value 1.
  EXPECT_EQ(journal.Take(), (Lines{"tab 3/3", "tab 1/3", "tab 2/3"}));
  EXPECT_EQ(m_manager->SetActiveTab(5, 2), S_OK);  // already active: nothing
  EXPECT_TRUE(journal.Take().empty());
  // An unknown tab clears the window's active tab.
  EXPECT_EQ(m_manager->SetActiveTab(5, 99), E_INVALIDARG);
  // The call reports an error and still has an effect: the active tab gets its kind 3, and no
  // activation follows because there is no tab to take over.
  EXPECT_EQ(journal.Take(), (Lines{"tab 3/3"}));

  // Removed from a window of three: value 2, once; the rest close with the window: value 0.
  EXPECT_EQ(m_manager->RemoveTab(5, 3), S_OK);
  EXPECT_EQ(journal.Take(), (Lines{"tab 4/2"}));
  EXPECT_TRUE(three->IsClosing());
  // RemoveTab has already closed this tab, so a second Uninitialize must not publish the closing
  // event again.
  three->Uninitialize();
  EXPECT_TRUE(journal.Take().empty());
  EXPECT_EQ(m_manager->CloseBrowser(5), S_OK);
  // Tab 3 has left already, so closing the window yields two closing events, one for each
  // remaining tab.
  EXPECT_EQ(journal.Take(), (Lines{"tab 4/0", "tab 4/0"}));
  EXPECT_EQ(m_manager->GetBrowserCount(), 0u);
  // Nothing follows the closing event.
  EXPECT_EQ(one->OnNavEvent(TEXT("https://a.example/"), true, true, 1, 5, nullptr), E_FAIL);
  EXPECT_EQ(one->FireNavigationEvent(true, TEXT("about:blank")), E_FAIL);
  EXPECT_EQ(one->FireSyntheticDocumentComplete(TEXT("about:blank")), E_FAIL);
  EXPECT_EQ(one->OnFormEvent(0, TEXT("click"), TEXT("{}")), E_FAIL);
  EXPECT_EQ(one->OnFormFillResult(TEXT("data")), E_FAIL);
  EXPECT_EQ(one->ShowKeepChangeDialog(1), E_FAIL);
  // Unlike the calls above, this one answers S_OK on a closed tab, but the empty journal below
  // shows that it published nothing.
  EXPECT_EQ(one->FireTabEvent(2), S_OK);
  EXPECT_TRUE(journal.Take().empty());
  // Closing a window that is already gone counts as success, so a repeated report does no harm. Id
  // 0 is refused as an invalid argument.
  EXPECT_EQ(m_manager->CloseBrowser(5), S_OK);
  EXPECT_EQ(m_manager->CloseBrowser(0), E_INVALIDARG);
}

// The closing event names the tab's document only when the tab alone leaves its window; closed
// with its window, or with every window at a host's greeting, it names none (the URL stays).
TEST_F(BrowserModel, ClosingEventCarriesTheDocumentOnlyWhenTheTabIsRemoved) {
  // Plain copies of what the event reported, taken inside the callback, so the checks never need
  // the event object after the callback has returned.
  struct Seen {
    uint32_t kind;
    bool document;
    qv::WString text;
  };
  // Guards the list of seen events, because the callback can run on the closing thread while the
  // test thread is waiting.
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<Seen> seen;
  const struct {
    const char* name;
    std::function<void(PluginManager*)> close;
    bool document;
  } cases[] = {
      {"tabRemoved", [](PluginManager* m) { EXPECT_EQ(m->RemoveTab(30, 300), S_OK); }, true},
      {"windowClosed", [](PluginManager* m) { EXPECT_EQ(m->CloseBrowser(30), S_OK); }, false},
      {"greeting", [](PluginManager* m) { EXPECT_EQ(m->RemoveAllBrowsers(), S_OK); }, false},
  };
  // Has to start at 300, and the tabRemoved case has to stay first, because that case removes tab
  // 300 by its literal id while the other two close by window or all at once.
  uint32_t id = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CTestSubscriber* subscriber = CTestSubscriber::New();
    subscriber->Add(new CTestAspect(id, EventTopic::Tab, 1, 0, nullptr, [&](IEvent* event) {
      auto* tabEvent = static_cast<ITabEvent*>(event);
      Seen one{};
      tabEvent->GetKind(&one.kind);
      qv::CObjectPtr<qv::IObject> object;
      tabEvent->GetObject(object.Receive());
      // Only the presence of a document is recorded, since that is what separates the three cases.
      one.document = object.Get() != nullptr;
      BSTR text = nullptr;
      if (SUCCEEDED(tabEvent->GetText(&text)) && text != nullptr) one.text = text;
      // Runs on every path through the callback. SysFreeString accepts null, so a failed or empty
      // GetText needs no branch of its own.
      SysFreeString(text);
      // Taken only after the event's getters have been called, so the lock covers nothing but the
      // shared list and the wake-up.
      std::lock_guard<std::mutex> guard(lock);
      seen.push_back(one);
      arrived.notify_all();
    }));
    ASSERT_EQ(m_events->AddSubscriber(subscriber), S_OK);
    m_subscribers.push_back(subscriber);
    qv::CObjectPtr<TabInstance> tab = Tab(30, id);
    // Gives the tab a document and a URL. Without a navigation there would be no document to leave
    // out, and the cases could not be told apart.
    ASSERT_EQ(tab->OnNavEvent(TEXT("https://a.example/"), true, true, 1, 30, nullptr), S_OK);
    {
      // Drops the events of making and navigating the tab, so that the size check counts closing
      // events only. The inner block releases the mutex before the tab is closed, because the
      // callback needs the same mutex.
      std::lock_guard<std::mutex> guard(lock);
      seen.clear();
    }
    c.close(m_manager);
    // The wait tests the list itself and not just the signal, so it also ends at once when the
    // event arrived before the wait began.
    std::unique_lock<std::mutex> guard(lock);
    // A greeting's tabs close on the closing thread.
    ASSERT_TRUE(arrived.wait_for(guard, std::chrono::seconds(30), [&] { return !seen.empty(); }));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, 4u);
    EXPECT_EQ(seen[0].document, c.document);
    EXPECT_EQ(seen[0].text, TEXT("https://a.example/"));
    seen.clear();
    // Subscribers of earlier cases stay registered and write to the same list. A new tab id for
    // each case keeps them silent.
    ++id;
  }
}

TEST_F(BrowserModel, GuidedFlowAndFormEventsOfAnOpenTab) {
  CJournal journal;
  Subscribe(45, &journal);
  qv::CObjectPtr<TabInstance> tab = Tab(4, 45);
  journal.Take();
  EXPECT_EQ(tab->ShowKeepChangeDialog(0), E_INVALIDARG);
  EXPECT_EQ(tab->ShowKeepChangeDialog(3), S_OK);
  EXPECT_EQ(journal.Take(), (Lines{"guided"}));
  EXPECT_EQ(tab->OnFormEvent(0, nullptr, TEXT("{}")), E_INVALIDARG);
  // A null form fill result is answered with E_FAIL, whereas a null event name in the call above
  // gives E_INVALIDARG.
  EXPECT_EQ(tab->OnFormFillResult(nullptr), E_FAIL);
  EXPECT_EQ(tab->OnChromeCallback(nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(tab->ShowSitelumePopup(), S_OK);
  // Only the last entry is compared, because the journal still holds the ones from the tab's
  // set-up.
  EXPECT_EQ(SurfaceJournal().back(), "toolbar.Popup");
  EXPECT_EQ(tab->FireTabEvent(3), S_OK);
  EXPECT_FALSE(tab->AreBarsStale());
}

TEST_F(BrowserModel, LastTabRemovedTakesItsWindowAndTheManagerStaysLoaded) {
  qv::CObjectPtr<TabInstance> tab = Tab(4, 40);
  EXPECT_EQ(m_manager->RemoveTab(4, 40), S_OK);
  EXPECT_EQ(m_manager->GetBrowserCount(), 0u);
  EXPECT_FALSE(m_manager->IsShutDown());
  // The window went with its last tab, so removing the tab again is an invalid argument.
  // CloseBrowser differs here, as it accepts a window that is already gone.
  EXPECT_EQ(m_manager->RemoveTab(4, 40), E_INVALIDARG);
  EXPECT_EQ(m_manager->RemoveTab(0, 40), E_INVALIDARG);
}

// A tab replaced onto the id of another tab of its window leaves two tabs under one id; removing
// the id closes the one that finding it gives, not whichever the window holds first.
TEST_F(BrowserModel, RemovingAnIdClosesTheTabThatFindingItGives) {
  qv::CObjectPtr<TabInstance> replaced = Tab(6, 60);
  qv::CObjectPtr<TabInstance> other = Tab(6, 61);
  // From here on both tabs answer to id 61: one was created with it, the other was bound to it by
  // the replacement.
  m_manager->ReplaceTab(6, 60, 61);
  ASSERT_EQ(replaced->GetBoundTabId(), 61u);
  qv::CObjectPtr<TabInstance> named;
  ASSERT_EQ(m_manager->FindTab(61, named.Receive()), S_OK);
  // The test does not assume which of the two FindTab returns. It takes the other one as the tab
  // that has to survive the removal.
  TabInstance* left = named.Get() == replaced.Get() ? other.Get() : replaced.Get();
  EXPECT_EQ(m_manager->RemoveTab(6, 61), S_OK);
  EXPECT_TRUE(named->IsClosing());
  EXPECT_FALSE(left->IsClosing());
  qv::CObjectPtr<TabInstance> found;
  ASSERT_EQ(m_manager->FindTab(61, found.Receive()), S_OK);
  EXPECT_EQ(found.Get(), left);
}

// A second tab of an id still in use cannot make its context and must not take the first one's
// down with its failed set-up (a message about a tab racing its removal makes one).
TEST_F(BrowserModel, AFailedTabOfATakenIdLeavesTheOtherTabsContext) {
  qv::CObjectPtr<TabInstance> tab = Tab(3, 70);
  ASSERT_TRUE(tab);
  qv::CObjectPtr<BrowserInstance> browser;
  ASSERT_EQ(m_manager->FindBrowser(3, browser.Receive()), S_OK);
  qv::CObjectPtr<TabInstance> second;
  // Calls Create directly, because GetOrCreateTab would find tab 70 and return it without ever
  // trying to set up a second one.
  EXPECT_EQ(TabInstance::Create(browser.Get(), 70, BROWSER_KIND_CHROME, second.Receive()), E_FAIL);
  EXPECT_FALSE(second);
  qv::CObjectPtr<IServiceRegistry> registry;
  ASSERT_EQ(m_manager->GetServiceRegistry(registry.Receive()), S_OK);
  for (const GUID& id : {IID_ITabDocumentSrvc, IID_IBrControllerSrvc}) {
    qv::CObjectPtr<qv::IObject> service;
    EXPECT_EQ(registry->QueryServiceForContext(70, id, service.Receive()), S_OK);
  }
  qv::CObjectPtr<IFrameworkHost> host;
  ASSERT_EQ(m_manager->GetFrameworkHost(host.Receive()), S_OK);
  // The context is still there, the first tab's, and goes with it.
  EXPECT_NE(host->CreateContext(70), S_OK);
  EXPECT_EQ(m_manager->RemoveTab(3, 70), S_OK);
  // Destroying the context fails because RemoveTab has already taken it down together with the
  // first tab.
  EXPECT_NE(host->DestroyContext(70), S_OK);
}

TEST_F(BrowserModel, ReplacedTabKeepsItsObjectAndMovesWhenAttached) {
  qv::CObjectPtr<TabInstance> tab = Tab(10, 100);
  qv::CObjectPtr<TabInstance> other = Tab(10, 101);
  // Changes only the id the tab is found under: 100 no longer finds it and 200 gives the same
  // object, while its creation id stays 100.
  EXPECT_EQ(m_manager->ReplaceTab(10, 100, 200), S_OK);
  qv::CObjectPtr<TabInstance> found;
  EXPECT_EQ(m_manager->FindTab(100, found.Receive()), E_INVALIDARG);
  ASSERT_EQ(m_manager->FindTab(200, found.Receive()), S_OK);
  EXPECT_EQ(found.Get(), tab.Get());
  EXPECT_EQ(tab->GetCreationId(), 100u);
  // The id the tab was created with names no new tab.
  qv::CObjectPtr<TabInstance> none;
  EXPECT_EQ(m_manager->GetOrCreateTab(10, 100, none.Receive()), E_INVALIDARG);

  // Attached into a window that does not exist yet: created, the tab moved and made active.
  EXPECT_EQ(m_manager->AttachTab(11, 200), S_OK);
  qv::CObjectPtr<BrowserInstance> target;
  ASSERT_EQ(m_manager->FindBrowser(11, target.Receive()), S_OK);
  qv::CObjectPtr<TabInstance> active;
  ASSERT_EQ(target->GetActiveTab(active.Receive()), S_OK);
  EXPECT_EQ(active.Get(), tab.Get());
  EXPECT_EQ(target->GetReportedWindowId(), 11u);
  qv::CObjectPtr<BrowserInstance> link;
  // The tab's own link to its window has to move too, or the tab would still report the window it
  // was taken from.
  ASSERT_EQ(tab->GetBrowserInstance(link.Receive()), S_OK);
  EXPECT_EQ(link.Get(), target.Get());
  // Its old window keeps the other tab; moving that one too empties and removes it.
  EXPECT_EQ(m_manager->AttachTab(11, 101), S_OK);
  EXPECT_EQ(m_manager->FindBrowser(10, link.Receive()), E_INVALIDARG);
  uint32_t count = 0;
  target->GetTabCount(&count);
  EXPECT_EQ(count, 2u);
  // An unknown old id makes a tab under the new id.
  EXPECT_EQ(m_manager->ReplaceTab(12, 300, 301), S_OK);
  EXPECT_EQ(m_manager->FindTab(301, found.Receive()), S_OK);
}

// A browser that comes back (after its host's greeting, or once the replaced tab is gone) reuses
// small tab ids: the id gets a tab of its own again, after the old tab's closing event.
TEST_F(BrowserModel, AnIdComesBackToANewTabOnceItsOldTabHasClosed) {
  // The removal in the second case names 1105, because that is the id the tab goes by once it has
  // been replaced. The id it was created with would not find it.
  const struct {
    const char* name;
    bool replaced;
    std::function<void(PluginManager*)> close;
  } cases[] = {
      {"replaced, then a greeting", true, [](PluginManager* m) { EXPECT_EQ(m->RemoveAllBrowsers(), S_OK); }},
      {"replaced, then removed", true, [](PluginManager* m) { EXPECT_EQ(m->RemoveTab(15, 1105), S_OK); }},
      {"a greeting", false, [](PluginManager* m) { EXPECT_EQ(m->RemoveAllBrowsers(), S_OK); }},
  };
  qv::CObjectPtr<IServiceRegistry> registry;
  ASSERT_EQ(m_manager->GetServiceRegistry(registry.Receive()), S_OK);
  // The same id serves all three cases on purpose, as coming back to a used id is what is being
  // tested. Each case therefore has to give it up again at its end.
  const uint32_t id = 105;
  CJournal journal;
  // One subscription to 105 is enough, even for the replaced tabs: their events keep arriving
  // under the id they were created with, not under 1105.
  Subscribe(id, &journal);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::CObjectPtr<TabInstance> old = Tab(15, id);
    if (c.replaced) {
      ASSERT_EQ(m_manager->ReplaceTab(15, id, 1105), S_OK);
      qv::CObjectPtr<TabInstance> refused;
      EXPECT_EQ(m_manager->GetOrCreateTab(15, id, refused.Receive()), E_INVALIDARG);  // its context is taken
    }
    journal.Take();
    c.close(m_manager);
    // After a greeting the old tab may still be closing on another thread. Making the new one must
    // wait for that, or the context of id 105 would still be taken and the events below could come
    // in a different order.
    qv::CObjectPtr<TabInstance> again = Tab(16, id);
    ASSERT_TRUE(again);
    EXPECT_NE(again.Get(), old.Get());
    EXPECT_TRUE(old->IsClosing());
    // The old tab's closing event comes first, then the new tab's activation. The value is 0 even
    // in the case that removes the tab by id, where it was the only tab of its window.
    EXPECT_EQ(journal.Take(), (Lines{"tab 4/0", "tab 1/1", "tab 2/1"}));
    qv::CObjectPtr<qv::IObject> service;
    ASSERT_EQ(registry->QueryServiceForContext(id, IID_IBrControllerSrvc, service.Receive()), S_OK);
    // Both sides are brought to the same IObject base before they are compared, since one object
    // can have a different address for each interface it implements.
    EXPECT_EQ(static_cast<void*>(service.Get()), static_cast<void*>(static_cast<qv::IObject*>(again->GetController())));
    // Frees the id and its context, so that the next case can create its old tab under 105 again.
    EXPECT_EQ(m_manager->RemoveTab(16, id), S_OK);
  }
}

// One navigation and the events it should publish. The list leaves out the two activation events,
// which the test adds itself where they are due.
struct NavCase {
  const char* name;
  // Names the event at which the navigation is cancelled, and that event still appears in the
  // expected list. Empty means that nothing is cancelled.
  std::string cancelAt;
  bool topLevel, begin;
  Lines events;
};

TEST_F(BrowserModel, NavigationEventSequences) {
  const NavCase cases[] = {
      {"top-level begin", "", true, true, {"Begin", "Confirm", "Request"}},
      {"confirm cancelled", "Confirm", true, true, {"Begin", "Confirm"}},
      {"request cancelled", "Request", true, true, {"Begin", "Confirm", "Request"}},
      {"sub-frame begin", "", false, true, {"Request"}},
      {"top-level end", "", true, false, {"Response", "Document", "Complete"}},
      {"sub-frame end", "", false, false, {"Response"}},
  };
  // The window's first tab is active, so each case's tab meets its first navigation unactivated.
  qv::CObjectPtr<TabInstance> anchor = Tab(20, 49);
  uint32_t id = 50;
  for (const NavCase& c : cases) {
    SCOPED_TRACE(c.name);
    CJournal journal;
    Subscribe(id, &journal);
    qv::CObjectPtr<TabInstance> tab = Tab(20, id);
    m_cancelAt = c.cancelAt;
    // The call returns S_OK in the cancelled cases too. A cancellation shows only in the events
    // that are missing after it.
    EXPECT_EQ(tab->OnNavEvent(TEXT("https://a.example/"), c.topLevel, c.begin, 9, 20, TEXT("{}")), S_OK);
    // For the plain top-level begin the full expectation is therefore tab 1/2, tab 2/2, Begin,
    // Confirm, Request, while the sub-frame begin stays at Request alone.
    Lines expected = c.events;
    // Its first navigation start or end publishes kinds 1 and 2 first; a sub-frame start none.
    if (c.topLevel || !c.begin) expected.insert(expected.begin(), {"tab 1/2", "tab 2/2"});
    EXPECT_EQ(journal.Take(), expected);
    // Later navigations publish no tab event.
    m_cancelAt.clear();
    tab->OnNavEvent(TEXT("https://a.example/"), c.topLevel, c.begin, 9, 20, nullptr);
    // Searching backwards from position 0 can match only at the very start of the line, so this is
    // a test for the prefix "tab".
    for (const std::string& line : journal.Take()) EXPECT_EQ(line.rfind("tab", 0), std::string::npos) << line;
    m_manager->RemoveTab(20, id);
    journal.Take();
    // Each case needs a tab that has not navigated yet, so the id is not used again.
    ++id;
  }
}

TEST_F(BrowserModel, DocumentsFollowTheNavigationsAndTheSyntheticPathUsesFrame12345) {
  CJournal journal;
  Subscribe(60, &journal);
  qv::CObjectPtr<TabInstance> tab = Tab(21, 60);
  journal.Take();
  TabDocumentSrvcImpl* documents = tab->GetTabDocumentService();
  ASSERT_NE(documents, nullptr);
  // Starts as true, so the check for false passes only if the call really writes its answer.
  bool ready = true;
  EXPECT_EQ(documents->IsDocumentReady(&ready), S_OK);
  EXPECT_FALSE(ready);
  qv::CObjectPtr<IDOMDocument> top;
  // Before the first navigation there is no top document, and the call fails instead of succeeding
  // with a null one.
  EXPECT_EQ(documents->GetTopDocument(top.Receive()), E_FAIL);

  tab->OnNavEvent(TEXT("https://a.example/"), true, true, 9, 21, nullptr);
  // The end of the navigation brings the snapshot text, which the document has to hold together
  // with its window, frame and tab ids.
  tab->OnNavEvent(TEXT("https://a.example/"), true, false, 9, 21, TEXT("{\"x\":1}"));
  ASSERT_EQ(documents->GetTopDocument(top.Receive()), S_OK);
  auto* document = static_cast<browsertest::CTestDocument*>(top.Get());
  EXPECT_EQ(document->m_windowId, 21u);
  EXPECT_EQ(document->m_frameId, 9u);
  EXPECT_EQ(document->m_tabId, 60u);
  EXPECT_EQ(document->m_snapshot, TEXT("{\"x\":1}"));
  // A sub-frame changes neither the top document nor its readiness.
  tab->OnNavEvent(TEXT("https://b.example/"), false, false, 10, 21, nullptr);
  // Fetched into a second pointer so that it can be compared with the one from before the
  // sub-frame's navigation: it has to be the same object.
  qv::CObjectPtr<IDOMDocument> still;
  ASSERT_EQ(documents->GetTopDocument(still.Receive()), S_OK);
  EXPECT_EQ(still.Get(), top.Get());
  journal.Take();

  // A page without content script: the synthetic path at "loading", nothing at "complete".
  struct CRecordingScriptManager : public qv::CHostedObject, public IScriptManager {
    qv::Result QueryInterface(const GUID& id, void** out) override { return QueryNoInterface(id, out); }
    QV_HOSTED_OBJECT_REFCOUNT()
    bool SendDomLoadedResponses(uint32_t, TabInstance*, int32_t, IDOMContentLoadedEvent*) override { return true; }
    // Counts the notices, which is the only thing the test reads from this object. The other
    // members are there to satisfy the interfaces.
    bool NotifyTabUpdated(uint32_t, TabInstance*, IDOMDocument*) override {
      ++notices;
      return true;
    }
    qv::IModuleLifetimeMgr* GetHost() override { return nullptr; }
    void SetHost(qv::IModuleLifetimeMgr*) override {}
    qv::Result Attach(qv::IModuleLifetimeMgr*) override { return qv::Result::Ok; }
    int notices = 0;
  } scripts;
  // The object is a local variable, so the test keeps a reference of its own. Paired AddRef and
  // Release calls by the code under test then never bring the count down to zero.
  scripts.AddRef();
  EXPECT_EQ(tab->OnTabUpdated(true, false, TEXT("FILE:///C:/page.html"), &scripts), S_OK);
  // One "loading" report yields a whole navigation, start and end, with FrameLoaded between
  // Request and Response. The ordinary top-level cases of the navigation test have no such entry.
  EXPECT_EQ(journal.Take(), (Lines{"Begin", "Confirm", "Request", "FrameLoaded", "Response", "Document", "Complete"}));
  ASSERT_EQ(documents->GetTopDocument(top.Receive()), S_OK);
  EXPECT_EQ(static_cast<browsertest::CTestDocument*>(top.Get())->m_windowId, 21u);
  EXPECT_EQ(tab->OnTabUpdated(false, true, TEXT("FILE:///C:/page.html"), &scripts), S_OK);
  EXPECT_TRUE(journal.Take().empty());
  // The total after the "loading" and the "complete" report: the second published no event, yet
  // the script manager was still told.
  EXPECT_EQ(scripts.notices, 2);
  // With neither flag set a missing script manager is accepted. With "complete" set, as in the
  // next call, it makes the update fail.
  EXPECT_EQ(tab->OnTabUpdated(false, false, TEXT("x"), nullptr), S_OK);
  EXPECT_EQ(tab->OnTabUpdated(false, true, TEXT("x"), nullptr), E_FAIL);
  EXPECT_EQ(tab->OnTabUpdated(true, false, nullptr, &scripts), E_INVALIDARG);
  EXPECT_EQ(tab->FireSyntheticDOMContentLoaded(TEXT("about:blank")), E_FAIL);
}

TEST_F(BrowserModel, NavigateToPostsThePayloadWithIncognitoAsAnInteger) {
  qv::CObjectPtr<TabInstance> tab = Tab(22, 70);
  BrControllerSrvcImpl* controller = tab->GetController();
  ASSERT_NE(controller, nullptr);
  BSTR url = SysAllocString(TEXT("https://go.example/"));
  EXPECT_EQ(controller->NavigateTo(url, 1, 0, 0, 0), E_FAIL);  // no document yet
  // The start of a navigation is enough to give the controller a document to post to; no end is
  // reported in this test.
  tab->OnNavEvent(TEXT("https://a.example/"), true, true, 1, 22, nullptr);
  qv::CObjectPtr<IDOMDocument> document;
  ASSERT_EQ(controller->GetDocument(document.Receive()), S_OK);
  auto* recorded = static_cast<browsertest::CTestDocument*>(document.Get());
  // The order of the two values fixes the order of the posts checked below: the first without
  // incognito, the second with it.
  for (bool incognito : {false, true}) {
    tab->SetIncognito(incognito);
    EXPECT_EQ(controller->NavigateTo(url, 1, 0, 0, 0), S_OK);
    // Starts as the opposite of the expected value, so a call that wrote nothing would be noticed.
    bool flag = !incognito;
    EXPECT_EQ(controller->GetBoolProperty(Incognito, &flag), S_OK);
    EXPECT_EQ(flag, incognito);
  }
  Lines posted = recorded->Posted();
  ASSERT_EQ(posted.size(), 2u);
  // Compared as a whole string, which pins the order of the keys and the form of the values:
  // incognito is the number 0, not false, and the tab and window ids are those of this tab.
  EXPECT_EQ(posted[0],
            "{\"NavigateToUrlOpenFlag\":1,\"callerId\":\"NavigateTo\",\"documentURL\":\"https://go.example/\","
            "\"incognito\":0,\"tabId\":70,\"windowId\":22}");
  EXPECT_NE(posted[1].find("\"incognito\":1"), std::string::npos);
  EXPECT_EQ(recorded->m_postedWindow, 22u);
  EXPECT_EQ(recorded->m_postedKind, 3u);
  bool value = false;
  EXPECT_EQ(controller->GetBoolProperty(12, &value), E_NOTIMPL);
  EXPECT_EQ(controller->IsActiveTab(&value), S_OK);
  EXPECT_TRUE(value);
  SysFreeString(url);
  EXPECT_EQ(controller->Navigate(nullptr, false, false), E_INVALIDARG);
}

TEST_F(BrowserModel, ControllerAnswersItsFiveIdsAndKeepsItsReservedSlots) {
  qv::CObjectPtr<TabInstance> tab = Tab(23, 80);
  IBrControllerSrvc* controller = tab->GetController();
  for (const GUID& id : {qv::PRIMARY_INTERFACE_ID, IID_IBrControllerSrvc, IID_IBrControllerSrvc2,
                         IID_IBrControllerSrvc3, IID_IBrControllerSrvc4}) {
    void* out = nullptr;
    ASSERT_EQ(controller->QueryInterface(id, &out), qv::Result::Ok);
    EXPECT_EQ(out, static_cast<void*>(controller));
    // Each successful QueryInterface added a reference, which has to be given back for every id in
    // the loop.
    controller->Release();
  }
  // Starts as a non-null dummy to show that a refused interface also sets the output to null and
  // does not leave the old value behind.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(controller->QueryInterface(IID_ITabDocumentSrvc, &out), qv::Result::NoInterface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(controller->QueryInterface(IID_IBrControllerSrvc, nullptr), qv::Result::InvalidArgument);
  // The slots fall into two groups, and a caller can tell them apart by the result: these four
  // report success, the eleven in the next loop report E_NOTIMPL.
  for (HRESULT hr : {controller->OnNavigationEventHandled(), controller->Reserved1(), controller->Reserved2(),
                     controller->Reserved3()}) {
    EXPECT_EQ(hr, S_OK);
  }
  for (HRESULT hr : {controller->Reserved4(), controller->Reserved5(), controller->Reserved6(), controller->Reserved7(),
                     controller->Reserved8(), controller->Reserved9(), controller->Reserved10(),
                     controller->Reserved11(), controller->Reserved12(), controller->Reserved13(),
                     controller->Reserved14()}) {
    EXPECT_EQ(hr, E_NOTIMPL);
  }
  // Starts as true because the call has to write false even though it fails.
  bool rtl = true;
  EXPECT_EQ(controller->IsRightToLeft(&rtl), E_FAIL);
  EXPECT_FALSE(rtl);
  EXPECT_EQ(controller->Refresh(), E_FAIL);
}

TEST_F(BrowserModel, FeatureMapKeepsPositionsAcrossUpdates) {
  // Builds a list in which the position of a value is the number of the feature it stands for.
  auto features = [](std::initializer_list<bool> values) {
    qv::CObjectPtr<qv::IIndexValueCollection> list;
    list.Attach(qv::CIndexValueCollectionImpl::Create());
    for (bool v : values) list->AddBool(v);
    return list;
  };
  EXPECT_EQ(m_manager->SetSupportedFeatures(nullptr), E_INVALIDARG);
  // Traced through the three calls: the first sets position 0 to true and 1 to false, the second
  // overwrites only position 0 with false, and the empty third changes nothing. A shorter list
  // does not drop the positions behind its end.
  EXPECT_EQ(m_manager->SetSupportedFeatures(features({true, false})), S_OK);
  EXPECT_EQ(m_manager->SetSupportedFeatures(features({false})), S_OK);
  EXPECT_EQ(m_manager->SetSupportedFeatures(features({})), S_OK);
  qv::CObjectPtr<IServiceRegistry> registry;
  ASSERT_EQ(m_manager->GetServiceRegistry(registry.Receive()), S_OK);
  qv::CObjectPtr<qv::IObject> object;
  ASSERT_EQ(registry->QueryService(IID_IFeatureSupportSrvc, object.Receive()), S_OK);
  qv::CObjectPtr<IFeatureSupportSrvc> service;
  ASSERT_TRUE(qv::Succeeded(service.QueryFrom(object, IID_IFeatureSupportSrvc)));
  bool value = true;
  EXPECT_EQ(service->IsFeatureSupported(0, &value), S_OK);
  EXPECT_FALSE(value);
  EXPECT_EQ(service->IsFeatureSupported(1, &value), S_OK);
  EXPECT_FALSE(value);
  // No list ever reached position 2. An unknown position is an error, not a feature that is merely
  // unsupported.
  EXPECT_EQ(service->IsFeatureSupported(2, &value), E_FAIL);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(service->QueryInterface(IID_ITabDocumentSrvc, &out), qv::Result::NoInterface);
  EXPECT_EQ(out, nullptr);
}

TEST_F(BrowserModel, WindowLookupsOverForeignWindows) {
  qv::CObjectPtr<TabInstance> tab = Tab(24, 90);
  qv::CObjectPtr<BrowserInstance> browser;
  ASSERT_EQ(tab->GetBrowserInstance(browser.Receive()), S_OK);
  EXPECT_FALSE(browser->HasBrowserWindow());
  // The frame covers x 100 to 900 and y 100 to 700, and its content child starts at y 200. The
  // strip from 100 to 200 therefore belongs to the frame alone, and the points below rely on that.
  producttest::ForeignWindow frameSpec;
  frameSpec.className = TEXT("Chrome_WidgetWin_1");
  frameSpec.windowRect = frameSpec.clientRect = RECT{100, 100, 900, 700};
  HWND frame = producttest::AddForeignWindow(frameSpec);
  producttest::ForeignWindow contentSpec;
  contentSpec.className = TEXT("Chrome_RenderWidgetHostHWND");
  contentSpec.parent = frame;
  contentSpec.windowRect = contentSpec.clientRect = RECT{100, 200, 900, 700};
  HWND content = producttest::AddForeignWindow(contentSpec);

  tab->FindTabWindowFromPoint(0, 300);  // outside the page: nothing
  EXPECT_EQ(tab->GetTabWindow(), nullptr);
  // At y 150 the point lies above the content's top edge of 200, so the lookup meets the frame and
  // has to go down to the child.
  tab->FindTabWindowFromPoint(150, 150);  // the frame: its content child
  EXPECT_EQ(tab->GetTabWindow(), content);
  EXPECT_EQ(browser->GetBrowserWindow(), frame);
  // Forgets the frame, so that the next lookup has to find it again from the other direction.
  browser->SetBrowserWindow(nullptr);
  tab->FindTabWindowFromPoint(150, 300);  // the content: its frame parent
  EXPECT_EQ(browser->GetBrowserWindow(), frame);
  EXPECT_TRUE(browser->HasBrowserWindow());
  HWND top = nullptr;
  tab->GetTopLevelWindow(&top);
  EXPECT_EQ(top, frame);
  RECT rect{};
  // The rectangle is that of the content window: its top is 200, where the frame's would be 100.
  EXPECT_EQ(tab->GetController()->GetContentRect(&rect), S_OK);
  EXPECT_EQ(rect.left, 100);
  EXPECT_EQ(rect.top, 200);
  EXPECT_EQ(rect.right, 900);
  EXPECT_EQ(rect.bottom, 700);
  HWND window = nullptr;
  EXPECT_EQ(tab->GetController()->GetBrowserWindow(&window), S_OK);
  EXPECT_EQ(window, frame);
  producttest::RemoveForeignWindow(frame);
}

TEST(BrowserPlatform, DesktopWindowIsAWindowAndNobodysParent) {
  HWND desktop = GetDesktopWindow();
  ASSERT_NE(desktop, nullptr);
  EXPECT_TRUE(IsWindow(desktop));
  // Asking again has to give the same handle, so that code may compare window handles with it.
  EXPECT_EQ(GetDesktopWindow(), desktop);
  producttest::ForeignWindow spec;
  spec.className = TEXT("Chrome_WidgetWin_1");
  HWND top = producttest::AddForeignWindow(spec);
  EXPECT_NE(GetParent(top), desktop);
  EXPECT_EQ(WindowFromPoint(POINT{0, 0}) == desktop, false);
  producttest::RemoveForeignWindow(top);
  const struct {
    const WCHAR *a, *b;
    // Only the sign of the comparison is fixed, because _wcsicmp does not promise a particular
    // magnitude.
    int sign;
  } compares[] = {{TEXT("Chrome"), TEXT("chrome"), 0}, {TEXT("ab"), TEXT("AC"), -1}, {TEXT("b"), TEXT("A"), 1}};
  for (const auto& c : compares) {
    const int r = _wcsicmp(c.a, c.b);
    // Reduces the result to -1, 0 or 1: for a negative r it gives 0 - 1, for a positive one 1 - 0.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
  EXPECT_EQ(_wcsnicmp(TEXT("FILE:///x"), TEXT("file:///"), 8), 0);
  EXPECT_EQ(_wtol(TEXT("120")), 120);
}

TEST(BrowserText, VersionAndUrlClasses) {
  const struct {
    const WCHAR* text;
    // The expected return value, true only when both numbers were found. "120" gives false and
    // still delivers its major version, while "..121..7" gives 121 and 7 because empty parts are
    // skipped.
    bool both;
    uint32_t major, minor;
  } versions[] = {{TEXT("120.0.6099.130"), true, 120, 0},
                  {TEXT("120"), false, 120, 0},
                  {TEXT("..121..7"), true, 121, 7},
                  {TEXT(""), false, 0, 0}};
  for (const auto& v : versions) {
    uint32_t major = 0, minor = 0;
    bool haveMajor = false;
    EXPECT_EQ(ParseVersionText(v.text, &major, &haveMajor, &minor), v.both);
    EXPECT_EQ(major, v.major);
    EXPECT_EQ(minor, v.minor);
  }
  UrlClassifier::SearchHosts hosts = {TEXT("search.one.example"), TEXT("two.example"), TEXT("three.example/")};
  const struct {
    const WCHAR* url;
    // The three answers for one URL. The search.one.example pair differs only in its fragment, and
    // only the one with "#x" is a search result. The ftp address has a listed host and a "#" but
    // is not a web page, so it is no search result either.
    bool noScript, web, search;
  } urls[] = {
      {TEXT("FILE:///C:/x.html"), true, false, false},
      {TEXT("about:blank"), true, false, false},
      {TEXT("view-source:https://a"), true, false, false},
      {TEXT("chrome://settings"), true, false, false},
      {TEXT("https://search.one.example/q#x"), false, true, true},
      {TEXT("https://search.one.example/q"), false, true, false},
      {TEXT("http://three.example/search?q=1"), false, true, true},
      {TEXT("ftp://two.example/#"), false, false, false},
  };
  for (const auto& u : urls) {
    EXPECT_EQ(UrlClassifier::IsPageWithoutContentScript(u.url), u.noScript);
    EXPECT_EQ(UrlClassifier::IsWebPage(u.url), u.web);
    EXPECT_EQ(UrlClassifier::IsSearchResultPage(u.url, hosts), u.search);
  }
  // With no hosts listed nothing is a search result, whatever the URL looks like.
  EXPECT_FALSE(UrlClassifier::IsSearchResultPage(TEXT("https://x/#"), UrlClassifier::SearchHosts{}));
}

TEST_F(BrowserModel, HandlersDriveTheModelAsTheExtensionReportsIt) {
  browsertest::CHandlerDriver driver(m_manager);
  using browsertest::Message;
  CJournal journal;
  Subscribe(501, &journal);
  EXPECT_EQ(driver.Play(Message(R"({"messageName":"chromeSetId","windowId":5,"tabId":501,"windowType":"popup",
                                   "incognito":true})")), S_OK);
  qv::CObjectPtr<TabInstance> tab;
  ASSERT_EQ(m_manager->FindTab(501, tab.Receive()), S_OK);
  qv::WString type;
  tab->GetWindowType(type);
  EXPECT_EQ(type, TEXT("popup"));
  bool incognito = false;
  tab->IsIncognito(&incognito);
  EXPECT_TRUE(incognito);
  EXPECT_EQ(driver.Play(Message(R"({"messageName":"chromeOnNavEvent","windowId":5,"tabId":501,
                                   "documentURL":"https://a.example/","topLevel":true,"beginNav":true,"frameid":3})")),
            S_OK);
  // The activation carries value 1 because the chromeSetId message had already made the tab active
  // before it navigated. The navigation therefore adds no activation of its own.
  EXPECT_EQ(journal.Take(), (Lines{"tab 1/1", "tab 2/1", "Begin", "Confirm", "Request"}));
  // Replaced, then attached to another window under the new id.
  EXPECT_EQ(driver.Play(Message(R"({"messageName":"tabReplaced","windowId":5,"tabId":501,"newTabId":502})")), S_OK);
  EXPECT_EQ(driver.Play(Message(R"({"messageName":"tabAttached","windowId":6,"tabId":502})")), S_OK);
  qv::CObjectPtr<BrowserInstance> window;
  ASSERT_EQ(m_manager->FindBrowser(6, window.Receive()), S_OK);
  qv::CObjectPtr<TabInstance> active;
  ASSERT_EQ(window->GetActiveTab(active.Receive()), S_OK);
  EXPECT_EQ(active.Get(), tab.Get());
  EXPECT_EQ(m_manager->FindBrowser(5, window.Receive()), E_INVALIDARG);  // emptied by the move
  EXPECT_EQ(driver.Play(Message(R"({"messageName":"windowClosed","windowId":6})")), S_OK);
  // Only the last entry is compared, because the journal has been collecting since before the
  // replacement and the move. The subscription is still to 501, the id the tab was created with.
  Lines closed = journal.Take();
  ASSERT_FALSE(closed.empty());
  EXPECT_EQ(closed.back(), "tab 4/0");
  EXPECT_EQ(driver.Play(Message(R"({"messageName":"windowClosed","windowId":0})")), E_INVALIDARG);
}

TEST_F(BrowserModel, OnlyTheFirstTabOfTheProcessCanBePrimary) {
  qv::CObjectPtr<TabInstance> first = Tab(7, 601), second = Tab(7, 602);
  qv::CObjectPtr<IServiceRegistry> registry;
  ASSERT_EQ(m_manager->GetServiceRegistry(registry.Receive()), S_OK);
  qv::CObjectPtr<IFrameworkRuntimeSrvc> runtime;
  ASSERT_EQ(QueryFrameworkRuntimeSrvc(runtime, registry), S_OK);
  // Starts as true, so the false expected for the second tab has to come from the call.
  bool primary = true;
  EXPECT_EQ(runtime->IsPrimaryContext(602, &primary), S_OK);
  EXPECT_FALSE(primary);
  // The first tab is primary exactly when the product offers no first-tab feature.
  EXPECT_EQ(runtime->IsPrimaryContext(601, &primary), S_OK);
  EXPECT_EQ(primary, !tlk::IsFeatureAvailable());
}
