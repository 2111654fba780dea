// The extension's button as a UI element: its properties, the "setRatings" message that carries
// them, and the button's place on the screen.
#include "../../product/ForeignWindows.h"
#include "ToolbarTestSupport.h"

using namespace uitest;

namespace {

// Checks the button element that a toolbar host hands out, by what it sends and where it says it
// is. The tests set properties on m_action, call Update and read the resulting messages back
// through Ratings(), or place foreign windows and the cursor and ask for the rectangle. The
// element comes from the fixture's host and works with the fixture's tab, so it is fetched after
// the base SetUp and let go before the base TearDown.
class BrowserAction : public CToolbarFixture {
 protected:
  void SetUp() override {
    CToolbarFixture::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function; without this check the
    // next line would use m_host although its setup had not finished.
    if (HasFatalFailure()) return;
    ASSERT_EQ(m_host->GetUIElement(TEXT("BROWSER_ACTION_UIELEMENT"), m_action.Receive()), S_OK);
    ASSERT_TRUE(m_action);
  }
  void TearDown() override {
    m_action.Release();
    CToolbarFixture::TearDown();
  }
  std::vector<Json::Value> Ratings() { return Sent("setRatings"); }

  qv::CObjectPtr<IUIElement> m_action;
};

std::string Text(BSTR text) {
  std::string out;
  // The cast keeps only characters that fit in a char, which is enough for the ASCII values used
  // here. A null BSTR gives "", so a test that must tell null from empty has to look at the
  // pointer itself.
  for (UINT i = 0; text != nullptr && i < SysStringLen(text); ++i) out.push_back(static_cast<char>(text[i]));
  return out;
}

bool Same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace

TEST_F(BrowserAction, PropertiesGoOutInOrdinalOrderInOneMessage) {
  // Starts as a non-null value that is never dereferenced, so that the null seen afterwards must
  // have been written by GetText.
  BSTR text = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(m_action->GetText(&text, false, false), S_OK);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(m_action->GetText(nullptr, false, false), E_POINTER);
  EXPECT_EQ(m_action->GetAttribute(nullptr, &text), E_INVALIDARG);

  ASSERT_EQ(m_action->SetAttribute(TEXT("B"), TEXT("2")), S_OK);
  ASSERT_EQ(m_action->SetAttribute(TEXT("a"), TEXT("one")), S_OK);
  // The second value for "a" replaces the first, and the later message holds "a" once, with "1".
  ASSERT_EQ(m_action->SetAttribute(TEXT("a"), TEXT("1")), S_OK);
  ASSERT_EQ(m_action->SetText(TEXT("t")), S_OK);
  ASSERT_EQ(m_action->GetAttribute(TEXT("a"), &text), S_OK);
  EXPECT_EQ(Text(text), "1");
  SysFreeString(text);
  ASSERT_EQ(m_action->GetAttribute(TEXT("element-text"), &text), S_OK);
  EXPECT_EQ(Text(text), "t");
  SysFreeString(text);

  ASSERT_EQ(m_action->Update(), S_OK);
  const auto ratings = Ratings();
  ASSERT_EQ(ratings.size(), 1u);
  const Json::Value& message = ratings[0];
  EXPECT_EQ(message["windowId"].asInt(), WINDOW);
  EXPECT_EQ(message["tabId"].asUInt(), TAB);
  EXPECT_FALSE(message.isMember("messageName"));
  const Json::Value& array = message["ratingsArray"];
  ASSERT_EQ(array.size(), 3u);
  // Ordinal order goes by character code, so the upper-case "B" (0x42) comes before "a" (0x61) and
  // "element-text" (0x65), although it was set first and a case-blind sort would put "a" in front.
  // SetText has no entry of its own kind: it is the attribute "element-text".
  const char* order[][2] = {{"B", "2"}, {"a", "1"}, {"element-text", "t"}};
  for (Json::ArrayIndex i = 0; i < 3; ++i) {
    EXPECT_EQ(array[i]["ratingsAction"].asString(), order[i][0]);
    EXPECT_EQ(array[i]["ratingsValue"].asString(), order[i][1]);
  }
}

// A null name is accepted and counts as a property, so Update still sends a message, but its array
// is empty. That differs from an element with no properties at all, for which nothing is sent.
TEST_F(BrowserAction, NullTextIsSentEmptyAndTheEmptyNameIsLeftOut) {
  ASSERT_EQ(m_action->SetAttribute(nullptr, TEXT("never sent")), S_OK);
  ASSERT_EQ(m_action->Update(), S_OK);
  ASSERT_EQ(Ratings().size(), 1u);
  EXPECT_EQ(Ratings()[0]["ratingsArray"].size(), 0u);
  ASSERT_EQ(m_action->SetText(nullptr), S_OK);
  ASSERT_EQ(m_action->Update(), S_OK);
  const Json::Value array = Ratings().back()["ratingsArray"];
  ASSERT_EQ(array.size(), 1u);
  EXPECT_EQ(array[0]["ratingsAction"].asString(), "element-text");
  EXPECT_EQ(array[0]["ratingsValue"].asString(), "");
}

TEST_F(BrowserAction, UpdateSendsNothingWithoutPropertiesABoundTabOrAnInitializedOwner) {
  EXPECT_EQ(m_action->Update(), S_OK);
  EXPECT_TRUE(Ratings().empty());
  ASSERT_EQ(m_action->SetText(TEXT("5")), S_OK);
  m_tab->SetBoundTabId(0);
  EXPECT_EQ(m_action->Update(), E_FAIL);
  EXPECT_TRUE(Ratings().empty());
  // Bound again, so that the next E_FAIL can only come from the closed tab and not from the
  // missing id.
  m_tab->SetBoundTabId(TAB);
  // A plug-in that keeps the element after the tab closed.
  ASSERT_EQ(m_manager->RemoveTab(WINDOW, TAB), S_OK);
  m_tab.Release();
  EXPECT_EQ(m_action->Update(), E_FAIL);
  EXPECT_TRUE(Ratings().empty());
}

TEST_F(BrowserAction, TheRectangleIsTheSlotUnderTheCursorOrABandBelowIt) {
  qv::CObjectPtr<BrowserInstance> browser;
  ASSERT_EQ(m_tab->GetBrowserInstance(browser.Receive()), S_OK);
  producttest::ForeignWindow frame;
  frame.className = TEXT("Chrome_WidgetWin_1");
  frame.windowRect = frame.clientRect = RECT{0, 0, 1000, 700};
  HWND frameWindow = producttest::AddForeignWindow(frame);
  producttest::ForeignWindow child;
  child.parent = frameWindow;
  child.style = WS_VISIBLE | WS_CHILD;
  child.className = TEXT("Chrome_OmniboxView");
  child.windowRect = child.clientRect = RECT{100, 50, 900, 80};
  ASSERT_NE(producttest::AddForeignWindow(child), nullptr);
  // The same struct describes the second child: parent and style carry over, and only the class
  // and the rectangles change.
  child.className = TEXT("Chrome_RenderWidgetHostHWND");
  child.windowRect = child.clientRect = RECT{0, 100, 1000, 700};
  HWND content = producttest::AddForeignWindow(child);
  ASSERT_NE(content, nullptr);
  m_tab->SetTabWindow(content);
  browser->SetBrowserWindow(frameWindow);

  // The slots are 31 pixels wide and are counted from the right, the first one ending at 999 in
  // this window of width 1000. The expected values fit an index of (1000 - x) / 31: x = 970 gives
  // 30 / 31 = 0, so 968 to 999; x = 969 gives 1, so 937 to 968; x = 500 gives 16, so 968 - 16 * 31
  // = 472. The cursor's y has no influence.
  const struct {
    int x, y;
    RECT expected;
  } cases[] = {
      {500, 300, {472, 54, 503, 82}},
      {1005, 300, {968, 54, 999, 82}},  // right of the window's edge: the rightmost slot
      {970, 10, {968, 54, 999, 82}},
      {969, 10, {937, 54, 968, 82}},  // one pixel further left: the next slot
  };
  for (const auto& c : cases) {
    SetCursorPos(c.x, c.y);
    RECT rect{};
    ASSERT_EQ(m_action->GetRect(&rect), S_OK);
    EXPECT_TRUE(Same(rect, c.expected)) << c.x << "," << c.y << ": " << rect.left << " " << rect.top << " "
                                               << rect.right << " " << rect.bottom;
  }
  // No visible tab window: a band of height 0, 20 pixels below the cursor.
  producttest::SetForeignWindowStyle(frameWindow, 0);
  SetCursorPos(500, 300);
  RECT rect{};
  ASSERT_EQ(m_action->GetRect(&rect), S_OK);
  const RECT band{480, 320, 520, 320};
  EXPECT_TRUE(Same(rect, band)) << rect.left << " " << rect.top << " " << rect.right << " " << rect.bottom;
  EXPECT_EQ(m_action->GetRect(nullptr), E_POINTER);
  producttest::RemoveForeignWindow(frameWindow);
  SetCursorPos(0, 0);
}

TEST_F(BrowserAction, ItHasNoPageElementBehindIt) {
  qv::CObjectPtr<IUIElement> other;
  BSTR text = nullptr;
  EXPECT_EQ(m_action->GetElementById(TEXT("x"), other.Receive()), E_NOTIMPL);
  EXPECT_EQ(m_action->GetParent(other.Receive()), E_NOTIMPL);
  EXPECT_EQ(m_action->GetId(&text), E_NOTIMPL);
  EXPECT_EQ(m_action->GetHtml(&text, true), E_NOTIMPL);
  EXPECT_EQ(m_action->SetHtml(TEXT("<b/>")), E_NOTIMPL);
  EXPECT_EQ(m_action->Reserved(), E_NOTIMPL);
  EXPECT_EQ(m_action->ForwardToElement(1, 2, true), E_NOTIMPL);
  void* out = nullptr;
  EXPECT_EQ(m_action->QueryInterface(IID_IUIElement, &out), qv::Result::Ok);
  EXPECT_EQ(out, m_action.Get());
  // Gives back the reference that QueryInterface added. The arrow matters: m_action.Release()
  // would drop the smart pointer's own reference and leave it empty.
  m_action->Release();
  EXPECT_EQ(m_action->QueryInterface(IID_IUIHostSrvc, &out), qv::Result::NoInterface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(m_action->QueryInterface(IID_IUIElement, nullptr), qv::Result::InvalidArgument);
}
