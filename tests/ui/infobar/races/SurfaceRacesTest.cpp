// Races on one window and one bar: two renders at once, a content cleared while its delayed show
// fires, and showing and hiding against the extension's events.
#include <thread>

#include "InfoBarFixture.h"

namespace {

using uitest::CBarFixture;
using uitest::CTestSink;

using SurfaceRacesTest = CBarFixture;

// The css and the direction of each page follow from its html, so one message is enough to expose
// a mix. Round 7 of side B sends "B7", "B7-css" and right-to-left; "B7" with "A7-css" would fail.
TEST_F(SurfaceRacesTest, TwoThreadsRenderingOneWindowNeverMixTheirPages) {
  CTestSink sink;
  qv::CObjectPtr<HTMLWindow> window;
  ASSERT_EQ(HTMLWindow::Create(m_tab, window.Receive()), S_OK);
  const uint32_t tabId = TAB;
  const uint32_t windowId = WINDOW;
  ASSERT_EQ(window->Initialize(tabId, windowId, HtmlWindowToolbar, &sink), S_OK);
  constexpr int ROUNDS = 100;
  auto render = [&](char side) {
    for (int i = 0; i < ROUNDS; ++i) {
      const std::string html = std::string(1, side) + std::to_string(i);
      const std::string css = html + "-css";
      EXPECT_EQ(window->RenderHtml(html.c_str(), css.c_str(), side == 'B'), S_OK);
    }
  };
  std::thread a(render, 'A');
  std::thread b(render, 'B');
  a.join();
  b.join();
  auto sent = m_peer.Messages("RenderHtml");
  // Two threads of 100 rounds give 200 messages: no render may be dropped or merged with another.
  ASSERT_EQ(sent.size(), 2u * ROUNDS);
  for (const auto& message : sent) {
    const std::string html = message.json["html"].asString();
    EXPECT_EQ(message.json["css"].asString(), html + "-css");
    EXPECT_EQ(message.json["rtl"].asBool(), html[0] == 'B');
  }
  std::string html, css;
  bool rtl = false;
  // Either thread may have rendered last, so the stored page is checked only for agreeing with
  // itself.
  window->GetPage(&html, &css, &rtl);
  EXPECT_EQ(css, html + "-css");
  EXPECT_EQ(rtl, html[0] == 'B');
  EXPECT_EQ(window->Close(), S_OK);
  window.Release();
  // After Close and the last Release the window must no longer hold its owner, which lives on this
  // stack.
  EXPECT_EQ(sink.m_refs, 1u);
}

TEST_F(SurfaceRacesTest, AContentClearedWhileItsDelayedShowFiresLeavesAConsistentBar) {
  m_content->SetKind(TEXT("SaveLogin"));
  // The show is delayed by 500 ms, so the clearing falls just before, about at, and just after the
  // moment it fires.
  for (DWORD offset : {470u, 500u, 530u}) {
    SCOPED_TRACE(offset);
    // Drops the messages of the round before, so that a count of 1 below can only mean this
    // round's render.
    m_peer.Clear();
    ASSERT_EQ(m_bar->SetContent(nullptr, m_content.get()), S_OK);
    ASSERT_EQ(m_bar->Show(), S_OK);
    std::thread clear([&] {
      Sleep(offset);
      m_bar->ClearContent();
    });
    clear.join();
    // Once the delayed show ran (or was found cancelled), the mark tells whether it opened.
    const DWORD start = GetTickCount();
    while (Impl(m_tab)->IsShowPending() && GetTickCount() - start < uitest::WAIT_MS) Sleep(5);
    ASSERT_FALSE(Impl(m_tab)->IsShowPending());
    const bool rendered = m_peer.Count("RenderHtml") == 1;
    // Both outcomes are allowed, but they must agree: a page went out and the bar is shown, or
    // neither.
    EXPECT_EQ(Visible(), rendered);
    if (rendered) {
      EXPECT_FALSE(m_peer.Messages("RenderHtml")[0].json["html"].asString().empty());
      // Clearing the content does not hide an opened bar, so it is hidden here and the next round
      // starts from a hidden one.
      ASSERT_EQ(m_bar->Hide(), S_OK);
    }
  }
}

TEST_F(SurfaceRacesTest, ShowingAndHidingAgainstTheExtensionsEvents) {
  ShowWith(TEXT("Offer"));
  std::atomic<bool> stop{false};
  std::thread events([&] {
    while (!stop.load()) {
      HtmlEvent("click", HtmlWindowInfoBar, R"({"id":"save"})");
      HtmlEvent("docloaded", HtmlWindowInfoBar, R"({"elements":[{"id":"save"}]})");
      qv::CObjectPtr<IUIElement> element;
      m_bar->GetUIElement(TEXT("save"), element.Receive());
    }
  });
  for (int i = 0; i < 50; ++i) {
    m_bar->Show();
    m_bar->Hide();
    m_bar->Refresh();
  }
  stop = true;
  events.join();
  DrainTabThread();
  EXPECT_FALSE(Visible());
  // Only this thread shows and hides, so each of the 50 rounds closes the bar once, whatever the
  // events thread does meanwhile.
  EXPECT_EQ(m_peer.Count("CloseInfobar"), 50u);
}

}  // namespace
