// The toolbar host of a real tab: its sinks and page, the extension's events on the tab thread,
// the toolbar's own buttons and the visibility they change.
#include <atlbase.h>

#include "../../product/ForeignWindows.h"
#include "ToolbarTestSupport.h"
#include "qvKeyValueCollection.h"
#include "qvModuleState.h"
#include "qvSynchronize.h"
#include "ui/UIThreadTaskClient.h"

using namespace uitest;

namespace {

// Gives std::string::npos when the text is absent. That is the largest size_t, so positions may be
// compared for order only after npos has been ruled out.
size_t Find(const std::string& text, const char* what) { return text.find(what); }

// A task client on the tab thread whose task holds that thread until the gate opens, so that
// tasks posted after it stay pending.
class CTabThreadBlocker : public CUIThreadTaskClient {
 public:
  // All five events are manual-reset and nothing closes the gate again, so one blocker can hold
  // the thread once. m_unused starts signalled: a blocker that was never referenced is destroyed
  // without a wait.
  CTabThreadBlocker()
      : m_entered(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        m_gate(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        m_left(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        m_fired(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        m_unused(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}
  // The tab thread lets go of the task's target only after its Execute has returned.
  ~CTabThreadBlocker() override { WaitForSingleObject(m_unused.Get(), 20000); }
  // The blocker offers no interface at all, but still clears the out pointer so that the caller is
  // not left with a stale one.
  qv::Result QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  // The step from 0 to 1 resets m_unused, which makes the destructor wait until the last reference
  // is gone.
  uint64_t AddRef() override {
    const uint64_t count = ++m_refs;
    if (count == 1) ResetEvent(m_unused.Get());
    return count;
  }
  // The last release deletes nothing, because the blocker is a local variable of the test. It
  // signals m_unused instead, and the destructor may then finish.
  uint64_t Release() override {
    const uint64_t count = --m_refs;
    if (count == 0) SetEvent(m_unused.Get());
    return count;
  }
  // Returns true only once the tab thread is inside ExecuteTask, so whatever is posted to that
  // thread afterwards queues behind this task. A failed post or 20 seconds without a start gives
  // false.
  bool Hold() {
    return SUCCEEDED(PostTask(1, nullptr)) && WaitForSingleObject(m_entered.Get(), 20000) == WAIT_OBJECT_0;
  }
  // True means that the task has passed the gate, not that it has returned: m_left is set just
  // before the return. The destructor's wait on m_unused covers the rest.
  bool Open() {
    SetEvent(m_gate.Get());
    return WaitForSingleObject(m_left.Get(), 20000) == WAIT_OBJECT_0;
  }
  // A one-shot timer of the tab thread, armed after every timer asked for before it.
  bool StartTimer(uint32_t delayMs) {
    // SetTimer reports a request id here. It is dropped, since the blocker has no need to cancel
    // the timer.
    uint32_t request = 0;
    return SUCCEEDED(SetTimer(delayMs, &request));
  }
  bool WaitForTimer() { return WaitForSingleObject(m_fired.Get(), 20000) == WAIT_OBJECT_0; }

 protected:
  // Runs on the tab thread for timers and posted tasks alike, told apart by kind. A timer arrives
  // with 0, so Hold must post a kind other than 0, and it uses 1.
  HRESULT ExecuteTask(uintptr_t kind, void*) override {
    if (kind == 0) {  // the timer
      SetEvent(m_fired.Get());
      return S_OK;
    }
    // Signalled before the wait below; in the other order Hold would wait for a start that is
    // announced only after the gate opens.
    SetEvent(m_entered.Get());
    // The limit keeps a test that fails between Hold and Open from blocking the tab thread for
    // good: it goes on after 20 seconds.
    WaitForSingleObject(m_gate.Get(), 20000);
    SetEvent(m_left.Get());
    return S_OK;
  }

 private:
  // Starts at 0 rather than 1, because the test's own ownership is not counted. Zero therefore
  // means that nobody else holds the blocker.
  std::atomic<uint64_t> m_refs{0};
  qv::CHandle m_entered;
  qv::CHandle m_gate;
  qv::CHandle m_left;
  qv::CHandle m_fired;
  qv::CHandle m_unused;
};

class ToolbarHost : public CToolbarFixture {
 protected:
  // Counts all the pages sent so far, not those of one step, so the tests take the number before a
  // step and compare it with the number after.
  size_t Renders() { return Sent("RenderHtml").size(); }
  // Attaches `blocker` on the tab thread, from the sink's event there.
  void AttachOnTabThread(CTabThreadBlocker& blocker, CTestSink& sink) {
    qv::CObjectPtr<IServiceRegistry> registry;
    // A fatal assertion in a helper leaves just the helper, not the test. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(m_manager->GetServiceRegistry(registry.Receive()), S_OK);
    const uint32_t tabId = m_tab->GetCreationId();
    // The lambda captures locals of this method by reference, so it must be taken out of the sink
    // again before the method returns.
    sink.m_onEvent = [&](const SinkCall&) { blocker.Attach(tabId, registry.Get()); };
    // Taken before the event is sent, so that the wait below is for this very event and not for
    // one the sink had already recorded.
    const size_t calls = sink.Calls().size();
    ASSERT_EQ(SendHtmlEvent("click", "pluginButton"), S_OK);
    sink.WaitForCalls(calls + 1);
    sink.m_onEvent = nullptr;  // the event has left it: the sink's lock orders this
    ASSERT_TRUE(blocker.IsAttached());
  }
};

// The user's SID cannot be read once the installation is up, before the plug-in manager has
// one cached (no tab has been opened yet).
class ToolbarHostNoSid : public CToolbarFixture {
 protected:
  void SetUp() override {
    // Must be set before the base SetUp, which would otherwise open a tab while the SID can still
    // be read.
    m_openTabOnSetUp = false;
    CToolbarFixture::SetUp();
    ASSERT_TRUE(producttest::MakeTokenUserUnreadable(true));
  }
  void TearDown() override {
    // The base teardown runs first, still without a readable SID. The switch is turned back
    // afterwards so that it does not carry over into later tests.
    CToolbarFixture::TearDown();
    producttest::MakeTokenUserUnreadable(false);
  }
};

}  // namespace

TEST_F(ToolbarHost, RegistersInTheTabsContextWithTheLoadedVisibility) {
  EXPECT_EQ(FindHost(m_tab->GetCreationId()).Get(), static_cast<IUIHostSrvc*>(m_host.Get()));
  // The user's first run without the toolbar mode: shown, and saved so.
  EXPECT_EQ(m_host->GetVisibilityForTest(), ToolbarShown);
  // The process-wide flag and the stored value are checked apart from the tab's own visibility,
  // because they are three separate states and later tests show them differing.
  EXPECT_EQ(CToolbarVisibilitySetting::GetProcessFlag(), ToolbarShown);
  EXPECT_EQ(StoredVisibility(), 1);
  // Starts at a value that is not expected back, so a call that returned S_OK without writing
  // would be noticed. The rectangle and the pointer below are preset for the same reason.
  uint32_t kind = 9;
  EXPECT_EQ(m_host->GetSurfaceKind(&kind), S_OK);
  EXPECT_EQ(kind, 0u);
  RECT rect{1, 2, 3, 4};
  EXPECT_EQ(m_host->GetRect(&rect), S_OK);
  EXPECT_TRUE(rect.left == 0 && rect.top == 0 && rect.right == 0 && rect.bottom == 0);
  void* reserved = &rect;
  // The call is refused and yet clears its out pointer.
  EXPECT_EQ(m_host->Reserved(&reserved), E_NOTIMPL);
  EXPECT_EQ(reserved, nullptr);
  uint32_t bound = 0;
  EXPECT_EQ(m_host->GetBoundTabId(&bound), S_OK);
  EXPECT_EQ(bound, TAB);
  EXPECT_TRUE(m_host->IsActiveTab());
  // Every face answers the primary face for the host's id, nothing else.
  void* out = nullptr;
  // Asks through a secondary base, whose pointer can differ from the primary one. The answer has
  // to be the IUIHostSrvc pointer whichever face was asked.
  EXPECT_EQ(static_cast<IHTMLWindowEventSink*>(m_host.Get())->QueryInterface(IID_IUIHostSrvc, &out), qv::Result::Ok);
  EXPECT_EQ(out, static_cast<IUIHostSrvc*>(m_host.Get()));
  // Balances the reference that the successful QueryInterface added. The failing ones below add
  // none.
  m_host->Release();
  EXPECT_EQ(m_host->QueryInterface(IID_IUIElement, &out), qv::Result::NoInterface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(m_host->QueryInterface(IID_IUIHostSrvc, nullptr), qv::Result::InvalidArgument);
}

TEST_F(ToolbarHost, SinksInOrderGiveTheirCompactFragmentsOrTheirFullOnes) {
  CTestSink& a = MakeSink(TEXT("A.HTML"), TEXT("A_COMPACT.HTML"));
  CTestSink& b = MakeSink(TEXT("B.HTML"), nullptr);
  CTestSink& f = MakeSink(TEXT("FRAGMENT.HTML"), TEXT("COMPACT.HTML"));
  // The first argument is the sort key. With a and b at 5 and f added last at 1, the page order
  // becomes f, a, b, which the positions of the three texts confirm below.
  ASSERT_EQ(m_host->AddEventSink(5, &a), S_OK);
  EXPECT_EQ(a.m_format, 2u);
  // A sink that is already registered is refused, even under the same key.
  EXPECT_EQ(m_host->AddEventSink(5, &a), E_FAIL);
  ASSERT_EQ(m_host->AddEventSink(5, &b), S_OK);
  ASSERT_EQ(m_host->AddEventSink(1, &f), S_OK);
  // ATL lists added resource modules ahead of the module's own resource instance. While a sink is
  // registered, index 0 is therefore the fixture module; with the list empty again, index 0 gives
  // the own instance, as checked at the end.
  EXPECT_EQ(_AtlBaseModule.GetHInstanceAt(0), m_fixture);

  // No width is ever requested, so the compact layout holds; b has no compact fragment and shows
  // its full one. Equal keys keep the order of addition.
  const std::string html = LastRenderedHtml();
  const size_t icon = Find(html, "pluginIcon");
  const size_t small = Find(html, "small A");
  const size_t bees = Find(html, "BBBB");
  // These must be fatal. If "small A" were missing, its npos would still be greater than the
  // position of the icon, and the order check would pass for nothing.
  ASSERT_NE(icon, std::string::npos) << html;
  ASSERT_NE(small, std::string::npos) << html;
  ASSERT_NE(bees, std::string::npos) << html;
  EXPECT_LT(icon, small);
  EXPECT_LT(small, bees);
  EXPECT_EQ(Find(html, "pluginButton"), std::string::npos);
  EXPECT_EQ(Find(html, "dir=\"ltr\""), std::string::npos);
  const Json::Value render = Sent("RenderHtml").back();
  EXPECT_EQ(render["window_type"].asInt(), 0);
  EXPECT_EQ(render["tabId"].asUInt(), TAB);
  EXPECT_EQ(render["windowId"].asInt(), WINDOW);
  EXPECT_FALSE(render["rtl"].asBool());
  EXPECT_NE(render["css"].asString().find("plugin_compact.css"), std::string::npos);
  // With false as the second argument the call succeeds but leaves the 7 alone; with true it
  // writes the real state, 1 for compact.
  uint32_t compact = 7;
  EXPECT_EQ(m_host->GetCompactState(&compact, false), S_OK);
  EXPECT_EQ(compact, 7u);
  EXPECT_EQ(m_host->GetCompactState(&compact, true), S_OK);
  EXPECT_EQ(compact, 1u);

  // Nothing changed: nothing is sent again.
  const size_t renders = Renders();
  EXPECT_EQ(m_host->Show(), S_OK);
  EXPECT_EQ(Renders(), renders);

  // Removal drops the host's reference and sends a page without the fragment straight away. A
  // second removal finds nothing and fails.
  EXPECT_EQ(m_host->RemoveEventSink(&b), S_OK);
  EXPECT_EQ(m_host->RemoveEventSink(&b), E_FAIL);
  EXPECT_EQ(b.References(), 0u);
  EXPECT_EQ(Find(LastRenderedHtml(), "BBBB"), std::string::npos);
  EXPECT_EQ(m_host->RemoveEventSink(&a), S_OK);
  EXPECT_EQ(m_host->RemoveEventSink(&f), S_OK);
  // Their modules left the resource-module list.
  EXPECT_EQ(_AtlBaseModule.GetHInstanceAt(0), _AtlBaseModule.GetResourceInstance());
}

// Refusal has to leave no trace: no reference on the sink, no page sent. A missing or absent full
// fragment gives E_FAIL, while an error from the sink itself is passed on unchanged.
TEST_F(ToolbarHost, ASinkWithoutAUsableFullFragmentIsRefused) {
  CTestSink& missing = MakeSink(TEXT("MISSING.HTML"), nullptr);
  EXPECT_EQ(m_host->AddEventSink(1, &missing), E_FAIL);
  CTestSink& none = MakeSink(nullptr, nullptr);
  EXPECT_EQ(m_host->AddEventSink(1, &none), E_FAIL);
  CTestSink& failing = MakeSink(TEXT("A.HTML"), nullptr);
  failing.m_resourcesResult = E_ACCESSDENIED;
  EXPECT_EQ(m_host->AddEventSink(1, &failing), E_ACCESSDENIED);
  EXPECT_EQ(m_host->AddEventSink(1, nullptr), E_INVALIDARG);
  // The counts are unsigned, so a sum of 0 shows that each of the three is 0.
  EXPECT_EQ(missing.References() + none.References() + failing.References(), 0u);
  EXPECT_EQ(Renders(), 0u);
  // A compact fragment that fails leaves the sink with its full one.
  CTestSink& halfway = MakeSink(TEXT("A.HTML"), TEXT("NOBODY_MISSING.HTML"));
  EXPECT_EQ(m_host->AddEventSink(1, &halfway), S_OK);
  EXPECT_NE(Find(LastRenderedHtml(), "AAAA"), std::string::npos);
}

TEST_F(ToolbarHost, TheMainMenuBelongsToTheOwnerThatOpenedIt) {
  CTestSink& a = MakeSink(TEXT("A.HTML"), nullptr);
  ASSERT_EQ(m_host->AddEventSink(1, &a), S_OK);
  COwner owner, other;
  EXPECT_EQ(m_host->SetMainMenuTitle(TEXT("Menu")), E_FAIL);  // the plain toolbar
  EXPECT_EQ(m_host->OpenMainMenu(nullptr, TEXT("Menu")), E_INVALIDARG);
  ASSERT_EQ(m_host->OpenMainMenu(&owner, TEXT("Menu")), S_OK);
  // The host holds one reference on the owner for as long as the menu is open. CloseMainMenu gives
  // it back, which the count of 0 further down confirms.
  EXPECT_EQ(owner.m_refs.load(), 1u);
  // The same sinks, another template: the page is built anew.
  std::string html = LastRenderedHtml();
  EXPECT_NE(Find(html, "zrCloseButton"), std::string::npos) << html;
  EXPECT_NE(Find(html, "AAAA"), std::string::npos);

  const size_t renders = Renders();
  // An owner other than the one that opened the menu can neither switch the page nor close the
  // menu, and its attempts send nothing.
  EXPECT_EQ(m_host->ShowPage(&other, false), E_FAIL);
  EXPECT_EQ(m_host->CloseMainMenu(&other), E_FAIL);
  EXPECT_EQ(Renders(), renders);
  EXPECT_EQ(m_host->ShowPage(&owner, false), S_OK);
  EXPECT_EQ(Find(LastRenderedHtml(), "zrCloseButton"), std::string::npos);
  // A null owner skips the ownership check, so this call may bring the menu page back although it
  // names nobody.
  EXPECT_EQ(m_host->ShowPage(nullptr, true), S_OK);
  EXPECT_NE(Find(LastRenderedHtml(), "zrCloseButton"), std::string::npos);
  EXPECT_EQ(m_host->CloseMainMenu(&owner), S_OK);
  EXPECT_EQ(owner.m_refs.load(), 0u);
  EXPECT_EQ(Find(LastRenderedHtml(), "zrCloseButton"), std::string::npos);
  EXPECT_EQ(m_host->SetMainMenuTitle(TEXT("Menu")), E_FAIL);
}

TEST_F(ToolbarHost, TheMainMenuTitleGoesToItsElementAsAnAttributeNotIntoThePage) {
  CTestSink& a = MakeSink(TEXT("A.HTML"), nullptr);
  ASSERT_EQ(m_host->AddEventSink(1, &a), S_OK);
  COwner owner;
  ASSERT_EQ(m_host->OpenMainMenu(&owner, TEXT("Menu")), S_OK);
  // The extension lists the page's elements; the title element is found without a request.
  ASSERT_EQ(SendHtmlEvent("update_elements", nullptr, 0, 0, WINDOW,
                          [](Json::Value& message) {
                            // Adds the title element to the list before the message goes out. With
                            // its id known to the host, the title can be sent to it directly.
                            Json::Value element(Json::objectValue);
                            element["id"] = "zrTBBase_MainMenu";
                            element["type"] = "div";
                            message["elements"].append(element);
                          }),
            S_OK);
  const size_t renders = Renders();
  // The title is text that would act as markup if it were put into the page. The unchanged page
  // count shows that no page was built for it.
  EXPECT_EQ(m_host->SetMainMenuTitle(TEXT("<img src=x onerror=alert(1)>")), S_OK);
  EXPECT_EQ(Renders(), renders);
  bool sent = false;
  for (const auto& message : m_peer.SentMessages()) {
    // Writing the whole message out as text finds the title wherever it sits in the JSON, without
    // relying on the message's layout.
    const std::string text = Json::FastWriter().write(message.json);
    if (text.find("onerror") != std::string::npos) {
      sent = true;
      EXPECT_EQ(text.find("RenderHtml"), std::string::npos) << text;
    }
  }
  // Without this check the loop would also pass when the title was sent nowhere.
  EXPECT_TRUE(sent);
  EXPECT_EQ(m_host->CloseMainMenu(nullptr), S_OK);
}

TEST_F(ToolbarHost, TheBrowserActionElementIsFoundByItsIdInAnyCase) {
  qv::CObjectPtr<IUIElement> first, second;
  ASSERT_EQ(m_host->GetUIElement(TEXT("browser_action_uielement"), first.Receive()), S_OK);
  // Both spellings give the same object: case is ignored, and so is the "#2" suffix.
  ASSERT_EQ(m_host->GetUIElement(TEXT("BROWSER_ACTION_UIELEMENT#2"), second.Receive()), S_OK);
  EXPECT_EQ(first.Get(), second.Get());
  EXPECT_EQ(m_host->GetUIElement(nullptr, second.Receive()), E_FAIL);
}

TEST_F(ToolbarHost, NavigationsRenderOnlyAShownToolbarOutsidePopupsAndRefreshTheButtonOnce) {
  CTestSink& a = MakeSink(TEXT("A.HTML"), nullptr);
  ASSERT_EQ(m_host->AddEventSink(1, &a), S_OK);
  qv::CObjectPtr<IUIElement> action;
  ASSERT_EQ(m_host->GetUIElement(TEXT("BROWSER_ACTION_UIELEMENT"), action.Receive()), S_OK);
  ASSERT_EQ(action->SetText(TEXT("3")), S_OK);
  CTabThreadBlocker blocker;
  ASSERT_NO_FATAL_FAILURE(AttachOnTabThread(blocker, a));
  // Taken after the text was set and the blocker attached, so that the later comparison counts the
  // refreshes of the navigations alone.
  const size_t ratings = Sent("setRatings").size();

  // The tab thread is held, so the first navigation's refresh cannot run before the second
  // navigation, however slowly this thread gets there.
  ASSERT_TRUE(blocker.Hold());
  size_t renders = Renders();
  EXPECT_EQ(m_host->OnNavigate(TEXT("https://example.test/")), S_OK);
  EXPECT_EQ(m_host->OnNavigate(TEXT("https://example.test/2")), S_OK);
  // Both pages go out while the tab thread is still held, so a navigation renders on the calling
  // thread. Only the button's refresh waits for the tab thread.
  EXPECT_EQ(Renders(), renders + 2);
  // Due after any refresh the navigations asked for: once it fired, every such refresh ran.
  ASSERT_TRUE(blocker.StartTimer(300));
  ASSERT_TRUE(blocker.Open());
  ASSERT_TRUE(blocker.WaitForTimer());
  // One refresh of the button 150 ms after the first of the two navigations.
  EXPECT_EQ(Sent("setRatings").size(), ratings + 1);

  m_tab->SetWindowType(TEXT("Popup"));
  renders = Renders();
  EXPECT_EQ(m_host->OnNavigate(TEXT("https://example.test/3")), S_OK);
  EXPECT_EQ(Renders(), renders);
  m_tab->SetWindowType(TEXT("normal"));
  // A null address is accepted and ignored, even in a normal window with the toolbar shown.
  EXPECT_EQ(m_host->OnNavigate(nullptr), S_OK);
  EXPECT_EQ(Renders(), renders);

  // Hidden: navigations render nothing; showing renders without saving.
  EXPECT_EQ(m_host->ShowToolbar(false), S_OK);
  EXPECT_EQ(Sent("CloseToolbar").size(), 1u);
  // Hiding through ShowToolbar saves 0. Showing again below saves nothing, so the stored value
  // stays 0 although the tab is shown.
  EXPECT_EQ(StoredVisibility(), 0);
  EXPECT_EQ(m_host->OnNavigate(TEXT("https://example.test/4")), S_OK);
  EXPECT_EQ(Renders(), renders);
  EXPECT_EQ(m_host->ShowToolbar(true), S_OK);
  EXPECT_EQ(Renders(), renders + 1);
  EXPECT_EQ(StoredVisibility(), 0);
  EXPECT_EQ(m_host->GetVisibilityForTest(), ToolbarShown);
  blocker.Detach();
}

TEST_F(ToolbarHost, TheCloseButtonHidesForEveryTabEvenWhenASinkHandledIt) {
  CTestSink& a = MakeSink(TEXT("A.HTML"), nullptr);
  // The sink claims each event as handled. The close button must work all the same, since its
  // effect does not depend on the sinks' answer.
  a.m_handles = true;
  a.m_tabThread = m_tab->GetTabThreadId();
  ASSERT_EQ(m_host->AddEventSink(1, &a), S_OK);
  // Another code on the close button only reaches the sinks.
  ASSERT_EQ(SendHtmlEvent("keyup", "zrCloseButton", 0, 0, WINDOW, [](Json::Value& m) { m["keyCode"] = 13; }), S_OK);
  // The event is handled on the tab thread after SendHtmlEvent has returned, so the results are
  // checked only once that thread has caught up.
  Drain(a);
  EXPECT_EQ(m_host->GetVisibilityForTest(), ToolbarShown);
  EXPECT_TRUE(Sent("CloseToolbar").empty());

  // The id is matched without regard to case, but the sink gets it as it was sent, in capitals.
  ASSERT_EQ(SendHtmlEvent("click", "ZRCLOSEBUTTON"), S_OK);
  Drain(a);
  const auto calls = a.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, static_cast<uint32_t>(UiEventKeyUp));
  EXPECT_EQ(calls[1].kind, static_cast<uint32_t>(UiEventClick));
  EXPECT_EQ(calls[1].elementId, "ZRCLOSEBUTTON");
  EXPECT_TRUE(calls[1].onTabThread);
  EXPECT_NE(calls[1].element, nullptr);
  // The close button changes all three states: this tab, the process flag that other tabs read on
  // their next show, and the stored value that new tabs load.
  EXPECT_EQ(m_host->GetVisibilityForTest(), ToolbarHidden);
  EXPECT_EQ(CToolbarVisibilitySetting::GetProcessFlag(), ToolbarHidden);
  EXPECT_EQ(StoredVisibility(), 0);
  const auto closes = Sent("CloseToolbar");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["tabId"].asUInt(), TAB);
  EXPECT_EQ(closes[0]["windowId"].asInt(), WINDOW);

  // From now on a show only marks the tab hidden.
  m_host->ShowToolbar(true);
  // Counted after the call above, so that the comparison measures Show alone.
  const size_t renders = Renders();
  EXPECT_EQ(m_host->Show(), S_OK);
  EXPECT_EQ(m_host->GetVisibilityForTest(), ToolbarHidden);
  EXPECT_EQ(Renders(), renders);
}

TEST_F(ToolbarHost, TheHideButtonHidesThisTabOnlyAndSavesNothing) {
  CTestSink& a = MakeSink(TEXT("A.HTML"), nullptr);
  ASSERT_EQ(m_host->AddEventSink(1, &a), S_OK);
  ASSERT_EQ(SendHtmlEvent("click", "zrHideToolbarButton"), S_OK);
  Drain(a);
  // Unlike the close button, this one changes just the tab's own state. The process flag and the
  // stored 1 stay, and no CloseToolbar message is sent.
  EXPECT_EQ(m_host->GetVisibilityForTest(), ToolbarHidden);
  EXPECT_EQ(CToolbarVisibilitySetting::GetProcessFlag(), ToolbarShown);
  EXPECT_EQ(StoredVisibility(), 1);
  EXPECT_TRUE(Sent("CloseToolbar").empty());
  // Until something shows it again.
  const size_t renders = Renders();
  EXPECT_EQ(m_host->OnNavigate(TEXT("https://example.test/")), S_OK);
  EXPECT_EQ(Renders(), renders);
}

TEST_F(ToolbarHost, KeyEventsCarryTheirKeyAndFlagsToTheSinks) {
  CTestSink& a = MakeSink(TEXT("A.HTML"), nullptr);
  ASSERT_EQ(m_host->AddEventSink(1, &a), S_OK);
  const struct {
    bool alt, ctrl, shift;
    // The order is not that of the inputs: index 1 is shift, index 2 is ctrl and index 3 is alt.
    // Index 0 stays false in all cases, so alt alone gives false, false, false, true.
    bool flags[4];
  } cases[] = {
      {true, false, false, {false, false, false, true}},
      {false, false, true, {false, true, false, false}},
      {false, true, false, {false, false, true, false}},
      {true, true, true, {false, true, true, true}},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(SendHtmlEvent("keyup", "pluginField", 0, 0, WINDOW,
                            [&](Json::Value& m) {
                              m["keyCode"] = 65;
                              m["altKey"] = c.alt;
                              m["ctrlKey"] = c.ctrl;
                              m["shiftKey"] = c.shift;
                            }),
              S_OK);
    // The sink's record grows across the cases, so case n waits for n calls and looks at the last
    // one.
    const auto calls = a.WaitForCalls(++n);
    ASSERT_EQ(calls.size(), n);
    const SinkCall& call = calls.back();
    EXPECT_EQ(call.kind, static_cast<uint32_t>(UiEventKeyUp));
    ASSERT_TRUE(call.hasKeyboard);
    EXPECT_EQ(call.keyCode, 65u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(call.flags[i], c.flags[i]) << "flag " << i + 1 << " case " << n;
  }
}

TEST_F(ToolbarHost, EventPointsFindTheTabsContentAndFrameWindows) {
  qv::CObjectPtr<BrowserInstance> browser;
  ASSERT_EQ(m_tab->GetBrowserInstance(browser.Receive()), S_OK);
  producttest::ForeignWindow frame;
  frame.className = TEXT("Chrome_WidgetWin_1");
  // Both browser windows lie within a 1024 by 768 screen, the size of Wine's without a display: a
  // point off the screen is over no window there.
  frame.windowRect = frame.clientRect = RECT{0, 0, 400, 600};
  HWND frameWindow = producttest::AddForeignWindow(frame);
  producttest::ForeignWindow content;
  content.className = TEXT("Chrome_RenderWidgetHostHWND");
  content.parent = frameWindow;
  content.style = WS_VISIBLE | WS_CHILD;
  // The content starts 100 below the top of its frame. A point at y 50 is therefore over the frame
  // alone, and one at y 200 is over the content.
  content.windowRect = content.clientRect = RECT{0, 100, 400, 600};
  HWND contentWindow = producttest::AddForeignWindow(content);
  // The same structures are filled in again for a second browser window to the right. Its frame
  // spans x 500 to 900, so x 600 hits it and x 50 hits the first.
  frame.windowRect = frame.clientRect = RECT{500, 0, 900, 600};
  HWND otherFrame = producttest::AddForeignWindow(frame);
  content.parent = otherFrame;
  content.windowRect = content.clientRect = RECT{500, 100, 900, 600};
  HWND otherContent = producttest::AddForeignWindow(content);
  ASSERT_TRUE(frameWindow && contentWindow && otherFrame && otherContent);

  CTestSink& a = MakeSink(TEXT("A.HTML"), nullptr);
  ASSERT_EQ(m_host->AddEventSink(1, &a), S_OK);
  // The expected windows are the state after each step, not what lies under the point. The steps
  // build on each other: once (50, 50) has found the first window, the points at x 600 must leave
  // it in place.
  const struct {
    int32_t x, y;
    HWND tabWindow, frameWindow;
  } steps[] = {
      {0, 200, nullptr, nullptr},              // x below 1: nothing changes
      {50, 0, nullptr, nullptr},               // y below 1
      {50, 50, contentWindow, frameWindow},    // over the frame: its content child
      {600, 200, contentWindow, frameWindow},  // over another browser window: ignored
      {600, 50, contentWindow, frameWindow},
  };
  for (const auto& step : steps) {
    ASSERT_EQ(SendHtmlEvent("click", "pluginButton", step.x, step.y), S_OK);
    Drain(a);
    EXPECT_EQ(m_tab->GetTabWindow(), step.tabWindow) << step.x << "," << step.y;
    EXPECT_EQ(browser->GetBrowserWindow(), step.frameWindow) << step.x << "," << step.y;
  }
  // Over the content window itself, in a new browser window whose frame is not known yet.
  browser->SetBrowserWindow(nullptr);
  // The same point was ignored above while a frame was known. With the frame cleared it is
  // accepted, and both windows are taken from the second browser window.
  ASSERT_EQ(SendHtmlEvent("click", "pluginButton", 600, 200), S_OK);
  Drain(a);
  EXPECT_EQ(m_tab->GetTabWindow(), otherContent);
  EXPECT_EQ(browser->GetBrowserWindow(), otherFrame);
  EXPECT_EQ(m_host->GetTabWindow(), otherFrame);  // a content window with a parent gives the parent
  for (HWND window : {frameWindow, otherFrame}) producttest::RemoveForeignWindow(window);
}

TEST_F(ToolbarHost, TheBrowserActionButtonShowsTheToolbarAndTellsTheSinks) {
  CTestSink& a = MakeSink(TEXT("A.HTML"), nullptr);
  CTestSink& b = MakeSink(TEXT("B.HTML"), nullptr);
  a.m_handles = true;
  ASSERT_EQ(m_host->AddEventSink(1, &a), S_OK);
  ASSERT_EQ(m_host->AddEventSink(2, &b), S_OK);
  // This also saves 0, so the stored 1 checked at the end must come from the button.
  // ShowToolbar(true) would not have saved it.
  ASSERT_EQ(m_host->ShowToolbar(false), S_OK);
  const size_t renders = Renders();
  ASSERT_EQ(m_host->ShowSitelumePopup(), S_OK);
  const auto calls = a.WaitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, 0u);
  EXPECT_EQ(calls[0].elementId, "BROWSER_ACTION_UIELEMENT");
  qv::CObjectPtr<IUIElement> action;
  ASSERT_EQ(m_host->GetUIElement(TEXT("BROWSER_ACTION_UIELEMENT"), action.Receive()), S_OK);
  EXPECT_EQ(calls[0].element, action.Get());
  // The second sink's empty record means something only after the tab thread has finished handing
  // out the event.
  Drain(a);
  EXPECT_TRUE(b.Calls().empty());  // the first sink handled it
  EXPECT_EQ(m_host->GetVisibilityForTest(), ToolbarShown);
  EXPECT_EQ(CToolbarVisibilitySetting::GetProcessFlag(), ToolbarShown);
  EXPECT_EQ(StoredVisibility(), 1);
  EXPECT_EQ(Renders(), renders + 1);
}

TEST_F(ToolbarHost, ScriptEventsReachTheSinksWithTheirCollection) {
  CTestSink& a = MakeSink(TEXT("A.HTML"), nullptr);
  ASSERT_EQ(m_host->AddEventSink(1, &a), S_OK);
  qv::CObjectPtr<qv::IKeyValueCollection> event;
  event.Attach(qv::CKeyValueCollectionImpl::Create());
  ASSERT_TRUE(event);
  ASSERT_TRUE(event->SetDWORD(2, 5));
  ASSERT_EQ(m_host->PostBrowserScriptEvent(event.Get()), S_OK);
  const auto calls = a.WaitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, UI_HOST_EVENT_SCRIPT);
  EXPECT_EQ(calls[0].elementId, "BROWSER_SCRIPT_EVENT");
  // A script event belongs to no page element. The sink gets the posted collection itself as data,
  // as the pointer comparison below shows.
  EXPECT_EQ(calls[0].element, nullptr);
  EXPECT_EQ(calls[0].data, static_cast<qv::IObject*>(event.Get()));
}

TEST_F(ToolbarHost, ASinkMayRemoveItselfOrALaterSinkInsideItsEvent) {
  CTestSink& first = MakeSink(TEXT("A.HTML"), nullptr);
  CTestSink& second = MakeSink(TEXT("B.HTML"), nullptr);
  CTestSink& third = MakeSink(TEXT("FRAGMENT.HTML"), nullptr);
  ASSERT_EQ(m_host->AddEventSink(1, &first), S_OK);
  ASSERT_EQ(m_host->AddEventSink(2, &second), S_OK);
  ASSERT_EQ(m_host->AddEventSink(3, &third), S_OK);
  // Changes the host's sink list while the host is going through it. The second sink must still
  // get the event, and the third must not, although it was registered when the event was sent.
  first.m_onEvent = [&](const SinkCall&) {
    EXPECT_EQ(m_host->RemoveEventSink(&first), S_OK);
    EXPECT_EQ(m_host->RemoveEventSink(&third), S_OK);
  };
  ASSERT_EQ(SendHtmlEvent("click", "pluginButton"), S_OK);
  // Waits through the second sink, because it is the one still registered after the event.
  Drain(second);
  EXPECT_EQ(first.Calls().size(), 1u);
  EXPECT_EQ(second.Calls().size(), 1u);
  EXPECT_TRUE(third.Calls().empty());
  // Also shows that handing out the event left no reference behind on the removed sinks.
  EXPECT_EQ(first.References() + third.References(), 0u);
}

TEST_F(ToolbarHost, ForgedEventsOfAnotherWindowReachNoSink) {
  CTestSink& a = MakeSink(TEXT("A.HTML"), nullptr);
  ASSERT_EQ(m_host->AddEventSink(1, &a), S_OK);
  // Uses the close button's id because an event let through would show at once in the visibility,
  // the flag and the stored value.
  EXPECT_EQ(SendHtmlEvent("click", "zrCloseButton", 0, 0, WINDOW + 1), E_FAIL);
  Drain(a);
  EXPECT_TRUE(a.Calls().empty());
  EXPECT_EQ(m_host->GetVisibilityForTest(), ToolbarShown);
  EXPECT_EQ(CToolbarVisibilitySetting::GetProcessFlag(), ToolbarShown);
  EXPECT_EQ(StoredVisibility(), 1);
  EXPECT_TRUE(Sent("CloseToolbar").empty());
}

TEST_F(ToolbarHost, ClosingTheTabUnregistersTheHostAndReleasesItsSinks) {
  CTestSink& a = MakeSink(TEXT("A.HTML"), nullptr);
  ASSERT_EQ(m_host->AddEventSink(1, &a), S_OK);
  // Copied now because the registry is asked again after the tab has been removed.
  const uint32_t context = m_tab->GetCreationId();
  ASSERT_TRUE(FindHost(context));
  ASSERT_EQ(m_manager->RemoveTab(WINDOW, TAB), S_OK);
  EXPECT_FALSE(FindHost(context));
  EXPECT_EQ(a.References(), 0u);
  // The test's reference keeps the host object alive after the tab has closed. It is then
  // uninitialized, and its calls fail.
  EXPECT_FALSE(m_host->IsInitialized());
  EXPECT_EQ(m_host->ShowSitelumePopup(), E_FAIL);
  EXPECT_EQ(m_host->Show(), E_FAIL);
  m_tab.Release();
}

TEST_F(ToolbarHost, AnEmptyBodyIsBuiltOnlyWhenTheLayoutChanges) {
  // A page without a body tag contributes its style links only.
  CTestSink& links = MakeSink(TEXT("NOBODY.HTML"), nullptr);
  ASSERT_EQ(m_host->AddEventSink(1, &links), S_OK);
  // Fatal because the next line reads the first message.
  ASSERT_EQ(Renders(), 1u);  // the compact layout replaced the full one
  EXPECT_NE(Sent("RenderHtml")[0]["css"].asString().find("only.css"), std::string::npos);
  // The body is still empty, but the layout has not changed since the last page, so Show has
  // nothing to send.
  EXPECT_EQ(m_host->Show(), S_OK);
  EXPECT_EQ(Renders(), 1u);
}

TEST_F(ToolbarHost, TheButtonShowsAToolbarThatWasHiddenBeforeItsFirstPage) {
  // Another tab's close button hid the toolbar before this tab's sinks came: nothing was built.
  CToolbarVisibilitySetting::SetProcessFlag(ToolbarHidden);
  CTestSink& a = MakeSink(TEXT("A.HTML"), nullptr);
  ASSERT_EQ(m_host->AddEventSink(1, &a), S_OK);
  // Adding the sink brings the tab in line with the process flag: the tab had loaded as shown and
  // is now hidden, and no page was built.
  EXPECT_EQ(m_host->GetVisibilityForTest(), ToolbarHidden);
  EXPECT_EQ(Renders(), 0u);
  ASSERT_EQ(m_host->ShowSitelumePopup(), S_OK);
  a.WaitForCalls(1);
  Drain(a);
  // The page is built for the first time here, so the button has to do more than bring back an
  // earlier one.
  EXPECT_NE(Find(LastRenderedHtml(), "AAAA"), std::string::npos);
  EXPECT_EQ(m_host->GetVisibilityForTest(), ToolbarShown);
}

TEST_F(ToolbarHost, CreateRefusesNoTabAndAnotherBrowserKindAndLeavesTheTabsHost) {
  // A marker that is compared but not dereferenced. It shows that a failed Create leaves the
  // caller's pointer as it was.
  UIHostSrvcImpl* other = reinterpret_cast<UIHostSrvcImpl*>(1);
  EXPECT_EQ(UIHostSrvcImpl::Create(nullptr, 3, &other), E_INVALIDARG);
  EXPECT_EQ(UIHostSrvcImpl::Create(m_tab.Get(), 2, &other), E_FAIL);
  EXPECT_EQ(other, reinterpret_cast<UIHostSrvcImpl*>(1));
  EXPECT_EQ(FindHost(m_tab->GetCreationId()).Get(), static_cast<IUIHostSrvc*>(m_host.Get()));
}

TEST_F(ToolbarHost, AfterTheCloseButtonOtherTabsHideOnTheirNextShowAndNewTabsStartHidden) {
  qv::CObjectPtr<TabInstance> second = Tab(WINDOW, TAB + 1);
  ASSERT_TRUE(second);
  qv::CObjectPtr<UIHostSrvcImpl> secondHost = static_cast<UIHostSrvcImpl*>(second->GetToolbarHost());
  ASSERT_TRUE(secondHost);
  CTestSink& a = MakeSink(TEXT("A.HTML"), nullptr);
  CTestSink& b = MakeSink(TEXT("B.HTML"), nullptr);
  ASSERT_EQ(m_host->AddEventSink(1, &a), S_OK);
  ASSERT_EQ(secondHost->AddEventSink(1, &b), S_OK);
  ASSERT_EQ(SendHtmlEvent("click", "zrCloseButton"), S_OK);
  Drain(a);
  ASSERT_EQ(CToolbarVisibilitySetting::GetProcessFlag(), ToolbarHidden);
  // The other tab is still shown and keeps rendering on its navigations, until its next show.
  EXPECT_EQ(secondHost->GetVisibilityForTest(), ToolbarShown);
  const size_t renders = Renders();
  // Navigating looks at the tab's own visibility, which is still shown. Show is what reads the
  // process flag and hides the tab.
  EXPECT_EQ(secondHost->OnNavigate(TEXT("https://example.test/")), S_OK);
  EXPECT_EQ(Renders(), renders + 1);
  EXPECT_EQ(secondHost->Show(), S_OK);
  EXPECT_EQ(secondHost->GetVisibilityForTest(), ToolbarHidden);
  // A new tab loads the saved 0.
  qv::CObjectPtr<TabInstance> third = Tab(WINDOW, TAB + 2);
  ASSERT_TRUE(third);
  EXPECT_EQ(static_cast<UIHostSrvcImpl*>(third->GetToolbarHost())->GetVisibilityForTest(), ToolbarHidden);
  // Gives up the test's reference to the second host before its tab is removed.
  secondHost.Release();
  EXPECT_EQ(m_manager->RemoveTab(WINDOW, TAB + 1), S_OK);
  EXPECT_EQ(m_manager->RemoveTab(WINDOW, TAB + 2), S_OK);
}

TEST_F(ToolbarHostNoSid, InitializeFailsAndLeavesNothingRegistered) {
  // Opened here rather than in SetUp, so that the host is created while the SID cannot be read.
  m_tab = Tab(WINDOW, TAB);
  ASSERT_TRUE(m_tab);
  // The tab's own attempt failed: it has no toolbar and the registry has no host for it.
  EXPECT_EQ(m_tab->GetToolbarHost(), nullptr);
  EXPECT_FALSE(FindHost(m_tab->GetCreationId()));
  UIHostSrvcImpl* out = reinterpret_cast<UIHostSrvcImpl*>(1);
  // Creating the host directly fails as well, leaves the marker in place and registers nothing.
  EXPECT_TRUE(FAILED(UIHostSrvcImpl::Create(m_tab.Get(), UIHostSrvcImpl::BROWSER_KIND, &out)));
  EXPECT_EQ(out, reinterpret_cast<UIHostSrvcImpl*>(1));
  EXPECT_FALSE(FindHost(m_tab->GetCreationId()));
}

TEST_F(ToolbarHost, AnElementEventPendingAtDetachReleasesItsTab) {
  CTestSink& a = MakeSink(TEXT("A.HTML"), nullptr);
  ASSERT_EQ(m_host->AddEventSink(1, &a), S_OK);
  CTabThreadBlocker blocker;
  ASSERT_NO_FATAL_FAILURE(AttachOnTabThread(blocker, a));
  ASSERT_TRUE(blocker.Hold());

  // Release returns the count that remains, so an AddRef and Release pair reads the current number
  // without changing it.
  auto tabReferences = [&] {
    m_tab->AddRef();
    return m_tab->Release();
  };
  // Both baselines are taken while the tab thread is held, so the held task counts in the numbers
  // before and after alike.
  const uint32_t live = qv::GetLiveObjectCount();
  const uint64_t references = tabReferences();
  ASSERT_EQ(SendHtmlEvent("click", "pluginButton"), S_OK);  // posted behind the held task
  // Shows that the event is really pending. Otherwise the return to the baseline below would prove
  // nothing.
  EXPECT_GT(qv::GetLiveObjectCount(), live);
  // Called while the tab thread is still held, so the event cannot have run. Detach itself must
  // discard it and give back the tab reference it carried.
  m_host->Detach();
  EXPECT_EQ(qv::GetLiveObjectCount(), live);
  EXPECT_EQ(tabReferences(), references);

  ASSERT_TRUE(blocker.Open());
  blocker.Detach();
  // The one call on record is the click that AttachOnTabThread sent.
  EXPECT_EQ(a.Calls().size(), 1u);  // the discarded event never reached the sink
}
