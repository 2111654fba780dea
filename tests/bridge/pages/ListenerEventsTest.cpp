// "zrPellick", "zrPellickMouseUp" and "zrPellickScroll": one listener call each, run on the UI
// thread; "zrPellick" also takes the tab's windows from the foreground window when it has none.
#include <gtest/gtest.h>

#include <future>
#include <functional>
#include <string>
#include <vector>

#include "../../support/ForegroundWindow.h"
#include "BrowserInstance.h"
#include "PageMessagesFixture.h"
#include "dom/IDOMElement.h"
#include "qvModuleState.h"
#include "qvWString.h"

namespace {

using bridge_test::Text;

// The tests feed messages to the handlers, let the UI thread run what was queued, and compare the
// recorded listener calls with the HRESULT the handler returned. A handler's S_OK means that the
// call was queued, not that it has run, so the records are read through Calls, which drains first.
// Object counts taken before and after show that the element made for a call is released on
// success, on failure and when the call never runs. The last test follows the window handles that
// "zrPellick" stores in the tab and its browser.
class ListenerEvents : public bridge_test::CPageMessagesFixture {
 protected:
  void TearDown() override {
    // The script may be null here if SetUp stopped early. The foreground choice is dropped before
    // the windows are removed, so it does not name a window that is gone.
    if (m_script) m_script->GetScriptProxy()->ClearDomEventListeners();
    testsupport::SetForegroundForTest(nullptr);
    for (HWND window : m_windows) producttest::RemoveForeignWindow(window);
    bridge_test::CPageMessagesFixture::TearDown();
  }
  void Listen(int32_t tabId, int32_t windowId) {
    ASSERT_EQ(m_script->GetScriptProxy()->RegisterDomEventListener(tabId, windowId, &m_listener), S_OK);
  }
  // Take empties the list, so each use returns just the calls recorded since the previous one.
  std::vector<bridge_test::CElementListener::Call> Calls() {
    m_ui.Drain();
    return m_listener.Take();
  }
  // Calls the handler itself instead of Dispatch, so a test sees the handler's own result code.
  // The members come without their outer braces.
  HRESULT Pellick(const std::string& members) {
    Json::Value message = Parse("{" + members + "}");
    return m_script->HandleZrPellick(BROWSER_KIND_CHROME, message);
  }
  HRESULT MouseUp(const std::string& members) {
    Json::Value message = Parse("{" + members + "}");
    return m_script->HandleZrPellickMouseUp(BROWSER_KIND_CHROME, message);
  }
  HWND Window(const WCHAR* className, HWND parent = nullptr) {
    producttest::ForeignWindow spec;
    spec.className = className;
    spec.parent = parent;
    HWND window = producttest::AddForeignWindow(spec);
    // Child windows are not listed; TearDown removes just the parents. A parent that a test has
    // already removed stays in the list and is removed again there, with the result ignored.
    if (parent == nullptr) m_windows.push_back(window);
    return window;
  }
  qv::CObjectPtr<BrowserInstance> Browser(int32_t windowId) {
    qv::CObjectPtr<BrowserInstance> browser;
    // The result is ignored: a browser that is not found shows as an empty pointer, which the
    // caller has to check.
    m_manager->FindBrowser(windowId, browser.Receive());
    return browser;
  }

  std::vector<HWND> m_windows;
};

// The value of "prop" is itself JSON text inside a JSON string, hence the escaped quotes; the
// element's tag name comes from that inner text.
constexpr const char* kProp = R"("collectionData":[{"prop":"{\"tagName\":\"SPAN\"}"}])";

TEST_F(ListenerEvents, PellickHandsTheElementAndItsTextsToTheListener) {
  MakeTab(3, 7);
  Listen(7, 3);
  struct Case {
    const char* frameId;
    const char* offset;
    const WCHAR* frameText;
    const WCHAR* offsetText;
  };
  const Case cases[] = {
      {"4294967295", R"("50%d%%s")", TEXT("4294967295"), TEXT("50%d%%s")},
      {"0", R"("")", TEXT("0"), TEXT("")},
      {"12", R"("a\u00e9")", TEXT("12"), TEXT("aé")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pellick(std::string(R"("windowId":3,"tabId":7,"frameid":)") + c.frameId + R"(,"offset":)" + c.offset +
                      "," + kProp),
              S_OK);
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u) << c.frameId;
    EXPECT_EQ(calls[0].eventName, TEXT("zrPellick"));
    EXPECT_EQ(calls[0].valueType, VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(calls[0].items, (std::vector<qv::WString>{c.frameText, c.offsetText}));
    EXPECT_EQ(calls[0].itemTypes, (std::vector<VARTYPE>{VT_BSTR, VT_BSTR}));
    EXPECT_EQ(calls[0].kind, 2u);
    EXPECT_TRUE(calls[0].hasElement);
    EXPECT_EQ(calls[0].elementTag, TEXT("SPAN"));
    EXPECT_EQ(calls[0].extraType, VT_EMPTY);
    EXPECT_EQ(calls[0].threadId, m_ui.Id()) << "the listener runs on the UI thread";
  }
  // Through the table: a result that is not negative is the message's success.
  EXPECT_EQ(Dispatch(std::string(R"({"messageName":"zrPellickMouseUp","windowId":3,"tabId":7,"frameid":2,"button":1,)") +
                     kProp + "}"),
            S_OK);
  // The frame id arrives as text, but the button as a VT_I4 number, unlike the offset of
  // "zrPellick", which is text too.
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].eventName, TEXT("zrPellickMouseUp"));
  EXPECT_EQ(calls[0].items, (std::vector<qv::WString>{TEXT("2"), TEXT("1")}));
  EXPECT_EQ(calls[0].itemTypes, (std::vector<VARTYPE>{VT_BSTR, VT_I4}));
  EXPECT_EQ(calls[0].kind, 2u);
  EXPECT_EQ(calls[0].elementTag, TEXT("SPAN"));
}

TEST_F(ListenerEvents, OnlyTheScrollMakesATabAndMouseUpNeedsNone) {
  // The listener is registered by ids alone, before tab 7 exists, so the failure that follows
  // comes from the missing tab and not from a missing listener.
  Listen(7, 3);
  EXPECT_EQ(Pellick(std::string(R"("windowId":3,"tabId":7,"frameid":1,"offset":"o",)") + kProp), E_FAIL);
  EXPECT_FALSE(Find(7));
  EXPECT_TRUE(Calls().empty());

  // The same ids succeed here without a tab, and the button keeps its sign.
  EXPECT_EQ(MouseUp(std::string(R"("windowId":3,"tabId":7,"frameid":1,"button":-2,)") + kProp), S_OK);
  EXPECT_FALSE(Find(7));
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].items, (std::vector<qv::WString>{TEXT("1"), TEXT("-2")}));

  EXPECT_EQ(Dispatch(R"({"messageName":"zrPellickScroll","windowId":3,"tabId":7})"), S_OK);
  EXPECT_TRUE(Find(7));
  calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].eventName, TEXT("zrPellickScroll"));
  // A scroll carries neither a value nor an element, and its kind is 1 where the calls with an
  // element have 2.
  EXPECT_EQ(calls[0].valueType, VT_EMPTY);
  EXPECT_EQ(calls[0].kind, 1u);
  EXPECT_FALSE(calls[0].hasElement);
  EXPECT_EQ(calls[0].extraType, VT_EMPTY);

  // A missing, negative or textual tab id and a zero window id are all refused, even though tab 7
  // and its listener exist by now.
  for (const char* text : {R"({"messageName":"zrPellickScroll","windowId":3})",
                           R"({"messageName":"zrPellickScroll","windowId":3,"tabId":-7})",
                           R"({"messageName":"zrPellickScroll","windowId":0,"tabId":7})",
                           R"({"messageName":"zrPellickScroll","windowId":3,"tabId":"7"})"}) {
    EXPECT_EQ(Dispatch(text), E_FAIL) << text;
  }
  // A tab without a listener: made, and the call finds nobody.
  EXPECT_EQ(Dispatch(R"({"messageName":"zrPellickScroll","windowId":3,"tabId":8})"), E_FAIL);
  // The tab is made before the listener is looked up and is kept when that lookup fails, so E_FAIL
  // does not mean that nothing changed.
  EXPECT_TRUE(Find(8));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ListenerEvents, BadMessagesEndWithTheirResultAndLeaveNoElementBehind) {
  MakeTab(3, 7);
  Listen(7, 3);
  const std::string ids = R"("windowId":3,"tabId":7,"frameid":1,)";
  struct Case {
    std::string members;
    HRESULT pellick;
    HRESULT mouseUp;
  };
  // Each row goes to both handlers, so it holds "offset" for one and "button" for the other, and a
  // row lacking one of them fails in just one handler. The codes differ by shape: an absent
  // "collectionData" gives E_FAIL, an empty array E_INVALIDARG, and an object in place of the
  // array E_OUTOFMEMORY.
  const Case cases[] = {
      {R"("tabId":7,"frameid":1,"offset":"o","button":1,)" + std::string(kProp), E_INVALIDARG, E_INVALIDARG},
      {R"("windowId":3,"tabId":7,"offset":"o","button":1,)" + std::string(kProp), E_INVALIDARG, E_INVALIDARG},
      {ids + R"("button":1,)" + kProp, E_INVALIDARG, S_OK},     // no offset
      {ids + R"("offset":"o",)" + kProp, S_OK, E_INVALIDARG},   // no button
      {ids + R"("offset":"o","button":1)", E_FAIL, E_FAIL},
      {ids + R"("offset":"o","button":1,"collectionData":[])", E_INVALIDARG, E_INVALIDARG},
      {ids + R"("offset":"o","button":1,"collectionData":[{}])", E_INVALIDARG, E_INVALIDARG},
      {ids + R"("offset":"o","button":1,"collectionData":[{"x":1}])", E_FAIL, E_FAIL},
      {ids + R"("offset":"o","button":1,"collectionData":[{"prop":""}])", E_FAIL, E_FAIL},
      {ids + R"("offset":"o","button":1,"collectionData":[5])", E_INVALIDARG, E_INVALIDARG},
      // Values that cannot be converted.
      {ids + R"("offset":"o","button":1,"collectionData":{"a":1})", E_OUTOFMEMORY, E_OUTOFMEMORY},
      {ids + R"("offset":{},"button":"1",)" + kProp, E_OUTOFMEMORY, E_OUTOFMEMORY},
      {R"("windowId":3,"tabId":"7","frameid":1,"offset":"o","button":1,)" + std::string(kProp), E_OUTOFMEMORY,
       E_OUTOFMEMORY},
      // Text that is no element still gives one.
      {ids + R"("offset":"o","button":1,"collectionData":[{"prop":"no json"}])", S_OK, S_OK},
  };
  for (const Case& c : cases) {
    const uint32_t live = qv::GetLiveObjectCount();
    EXPECT_EQ(Pellick(c.members), c.pellick) << c.members;
    EXPECT_EQ(MouseUp(c.members), c.mouseUp) << c.members;
    // Each success adds one listener call: the row without an offset gives 0 + 1 = 1, and a row
    // that both handlers accept gives 2.
    const size_t expected = (c.pellick == S_OK) + (c.mouseUp == S_OK);
    EXPECT_EQ(Calls().size(), expected) << c.members;
    // Compared after Calls has drained the UI thread, because a queued call still holds its
    // element until the listener releases it.
    EXPECT_EQ(qv::GetLiveObjectCount(), live) << c.members;
  }

  // No listener for the tab: the element is given back.
  MakeTab(3, 9);
  // Counted after MakeTab, so the new tab's own objects do not show up as a difference.
  const uint32_t live = qv::GetLiveObjectCount();
  EXPECT_EQ(Pellick(std::string(R"("windowId":3,"tabId":9,"frameid":1,"offset":"o",)") + kProp), E_FAIL);
  EXPECT_EQ(MouseUp(std::string(R"("windowId":3,"tabId":9,"frameid":1,"button":0,)") + kProp), E_FAIL);
  EXPECT_EQ(qv::GetLiveObjectCount(), live);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ListenerEvents, ACallThatIsNeverRunGivesItsElementBack) {
  MakeTab(3, 7);
  Listen(7, 3);
  const std::string pellick = std::string(R"("windowId":3,"tabId":7,"frameid":1,"offset":"o",)") + kProp;
  const uint32_t live = qv::GetLiveObjectCount();
  {
    // Still queued when the UI thread ends.
    bridge_test::CTestUIThread ui;
    // Sends listener calls to the short-lived thread in place of the fixture's.
    m_script->GetScriptProxy()->SetSender(m_sender.get(), nullptr, ui.Id());
    std::promise<void> release;
    // Keeps the thread busy while the queue is filled. The function is posted by address, so it
    // has to outlive its run.
    std::function<void()> hold = [&] { release.get_future().wait(); };
    ui.Post(&hold);
    // The quit message is queued ahead of both calls, so the message loop ends before it reaches
    // them.
    PostThreadMessageW(ui.Id(), WM_QUIT, 0, 0);
    // Still S_OK, since the handler succeeds once the call is queued; from then on the queued call
    // is responsible for the element.
    EXPECT_EQ(Pellick(pellick), S_OK);
    EXPECT_EQ(MouseUp(std::string(R"("windowId":3,"tabId":7,"frameid":1,"button":0,)") + kProp), S_OK);
    release.set_value();
    ui.Stop();
  }
  EXPECT_EQ(qv::GetLiveObjectCount(), live);
  EXPECT_TRUE(m_listener.Take().empty());
  // The local thread is gone, so listener calls are pointed back at the fixture's UI thread.
  m_script->GetScriptProxy()->SetSender(m_sender.get(), nullptr, m_ui.Id());
}

TEST_F(ListenerEvents, PellickTakesTheTabWindowsFromTheForegroundWindow) {
  MakeTab(3, 7);
  Listen(7, 3);
  qv::CObjectPtr<TabInstance> tab = Find(7);
  qv::CObjectPtr<BrowserInstance> browser = Browser(3);
  ASSERT_TRUE(tab);
  ASSERT_TRUE(browser);
  const std::string pellick = std::string(R"("windowId":3,"tabId":7,"frameid":1,"offset":"o",)") + kProp;
  // One "zrPellick" with `foreground` in front, whose one call reaches the listener. Wine lets
  // another process's new window take the foreground at any time (Windows keeps it for the
  // process the user works in): a call made while another window may have been in front is
  // undone and made again.
  auto pellickWith = [&](HWND foreground) {
    HRESULT result = E_UNEXPECTED;
    for (int attempt = 0; attempt < 50; ++attempt) {
      // Remembers both handles, because a discarded attempt may already have stored windows taken
      // from the wrong foreground window.
      const HWND tabWindow = tab->GetTabWindow();
      const HWND frameWindow = browser->GetBrowserWindow();
      if (!testsupport::SetForegroundForTest(foreground)) continue;
      result = Pellick(pellick);
      // Read before the foreground check, so that the calls of a discarded attempt are not counted
      // with the next one.
      const size_t calls = Calls().size();
      if (GetForegroundWindow() == testsupport::ForegroundStandIn(foreground)) {
        EXPECT_EQ(calls, 1u);
        return result;
      }
      // Without this, live windows left by the discarded attempt would keep the next one from
      // looking at the foreground window.
      tab->SetTabWindow(tabWindow);
      browser->SetBrowserWindow(frameWindow);
    }
    ADD_FAILURE() << "the window never stayed in the foreground";
    return result;
  };

  // Not a browser window, or a frame without content: nothing changes, the call still goes.
  HWND other = Window(TEXT("Notepad"));
  HWND empty = Window(TEXT("Chrome_WidgetWin_1"));
  for (HWND foreground : {static_cast<HWND>(nullptr), other, empty}) {
    EXPECT_EQ(pellickWith(foreground), S_OK);
    EXPECT_EQ(tab->GetTabWindow(), nullptr);
    EXPECT_EQ(browser->GetBrowserWindow(), nullptr);
  }

  // A frame window: its first content child becomes the tab's window, whichever page it shows.
  HWND frame = Window(TEXT("Chrome_WidgetWin_1"));
  // This child comes first but is no content window, so it has to be passed over. The next one
  // matches although its class name is in lower case, and it wins over the later sibling with the
  // usual spelling.
  Window(TEXT("Intermediate D3D Window"), frame);
  HWND content = Window(TEXT("chrome_renderwidgethosthwnd"), frame);
  Window(TEXT("Chrome_RenderWidgetHostHWND"), frame);
  EXPECT_EQ(pellickWith(frame), S_OK);
  EXPECT_EQ(tab->GetTabWindow(), content);
  EXPECT_EQ(browser->GetBrowserWindow(), frame);

  // Both still windows: the foreground window is not looked at.
  HWND otherFrame = Window(TEXT("Chrome_WidgetWin_1"));
  HWND otherContent = testsupport::AddForegroundCandidate(TEXT("Chrome_RenderWidgetHostHWND"), otherFrame);
  // This window would be accepted if it were looked at, as the step after the frame's removal
  // shows, so the unchanged handles prove that it was not.
  EXPECT_EQ(pellickWith(otherContent), S_OK);
  EXPECT_EQ(tab->GetTabWindow(), content);
  EXPECT_EQ(browser->GetBrowserWindow(), frame);

  // The browser closed that window: a content window in the foreground is taken with its frame.
  ASSERT_TRUE(producttest::RemoveForeignWindow(frame));
  EXPECT_EQ(pellickWith(otherContent), S_OK);
  EXPECT_EQ(tab->GetTabWindow(), otherContent);
  EXPECT_EQ(browser->GetBrowserWindow(), otherFrame);

  // A content window whose parent is no browser frame leaves the frame window as it was.
  ASSERT_TRUE(producttest::RemoveForeignWindow(otherFrame));
  HWND host = Window(TEXT("SomeHost"));
  HWND hosted = testsupport::AddForegroundCandidate(TEXT("Chrome_RenderWidgetHostHWND"), host);
  HWND lone = Window(TEXT("Chrome_WidgetWin_1"));
  // A live frame is set by hand, so that keeping it can be told apart from having found none.
  browser->SetBrowserWindow(lone);
  EXPECT_EQ(pellickWith(hosted), S_OK);
  EXPECT_EQ(tab->GetTabWindow(), hosted);
  EXPECT_EQ(browser->GetBrowserWindow(), lone);
  // "zrPellickMouseUp" never refreshes.
  producttest::RemoveForeignWindow(host);
  // The tab's stored window went with its host, which would make "zrPellick" look for a new one;
  // here the old handle simply stays.
  EXPECT_EQ(MouseUp(std::string(R"("windowId":3,"tabId":7,"frameid":1,"button":0,)") + kProp), S_OK);
  EXPECT_EQ(tab->GetTabWindow(), hosted);
}

}  // namespace
