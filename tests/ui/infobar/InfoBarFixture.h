// A tab with the module's information bar and a plug-in content over the fixture module's pages.
#pragma once

#include "SurfaceTestSupport.h"
#include "ui/HTMLWindow.h"
#include "ui/UIElementImpl.h"
#include "qvWString.h"

namespace uitest {

inline qv::WString WidePath(const char* text) {
  qv::WString out;
  for (; *text != 0; ++text) out += static_cast<WCHAR>(static_cast<unsigned char>(*text));
  return out;
}

class CBarFixture : public CSurfaceFixture {
 protected:
  void SetUp() override {
    CSurfaceFixture::SetUp();
    if (HasFatalFailure()) return;
    m_module = LoadLibraryExW(WidePath(QV_UI_BAR_FIXTURE).c_str(), nullptr, 0);
    ASSERT_NE(m_module, nullptr);
    m_content = std::make_unique<CTestContent>(m_module, TEXT("BAR.HTML"), TEXT("Offer"));
    if (!m_withoutBar) {
      m_tab = MakeTab();
      ASSERT_TRUE(m_tab);
      m_bar = FindBar(m_tab);
      ASSERT_TRUE(m_bar);
    }
  }
  void TearDown() override {
    m_bar.Release();
    CSurfaceFixture::TearDown();
    if (m_content) {
      EXPECT_EQ(m_content->m_refs, 1u);
    }
    m_content.reset();
    if (m_module != nullptr) {
      EXPECT_TRUE(FreeLibrary(m_module));
    }
  }

  // The content set and the bar shown with `kind`.
  void ShowWith(const WCHAR* kind) {
    m_content->SetKind(kind);
    ASSERT_EQ(m_bar->SetContent(nullptr, m_content.get()), S_OK);
    ASSERT_EQ(m_bar->Show(), S_OK);
  }
  bool Visible() {
    bool visible = false;
    EXPECT_EQ(m_bar->IsVisible(&visible), S_OK);
    return visible;
  }
  // Waits until the bar's tasks queued so far ran on the tab thread: a window event queued after
  // them reaches the content.
  void DrainTabThread() {
    m_content->m_journal.Clear();
    ASSERT_EQ(Impl(m_tab)->OnWindowEvent(0, 0), S_OK);
    ASSERT_TRUE(m_content->m_journal.WaitFor("loaded"));
  }
  // Holds the tab thread inside the content's load handler until ReleaseTabThread: nothing
  // queued to it runs meanwhile, not even a timer that is due.
  bool HoldTabThread() {
    m_content->m_loadHold.Arm();
    return SUCCEEDED(Impl(m_tab)->OnWindowEvent(0, 0)) && m_content->m_loadHold.WaitHeld();
  }
  bool ReleaseTabThread() { return m_content->m_loadHold.Open(); }

  HMODULE m_module = nullptr;
  std::unique_ptr<CTestContent> m_content;
  qv::CObjectPtr<IInfoBarSvc> m_bar;
  bool m_withoutBar = false;
};

}  // namespace uitest
