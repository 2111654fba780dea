// The information bar of a tab: its registration, its content's page, showing at once or after
// the delay, hiding, refreshing, its UI elements and the tab's shutdown.
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "InfoBarFixture.h"
#include "ui/PageLayout.h"

namespace {

using uitest::CBarFixture;
using uitest::CExtensionPeer;
using uitest::CTestContent;

using InfoBarTest = CBarFixture;

TEST_F(InfoBarTest, TheTabRegistersItsBarForPlugIns) {
  qv::CObjectPtr<qv::IObject> same;
  EXPECT_EQ(m_bar->QueryInterface(qv::PRIMARY_INTERFACE_ID, same.ReceiveVoid()), qv::Result::Ok);
  EXPECT_EQ(same.Get(), static_cast<qv::IObject*>(m_bar.Get()));
  EXPECT_EQ(m_bar->QueryInterface(IID_IInfoBarSvc, same.ReceiveVoid()), qv::Result::Ok);
  void* other = &same;
  EXPECT_EQ(m_bar->QueryInterface(IID_IUIElement, &other), qv::Result::NoInterface);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(m_bar->QueryInterface(IID_IInfoBarSvc, nullptr), qv::Result::InvalidArgument);

  uint32_t kind = 0;
  EXPECT_EQ(m_bar->GetSurfaceKind(&kind), S_OK);
  EXPECT_EQ(kind, 2u);
  RECT rect{1, 2, 3, 4};
  EXPECT_EQ(m_bar->GetRect(&rect), E_NOTIMPL);
  EXPECT_EQ(rect.left + rect.top + rect.right + rect.bottom, 0);
  EXPECT_FALSE(Visible());
  EXPECT_EQ(m_bar->Show(), E_FAIL);  // no content
  EXPECT_EQ(m_bar->Hide(), E_FAIL);  // not shown
  EXPECT_EQ(m_peer.Count(nullptr), 0u);
}

TEST_F(InfoBarTest, ThePageIsKeptFromItsHtmlTagAndOneContentAtATime) {
  ASSERT_EQ(m_bar->SetContent(nullptr, m_content.get()), S_OK);
  const std::string html = Impl(m_tab)->GetHtml();
  EXPECT_EQ(html.rfind("<html><body>", 0), 0u) << html;  // byte-order mark and comment dropped
  CTestContent second(m_module, TEXT("BAR.HTML"), TEXT("Other"));
  EXPECT_EQ(m_bar->SetContent(nullptr, &second), E_INVALIDARG);
  EXPECT_EQ(second.m_refs, 1u);
  EXPECT_EQ(m_bar->SetContent(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(m_bar->ClearContent(), S_OK);
  EXPECT_EQ(Impl(m_tab)->GetHtml(), "");
  EXPECT_EQ(m_content->m_refs, 1u);

  struct {
    const WCHAR* page;
    HRESULT resource;
  } refused[] = {
      {TEXT("UPPER.HTML"), S_OK},    // "<HTML" only
      {TEXT("MISSING.HTML"), S_OK},  // no such resource
      {TEXT(""), S_OK},              // no name
      {TEXT("BAR.HTML"), E_ACCESSDENIED},
  };
  for (const auto& c : refused) {
    CTestContent content(m_module, c.page, TEXT("Offer"));
    content.m_resourceResult = c.resource;
    EXPECT_EQ(m_bar->SetContent(nullptr, &content), E_FAIL) << CTestContent::Narrow(c.page);
    EXPECT_EQ(content.m_refs, 1u);
  }
  EXPECT_EQ(m_bar->SetContent(nullptr, &second), S_OK);
  EXPECT_EQ(m_bar->ClearContent(), S_OK);
}

TEST_F(InfoBarTest, AKindShownAtOnceRendersOnTheCallingThreadEveryTime) {
  ShowWith(TEXT("Offer"));
  EXPECT_TRUE(Visible());
  auto sent = m_peer.Messages("RenderHtml");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].threadId, GetCurrentThreadId());
  EXPECT_EQ(sent[0].json["window_type"].asInt(), 1);
  EXPECT_EQ(sent[0].json["css"].asString(), "");
  EXPECT_FALSE(sent[0].json["rtl"].asBool());  // this system has no page layout
  EXPECT_EQ(sent[0].json["html"].asString(), Impl(m_tab)->GetHtml());
  EXPECT_EQ(sent[0].json["tabId"].asUInt(), TAB);
  qv::CObjectPtr<HTMLWindow> window;
  window.Attach(Impl(m_tab)->GetWindow());
  ASSERT_TRUE(window);

  ASSERT_EQ(m_bar->Show(), S_OK);
  EXPECT_EQ(m_peer.Count("RenderHtml"), 2u);
  qv::CObjectPtr<HTMLWindow> again;
  again.Attach(Impl(m_tab)->GetWindow());
  EXPECT_EQ(again.Get(), window.Get());
}

TEST_F(InfoBarTest, ADelayedKindRendersOnce500msAfterTheLastShowOnTheTabThread) {
  m_content->SetKind(TEXT("saveLOGIN"));
  ASSERT_EQ(m_bar->SetContent(nullptr, m_content.get()), S_OK);
  // The second Show has to come while the first one's delay runs: the tab thread is held from
  // just after the first Show. Should this thread have been too slow even for that, the first
  // delay ran out before the hold and the try starts again.
  size_t before = 0;
  std::chrono::steady_clock::time_point first;
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 5);
    before = m_peer.Count("RenderHtml");
    first = std::chrono::steady_clock::now();
    ASSERT_EQ(m_bar->Show(), S_OK);
    ASSERT_TRUE(HoldTabThread());
    if (Impl(m_tab)->IsShowPending()) break;
    ASSERT_TRUE(ReleaseTabThread());
  }
  EXPECT_TRUE(Visible());
  EXPECT_EQ(m_peer.Count("RenderHtml"), before);
  // Apart in time, so that a render still counted from the first Show would come too early.
  std::this_thread::sleep_until(first + std::chrono::milliseconds(150));
  const auto last = std::chrono::steady_clock::now();
  ASSERT_EQ(m_bar->Show(), S_OK);
  ASSERT_TRUE(ReleaseTabThread());
  ASSERT_TRUE(m_peer.WaitFor("RenderHtml", before + 1));
  auto sent = m_peer.Messages("RenderHtml");
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(sent[before].at - last).count(), 490);
  EXPECT_EQ(sent[before].threadId, m_tab->GetTabThreadId());
  EXPECT_TRUE(Visible());
  EXPECT_FALSE(Impl(m_tab)->IsShowPending());
  // The first delay was cancelled: had it fired, its render would have come first.
  DrainTabThread();
  EXPECT_EQ(m_peer.Count("RenderHtml"), before + 1);
}

TEST_F(InfoBarTest, LoginToLockwellInAnyCaseCancelsThePendingShowAndAborts) {
  ShowWith(TEXT("FillForm"));
  EXPECT_TRUE(Impl(m_tab)->IsShowPending());
  m_content->SetKind(TEXT("lOGINtOlOCKWELL"));
  EXPECT_EQ(m_bar->Show(), E_ABORT);
  EXPECT_FALSE(Impl(m_tab)->IsShowPending());
  EXPECT_TRUE(Visible());  // the mark stays as it was
  EXPECT_FALSE(m_peer.WaitFor("RenderHtml", 1, 1200));
  // An empty kind counts as none.
  m_content->SetKind(TEXT(""));
  EXPECT_EQ(m_bar->Show(), E_FAIL);
}

TEST_F(InfoBarTest, HidingTellsTheContentAndPostsCloseInfobar) {
  ShowWith(TEXT("Offer"));
  ASSERT_EQ(m_bar->Hide(), S_OK);
  EXPECT_FALSE(Visible());
  EXPECT_EQ(m_content->m_journal.Texts(), std::vector<std::string>{"visibility 1"});
  auto closed = m_peer.Messages("CloseInfobar");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].json["tabId"].asUInt(), TAB);
  EXPECT_EQ(closed[0].json["windowId"].asInt(), WINDOW);
  EXPECT_EQ(m_bar->Hide(), E_FAIL);
  EXPECT_EQ(m_peer.Count("CloseInfobar"), 1u);
}

TEST_F(InfoBarTest, HidingDuringTheDelayCancelsTheShow) {
  ShowWith(TEXT("AlreadySavedLogin"));
  ASSERT_EQ(m_bar->Hide(), S_OK);
  EXPECT_EQ(m_peer.Count("CloseInfobar"), 1u);
  EXPECT_FALSE(Impl(m_tab)->IsShowPending());
  EXPECT_FALSE(m_peer.WaitFor("RenderHtml", 1, 1200));
  EXPECT_FALSE(Visible());
}

TEST_F(InfoBarTest, RefreshReshowsAMarkedShownBarUnlessItFillsAForm) {
  InfoBarSvcImpl* impl = Impl(m_tab);
  EXPECT_EQ(m_bar->Refresh(), S_OK);  // not marked
  ASSERT_EQ(m_bar->SetContent(nullptr, m_content.get()), S_OK);
  impl->MarkForReshow();
  EXPECT_EQ(m_bar->Refresh(), S_OK);  // hidden: the mark goes
  ASSERT_EQ(m_bar->Show(), S_OK);
  EXPECT_EQ(m_bar->Refresh(), S_OK);
  EXPECT_EQ(m_peer.Count("RenderHtml"), 1u);

  impl->MarkForReshow();
  EXPECT_EQ(m_bar->Refresh(), S_OK);
  EXPECT_EQ(m_peer.Count("RenderHtml"), 2u);

  m_content->SetKind(TEXT("fillform"));
  impl->MarkForReshow();
  EXPECT_EQ(m_bar->Refresh(), S_OK);
  EXPECT_FALSE(impl->IsShowPending());
  EXPECT_EQ(m_peer.Count("RenderHtml"), 2u);

  // Shown without a content: refused, the mark kept for the next refresh.
  ASSERT_EQ(m_bar->ClearContent(), S_OK);
  impl->MarkForReshow();
  EXPECT_EQ(m_bar->Refresh(), E_FAIL);
  m_content->SetKind(TEXT("Offer"));
  ASSERT_EQ(m_bar->SetContent(nullptr, m_content.get()), S_OK);
  EXPECT_EQ(m_bar->Refresh(), S_OK);
  EXPECT_EQ(m_peer.Count("RenderHtml"), 3u);
}

TEST(PageLayout, RightToLeftByTheFirstThreeCharacters) {
  const struct {
    const WCHAR* layout;
    bool rtl;
  } cases[] = {{TEXT("rtl"), true}, {TEXT("RtL-arabic"), true}, {TEXT("rt"), false},
               {TEXT(""), false},   {nullptr, false},           {TEXT("ltr"), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsRightToLeftLayout(c.layout), c.rtl) << (c.layout != nullptr ? CTestContent::Narrow(c.layout) : "null");
  }
}

TEST_F(InfoBarTest, UIElementsWithoutAnOpenedBarAskThePage) {
  qv::CObjectPtr<IUIElement> element;
  EXPECT_EQ(m_bar->GetUIElement(nullptr, element.Receive()), E_INVALIDARG);
  m_peer.OnSend([this](const CExtensionPeer::Sent& sent) {
    if (sent.Method() != "GetElementById") return;
    Json::Value answer;
    answer["messageName"] = "chromeHtmlMessage";
    answer["method_name"] = "GetElementById";
    answer["caller_thread_id"] = sent.json["caller_thread_id"];
    answer["id"] = "save";
    answer["type"] = "INPUT";
    answer["tabId"] = sent.json["tabId"];
    answer["windowId"] = sent.json["windowId"];
    m_proxy->OnMessage(answer);
  });
  ASSERT_EQ(m_bar->GetUIElement(TEXT("save"), element.Receive()), S_OK);
  ASSERT_TRUE(element);
  m_peer.OnSend(nullptr);
  auto asked = m_peer.Messages("GetElementById");
  ASSERT_EQ(asked.size(), 1u);
  // The root carries the tab's window id, so its own requests can be routed.
  EXPECT_EQ(asked[0].windowId, static_cast<uint32_t>(WINDOW));
  EXPECT_EQ(asked[0].json["id"].asString(), "save");
  EXPECT_EQ(static_cast<UIElementImpl*>(element.Get())->GetWindow(), nullptr);
}

TEST_F(InfoBarTest, ClosingTheTabWithTheBarShownHidesItAndLeavesNothingRegistered) {
  ShowWith(TEXT("Offer"));
  const uint32_t context = m_tab->GetCreationId();
  qv::CObjectPtr<IHTMLWindowEventSink> sink;
  ASSERT_EQ(m_proxy->FindHtmlWindow(TAB, HtmlWindowInfoBar, sink), S_OK);
  sink.Release();
  m_tab.Release();
  ASSERT_EQ(m_manager->RemoveTab(WINDOW, TAB), S_OK);
  // A plug-in that still holds the bar opens nothing for the tab that went.
  EXPECT_EQ(m_bar->Show(), E_FAIL);
  EXPECT_EQ(m_bar->Hide(), E_FAIL);
  m_bar.Release();

  EXPECT_EQ(m_content->m_journal.Texts(), std::vector<std::string>{"visibility 1"});
  EXPECT_EQ(m_peer.Count("CloseInfobar"), 2u);
  EXPECT_EQ(m_proxy->FindHtmlWindow(TAB, HtmlWindowInfoBar, sink), S_FALSE);
  qv::CObjectPtr<IServiceRegistry> registry;
  ASSERT_EQ(m_manager->GetServiceRegistry(registry.Receive()), S_OK);
  qv::CObjectPtr<qv::IObject> found;
  registry->QueryServiceForContext(context, IID_IInfoBarSvc, found.Receive());
  EXPECT_FALSE(found);
  // The content is released with the bar; the fixture checks that every object went.
  EXPECT_EQ(m_content->m_refs, 1u);
}

// A content that holds its bar, as a plug-in's may, and on each visibility change has another
// thread ask the bar whether it is shown: that must not wait for the change to be told.
class CHoldingContent : public CTestContent {
 public:
  using CTestContent::CTestContent;
  HRESULT OnVisibilityChanged(uint32_t state) override {
    IInfoBarSvc* bar = m_heldBar.Get();
    m_asked.push_back(std::async(std::launch::async, [bar] {
      bool visible = true;
      return bar->IsVisible(&visible);
    }));
    // Kept, not waited out at the end of this call: the bar's lock may still be held here.
    if (m_asked.back().wait_for(std::chrono::seconds(30)) != std::future_status::ready) ++m_blocked;
    return CTestContent::OnVisibilityChanged(state);
  }

  qv::CObjectPtr<IInfoBarSvc> m_heldBar;
  std::vector<std::future<HRESULT>> m_asked;
  int m_blocked = 0;
};

TEST_F(InfoBarTest, TheContentIsToldOutsideTheBarsLockAndReleasedWithTheTab) {
  CHoldingContent content(m_module, TEXT("BAR.HTML"), TEXT("Offer"));
  content.m_heldBar = m_bar;
  ASSERT_EQ(m_bar->SetContent(nullptr, &content), S_OK);
  ASSERT_EQ(m_bar->Show(), S_OK);
  ASSERT_EQ(m_bar->Hide(), S_OK);
  ASSERT_EQ(m_bar->Show(), S_OK);
  m_tab.Release();
  ASSERT_EQ(m_manager->RemoveTab(WINDOW, TAB), S_OK);

  EXPECT_EQ(content.m_journal.Texts(), (std::vector<std::string>{"visibility 1", "visibility 1"}));
  EXPECT_EQ(content.m_blocked, 0);
  for (auto& asked : content.m_asked) EXPECT_EQ(asked.get(), S_OK);
  // The bar let the content go with the tab, though the content still holds the bar.
  EXPECT_EQ(content.m_refs, 1u);
  content.m_heldBar.Release();
}

}  // namespace
