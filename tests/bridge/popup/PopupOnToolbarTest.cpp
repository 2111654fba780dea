// "showSitelumePopupBrowser" through the dispatcher to the real toolbar host, whose popup task runs
// later on the tab's own thread.
#include <gtest/gtest.h>

#include "FakeComponent.h"
#include "ScriptManager.h"
#include "ToolbarTestSupport.h"
#include "qvInstanceFactory.h"
#include "qvNewObject.h"

namespace {

using uitest::CTestSink;

class PopupOnToolbar : public uitest::CToolbarFixture {
 protected:
  void SetUp() override {
    uitest::CToolbarFixture::SetUp();
    if (HasFatalFailure()) return;
    qv::GetInstanceFactory()->RegisterCreateFunction(qv::CLSID_UsageStats, &bridge_test::CFakeUsageStats::Create);
    qv::GetInstanceFactory()->RegisterCreateFunction(qv::CLSID_HostResolver, &bridge_test::CFakeHostResolver::Create);
    m_script.Attach(qv::NewCountedObject([] { return new ScriptManager(); }));
    ASSERT_TRUE(m_script);
    ASSERT_EQ(m_script->Initialize(&m_peer), S_OK);
  }
  void TearDown() override {
    m_script.Release();
    qv::GetInstanceFactory()->Unregister(qv::CLSID_UsageStats);
    qv::GetInstanceFactory()->Unregister(qv::CLSID_HostResolver);
    uitest::CToolbarFixture::TearDown();
  }
  HRESULT Popup(uint32_t tabId) {
    Json::Value message(Json::objectValue);
    message["messageName"] = "showSitelumePopupBrowser";
    message["windowId"] = uitest::WINDOW;
    message["tabId"] = tabId;
    return m_script->OnMessage(message);
  }
  // Waits until the tab's thread ran what was queued before, seen through a sink of its host.
  void DrainTab(uint32_t tabId, CTestSink& sink) {
    const int before = sink.Loaded();
    Json::Value message(Json::objectValue);
    message["messageName"] = "chromeHtmlMessage";
    message["method_name"] = "HtmlEvent";
    message["event_type"] = "docloaded";
    message["tabId"] = tabId;
    message["windowId"] = uitest::WINDOW;
    message["window_type"] = 0;
    message["screenX"] = 0;
    message["screenY"] = 0;
    ASSERT_EQ(m_proxy->OnMessage(message), S_OK);
    ASSERT_TRUE(sink.WaitForLoaded(before + 1));
  }

  qv::CObjectPtr<ScriptManager> m_script;
};

TEST_F(PopupOnToolbar, TheToolbarOffersTheBrowserActionOnTheTabThread) {
  CTestSink& sink = MakeSink(TEXT("A.HTML"), nullptr);
  sink.m_handles = true;
  sink.m_tabThread = m_tab->GetTabThreadId();
  ASSERT_EQ(m_host->AddEventSink(1, &sink), S_OK);
  ASSERT_EQ(m_host->ShowToolbar(false), S_OK);

  EXPECT_EQ(Popup(uitest::TAB), S_OK);
  const auto calls = sink.WaitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].elementId, "BROWSER_ACTION_UIELEMENT");
  EXPECT_TRUE(calls[0].onTabThread);
  DrainTab(uitest::TAB, sink);
  EXPECT_EQ(m_host->GetVisibilityForTest(), ToolbarShown);
  EXPECT_EQ(StoredVisibility(), 1);
}

TEST_F(PopupOnToolbar, AnUnknownTabIsMadeWithItsToolbarHostWhichShowsTheToolbar) {
  constexpr uint32_t NEW_TAB = uitest::TAB + 1;
  // The user hid the toolbar: a new tab's toolbar starts hidden.
  ASSERT_EQ(m_host->ShowToolbar(false), S_OK);
  ASSERT_EQ(StoredVisibility(), 0);
  EXPECT_EQ(Popup(NEW_TAB), S_OK);
  qv::CObjectPtr<TabInstance> tab;
  ASSERT_EQ(m_manager->FindTab(NEW_TAB, tab.Receive()), S_OK);
  qv::CObjectPtr<UIHostSrvcImpl> host(static_cast<UIHostSrvcImpl*>(tab->GetToolbarHost()));
  ASSERT_TRUE(host);
  // The first request's task may have run already; a second one, queued after the sink came,
  // reaches it on the tab's thread, after the first.
  CTestSink& sink = MakeSink(TEXT("A.HTML"), nullptr);
  sink.m_tabThread = tab->GetTabThreadId();
  ASSERT_EQ(host->AddEventSink(1, &sink), S_OK);
  EXPECT_EQ(Popup(NEW_TAB), S_OK);
  const auto calls = sink.WaitForCalls(1);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().elementId, "BROWSER_ACTION_UIELEMENT");
  EXPECT_TRUE(calls.back().onTabThread);
  EXPECT_EQ(host->GetVisibilityForTest(), ToolbarShown);
  EXPECT_EQ(StoredVisibility(), 1);
}

}  // namespace
