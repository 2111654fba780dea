/*
 * Exercises the proxy's two registries, HTML windows by tab and window type and DOM listeners by
 * tab and window id, and the delivery that relies on them. A dispatched call looks up its listener
 * at once and is then posted to the UI thread; data that reaches no listener has to go through the
 * release callback. HTML events are validated first and then handed to the sink of their window.
 * The fakes start with one reference, so a count of 2 means that the registry holds one. They live
 * on the test's stack, so each test takes its registrations out before it returns.
 */
#include <gtest/gtest.h>

#include "ProxyTestSupport.h"
#include "UIThreadId.h"

namespace {

using bridge_test::CCountingListener;
using bridge_test::CCountingSink;
using bridge_test::CTestUIThread;
using bridge_test::ProxyTest;

// Global because CountRelease is passed as a plain function without a context. The callback
// ignores its argument, so the tests see how many data values were released, not which.
std::atomic<int> g_released{0};
void CountRelease(uint64_t) { ++g_released; }

class RegistriesTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    // The counter outlives a single test, so it has to start from zero here.
    g_released = 0;
    VariantInit(&m_value);
    m_value.vt = VT_BSTR;
    m_value.bstrVal = SysAllocString(TEXT("point"));
    VariantInit(&m_extra);
  }
  void TearDown() override {
    // Frees the BSTR allocated in SetUp. m_extra stays VT_EMPTY and owns nothing.
    VariantClear(&m_value);
    ProxyTest::TearDown();
  }
  // Event name, value and kind 2 are the same for every call, so `data` is what tells calls apart
  // in a listener's record.
  HRESULT Dispatch(int32_t tab, int32_t window, uint64_t data = 0) {
    return m_proxy->DispatchToListener(tab, window, TEXT("zrPellick"), m_value, 2, data, m_extra, CountRelease);
  }

  VARIANT m_value;
  VARIANT m_extra;
};

TEST_F(RegistriesTest, FirstHtmlWindowRegistrationWins) {
  CCountingSink first;
  CCountingSink second;
  EXPECT_EQ(m_proxy->RegisterHtmlWindow(5, HtmlWindowInfoBar, &first), S_OK);
  // A second registration for the same tab and type reports S_OK but is dropped: only `first`
  // gains a reference. A caller can't tell from the result whether its sink was taken.
  EXPECT_EQ(m_proxy->RegisterHtmlWindow(5, HtmlWindowInfoBar, &second), S_OK);
  EXPECT_EQ(first.m_refs, 2u);
  EXPECT_EQ(second.m_refs, 1u);
  qv::CObjectPtr<IHTMLWindowEventSink> found;
  EXPECT_EQ(m_proxy->FindHtmlWindow(5, HtmlWindowInfoBar, found), S_OK);
  EXPECT_EQ(found.Get(), &first);
  // A miss is S_FALSE and also empties the out pointer, which still held `first` from the lookup
  // before, so a stale sink can't pass for a hit.
  EXPECT_EQ(m_proxy->FindHtmlWindow(5, HtmlWindowToolbar, found), S_FALSE);
  EXPECT_FALSE(found);

  EXPECT_EQ(m_proxy->RegisterHtmlWindow(0, HtmlWindowToolbar, &first), E_INVALIDARG);
  EXPECT_EQ(m_proxy->RegisterHtmlWindow(5, HtmlWindowToolbar, nullptr), E_INVALIDARG);
  // Removing what was never registered succeeds; only tab id 0 is an error.
  EXPECT_EQ(m_proxy->UnregisterHtmlWindow(6, HtmlWindowToolbar), S_OK);
  EXPECT_EQ(m_proxy->UnregisterHtmlWindow(0, HtmlWindowToolbar), E_INVALIDARG);
  EXPECT_EQ(m_proxy->UnregisterHtmlWindow(5, HtmlWindowInfoBar), S_OK);
  EXPECT_EQ(first.m_refs, 1u);
}

TEST_F(RegistriesTest, DomListenersByTabAndWindow) {
  CCountingListener a, b, c;
  EXPECT_EQ(m_proxy->RegisterDomEventListener(5, 9, &a), S_OK);
  EXPECT_EQ(m_proxy->RegisterDomEventListener(6, 9, &b), S_OK);
  EXPECT_EQ(m_proxy->RegisterDomEventListener(5, 9, &c), S_OK);
  EXPECT_EQ(c.m_refs, 1u) << "the first registration stays";
  EXPECT_EQ(m_proxy->RegisterDomEventListener(0, 9, &c), E_INVALIDARG);
  EXPECT_EQ(m_proxy->RegisterDomEventListener(5, 9, nullptr), E_INVALIDARG);

  EXPECT_EQ(m_proxy->UnregisterDomEventListener(5, 9), S_OK);
  EXPECT_EQ(a.m_refs, 1u);
  EXPECT_EQ(b.m_refs, 2u);
  EXPECT_EQ(m_proxy->RegisterDomEventListener(5, 9, &a), S_OK);
  EXPECT_EQ(m_proxy->RegisterDomEventListener(5, 8, &c), S_OK);
  // Tab 0 is a wildcard when unregistering, although registration refuses it: window 9 loses both
  // (5, 9) and (6, 9), while (5, 8) stays.
  EXPECT_EQ(m_proxy->UnregisterDomEventListener(0, 9), S_OK);
  EXPECT_EQ(a.m_refs, 1u);
  EXPECT_EQ(b.m_refs, 1u);
  EXPECT_EQ(c.m_refs, 2u) << "another window's listener stays";
  EXPECT_EQ(m_proxy->UnregisterDomEventListener(7, 7), S_OK);
  m_proxy->ClearDomEventListeners();
}

TEST_F(RegistriesTest, ClearingListenersLeavesHtmlWindows) {
  CCountingListener listener;
  CCountingSink sink;
  m_proxy->RegisterDomEventListener(5, 9, &listener);
  m_proxy->RegisterHtmlWindow(5, HtmlWindowToolbar, &sink);
  m_proxy->ClearDomEventListeners();
  EXPECT_EQ(listener.m_refs, 1u);
  EXPECT_EQ(sink.m_refs, 2u);
  // The HTML window still registered for tab 5 is no substitute: a dispatch looks for DOM
  // listeners only.
  EXPECT_EQ(Dispatch(5, 9), E_FAIL);
  m_proxy->UnregisterHtmlWindow(5, HtmlWindowToolbar);
}

TEST_F(RegistriesTest, DispatchFindsTheTabsListenerAndRunsOnTheUIThreadInOrder) {
  CTestUIThread ui;
  m_proxy->SetSender(&m_sender, nullptr, ui.Id());
  CCountingListener seven, nine;
  m_proxy->RegisterDomEventListener(5, 7, &seven);
  m_proxy->RegisterDomEventListener(5, 9, &nine);

  // Hold the UI thread so that the calls queue up behind each other.
  std::promise<void> release;
  // Shared because the lambda below goes into a std::function, which needs a copyable target; a
  // plain future can't be copied.
  std::shared_future<void> released = release.get_future().share();
  std::function<void()> hold = [released] { released.wait(); };
  // Only the address of `hold` is handed over, so it must stay alive until the UI thread has run
  // it.
  ui.Post(&hold);
  // The data values 1 to 20 number the calls, so the order of arrival can be checked afterwards.
  for (uint64_t i = 1; i <= 20; ++i) {
    EXPECT_EQ(Dispatch(5, 8, i), S_OK) << "no (5, 8): the tab's lowest window id takes it";
  }
  // An exact match goes before the fallback: window 9 is registered, so `nine` gets this call
  // although 7 is the lower id.
  EXPECT_EQ(Dispatch(5, 9, 100), S_OK);
  // The fallback stays within the tab. The release is counted while the UI thread is still held,
  // so it happens inside the failing dispatch and not later.
  EXPECT_EQ(Dispatch(6, 9, 200), E_FAIL);
  EXPECT_EQ(g_released, 1) << "the data of a call that finds no listener is released";
  // A listener removed after its call was posted is still called.
  m_proxy->UnregisterDomEventListener(5, 7);
  release.set_value();
  ui.Drain();

  const auto calls = seven.Calls();
  ASSERT_EQ(calls.size(), 20u);
  for (uint64_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].data, i + 1);
    EXPECT_EQ(calls[i].threadId, ui.Id());
    EXPECT_EQ(calls[i].eventName, TEXT("zrPellick"));
    EXPECT_EQ(calls[i].valueText, TEXT("point"));
    EXPECT_EQ(calls[i].kind, 2u);
  }
  ASSERT_EQ(nine.Calls().size(), 1u);
  EXPECT_EQ(nine.Calls()[0].data, 100u);
  // Neither the registry nor the twenty delivered calls have left a reference behind.
  EXPECT_EQ(seven.m_refs, 1u);
  EXPECT_EQ(g_released, 1) << "a called listener owns its data";
  m_proxy->ClearDomEventListeners();
}

// Goes through three ways in which a listener is found but the call can't run: no UI thread id, an
// id whose thread is gone, and a thread that quits with the call still queued. Each has to add
// exactly one release.
TEST_F(RegistriesTest, CallsThatCannotBeDeliveredReleaseTheirData) {
  CCountingListener listener;
  m_proxy->RegisterDomEventListener(5, 7, &listener);

  // No UI thread known.
  EXPECT_EQ(Dispatch(5, 7, 1), S_OK);
  // S_OK above means only that a listener was found; the lost delivery shows in the release count
  // alone.
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(listener.m_refs, 2u);

  // The thread has ended: posting fails.
  DWORD endedId = 0;
  {
    // The inner block ends the thread, while its id is kept for the next dispatch.
    CTestUIThread ended;
    endedId = ended.Id();
  }
  m_proxy->SetSender(&m_sender, nullptr, endedId);
  EXPECT_EQ(Dispatch(5, 7, 2), S_OK);
  EXPECT_EQ(g_released, 2);

  // Still queued when the UI thread ends.
  {
    CTestUIThread ui;
    m_proxy->SetSender(&m_sender, nullptr, ui.Id());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::function<void()> hold = [released] { released.wait(); };
    ui.Post(&hold);
    // WM_QUIT is queued behind `hold` and ahead of the call, so the message loop ends before it
    // reaches data 3.
    PostThreadMessageW(ui.Id(), WM_QUIT, 0, 0);
    EXPECT_EQ(Dispatch(5, 7, 3), S_OK);
    release.set_value();
    ui.Stop();
  }
  // Checked after the block, when the thread object is destroyed too; the leftover call brings the
  // count from 2 to 3.
  EXPECT_EQ(g_released, 3);
  EXPECT_TRUE(listener.Calls().empty());
  EXPECT_EQ(listener.m_refs, 2u) << "only the registry's reference is left";
  m_proxy->ClearDomEventListeners();
}

TEST_F(RegistriesTest, TheUIThreadIdIsTakenFromWhatTheUIThreadRecorded) {
  CTestUIThread ui;
  CCountingListener listener;
  m_proxy->RegisterDomEventListener(5, 7, &listener);
  // The recorded id is shared beyond this test, so it is saved here and put back at the end.
  const DWORD before = GetRecordedUIThreadId();
  RecordUIThreadId(ui.Id());
  // Recording alone doesn't reach the proxy; it still knows no id until the request below.
  EXPECT_EQ(m_proxy->GetUIThreadId(), 0u);
  // A page request copies the recorded id while the proxy knows none.
  qv::CObjectPtr<qv::IKeyValueCollection> result;
  // The request itself fails, but the id has been copied by then, which is enough for the dispatch
  // that follows.
  EXPECT_EQ(m_proxy->SendAndWait(BROWSER_KIND_CHROME, Request("GetParentElement"), result.Receive(), 0, true), E_FAIL);
  EXPECT_EQ(m_proxy->GetUIThreadId(), ui.Id());
  EXPECT_EQ(Dispatch(5, 7, 1), S_OK);
  ui.Drain();
  EXPECT_EQ(listener.Calls().size(), 1u);

  // Wiring with the UI thread object keeps one reference to it until unwired.
  qv::CObjectPtr<qv::IObject> uiObject;
  // Any IObject will do as the UI thread object, so a fake component is used.
  uiObject.Attach(bridge_test::CFakeUsageStats::Create());
  // An id of 0 passed along with the object doesn't leave the proxy without one: it goes on
  // reporting the id of `ui`.
  m_proxy->SetSender(&m_sender, uiObject, 0);
  EXPECT_EQ(m_proxy->GetUIThreadId(), ui.Id());
  m_proxy->SetSender(nullptr);
  RecordUIThreadId(before);
  m_proxy->ClearDomEventListeners();
}

using HtmlEventTest = RegistriesTest;

TEST_F(HtmlEventTest, EventsAreCheckedBeforeAnythingIsMade) {
  CCountingSink sink;
  m_proxy->RegisterHtmlWindow(5, HtmlWindowInfoBar, &sink);
  // The codes differ by kind of fault. Numbers must be written whole, so 5.0 and 10.5 are
  // E_INVALIDARG, but a tab id one below INT32_MIN is E_UNEXPECTED. A wrongly typed name, id or
  // altKey gives E_FAIL. An unknown type such as "scroll" is ignored with S_OK; since "CLICK" gets
  // E_FAIL instead, event types are matched without regard to case.
  const struct {
    const char* members;
    HRESULT expected;
  } cases[] = {
      {R"("tabId":5,"windowId":7)", E_INVALIDARG},
      {R"("event_type":3,"tabId":5,"windowId":7)", E_UNEXPECTED},
      {R"("event_type":"click","windowId":7)", E_INVALIDARG},
      {R"("event_type":"click","tabId":0,"windowId":7)", E_INVALIDARG},
      {R"("event_type":"click","tabId":5)", E_INVALIDARG},
      {R"("event_type":"click","tabId":5.0,"windowId":7)", E_INVALIDARG},
      {R"("event_type":"click","tabId":5,"windowId":7,"window_type":"1")", E_INVALIDARG},
      {R"("event_type":"click","tabId":-2147483649,"windowId":7)", E_UNEXPECTED},
      {R"("event_type":"scroll","tabId":5,"windowId":7)", S_OK},
      {R"("event_type":"click","tabId":5,"windowId":7,"id":5)", E_FAIL},
      {R"("event_type":"CLICK","tabId":5,"windowId":7,"name":null)", E_FAIL},
      {R"("event_type":"click","tabId":5,"windowId":7,"screenX":10.5)", E_INVALIDARG},
      {R"("event_type":"click","tabId":5,"windowId":7,"screenX":2147483648)", E_INVALIDARG},
      {R"("event_type":"keyup","tabId":5,"windowId":7,"altKey":1)", E_FAIL},
      {R"("event_type":"keyup","tabId":5,"windowId":7,"keyCode":"13")", E_INVALIDARG},
      {R"("event_type":"update_elements","tabId":5,"windowId":7,"window_type":1)", E_INVALIDARG},
      {R"("event_type":"update_elements","tabId":5,"windowId":7,"window_type":1,"elements":[])", E_INVALIDARG},
      {R"("event_type":"update_elements","tabId":5,"windowId":7,"window_type":1,"elements":{})", E_INVALIDARG},
      {R"("event_type":"docloaded","tabId":5,"windowId":7,"window_type":1,"screenY":"1")", E_INVALIDARG},
  };
  for (const auto& c : cases) {
    Json::Value message;
    const std::string text =
        std::string(R"({"messageName":"chromeHtmlMessage","method_name":"HtmlEvent",)") + c.members + "}";
    ASSERT_EQ(JsonText::ParseMessage(text, message), S_OK) << text;
    EXPECT_EQ(m_proxy->OnMessage(message), c.expected) << text;
  }
  // Holds even for the rows that name window type 1, under which the sink is registered: a bad
  // field stops the event before any sink is called.
  EXPECT_EQ(sink.m_windowEvents + sink.m_elementEvents + sink.m_elementUpdates, 0);
  m_proxy->UnregisterHtmlWindow(5, HtmlWindowInfoBar);
}

TEST_F(HtmlEventTest, DocumentLoadedWithoutElementsReachesOnlyTheWindowEvent) {
  CCountingSink sink;
  m_proxy->RegisterHtmlWindow(5, HtmlWindowInfoBar, &sink);
  // Elements that are absent, empty or not a list at all don't spoil a "docloaded" event, whereas
  // the test above has "update_elements" refused for them.
  for (const char* elements : {"", R"(,"elements":[])", R"(,"elements":"x")"}) {
    Json::Value message;
    const std::string text = std::string(R"({"messageName":"chromeHtmlMessage","method_name":"htmlevent",)") +
                             R"("event_type":"DocLoaded","tabId":5,"windowId":7,"window_type":1,)" +
                             R"("screenX":11,"screenY":-12)" + elements + "}";
    ASSERT_EQ(JsonText::ParseMessage(text, message), S_OK) << text;
    EXPECT_EQ(m_proxy->OnMessage(message), S_OK) << text;
  }
  EXPECT_EQ(sink.m_windowEvents, 3);
  EXPECT_EQ(sink.m_elementUpdates, 0);
  EXPECT_EQ(sink.m_x, 11);
  EXPECT_EQ(sink.m_y, -12);
  // Three delivered events leave no extra reference on the sink.
  EXPECT_EQ(sink.m_refs, 2u);

  // Without "caller_thread_id" an event still arrives; one for a window nobody registered is no error.
  Json::Value other;
  ASSERT_EQ(JsonText::ParseMessage(R"({"messageName":"chromeHtmlMessage","method_name":"HtmlEvent",
      "event_type":"docloaded","tabId":5,"windowId":7})", other), S_OK);
  EXPECT_EQ(m_proxy->OnMessage(other), S_OK);
  // Still 3: the last event names no window_type, so it isn't matched to the info bar's sink.
  EXPECT_EQ(sink.m_windowEvents, 3);
  m_proxy->UnregisterHtmlWindow(5, HtmlWindowInfoBar);
}

}  // namespace
