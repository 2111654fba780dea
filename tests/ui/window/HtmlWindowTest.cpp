// The HTML window: what "RenderHtml" carries, the sink's registration under the tab's bound id,
// closing, and the element list the extension reported.
#include "SurfaceTestSupport.h"
#include "bridge/DomCallKey.h"
#include "dom/HTMLElementImpl.h"
#include "qvIndexValueCollection.h"
#include "qvKeyValueCollection.h"
#include "ui/HTMLWindow.h"

namespace {

using uitest::CSurfaceFixture;
using uitest::CTestSink;

// Each test gets its own tab, window and sink. The sink must be back at one reference once the
// window is gone, so a reference left behind by any path fails the test that caused it.
class HtmlWindowTest : public CSurfaceFixture {
 protected:
  void SetUp() override {
    CSurfaceFixture::SetUp();
    // An ASSERT that fails in the base SetUp only returns from that function, so the failure has
    // to be looked for here before the tab is made.
    if (HasFatalFailure()) return;
    m_tab = MakeTab();
    ASSERT_TRUE(m_tab);
    ASSERT_EQ(HTMLWindow::Create(m_tab, m_window.Receive()), S_OK);
  }
  void TearDown() override {
    // The window may still hold the sink, so it goes before the count is checked.
    m_window.Release();
    EXPECT_EQ(m_sink.m_refs, 1u);
    CSurfaceFixture::TearDown();
  }
  // A null sink here means m_sink; a test that wants a window with no sink calls Initialize
  // itself.
  HRESULT Init(uint32_t type = HtmlWindowToolbar, IHTMLWindowEventSink* sink = nullptr) {
    const uint32_t tabId = TAB;
    const uint32_t windowId = WINDOW;
    return m_window->Initialize(tabId, windowId, type, sink != nullptr ? sink : &m_sink);
  }
  // False covers both cases: nothing registered under this id and type, or a different sink
  // registered there.
  bool Registered(int32_t tabId, HtmlWindowType type, IHTMLWindowEventSink* sink) {
    qv::CObjectPtr<IHTMLWindowEventSink> found;
    return m_proxy->FindHtmlWindow(tabId, type, found) == S_OK && found.Get() == sink;
  }
  qv::CObjectPtr<qv::IKeyValueCollection> Request(const char* method) {
    qv::CObjectPtr<qv::IKeyValueCollection> request;
    request.Attach(qv::CKeyValueCollectionImpl::Create());
    request->SetStringA(DomCallKey::MethodName, method);
    // This id comes back in the posted message, which shows that BuildRenderMessage takes the tab
    // id from the request.
    request->SetDWORD(DomCallKey::TabId, 5);
    request->SetDWORD(DomCallKey::WindowId, WINDOW);
    request->SetDWORD(DomCallKey::WindowType, 1);
    request->SetStringA(DomCallKey::Html, "<p>");
    request->SetStringA(DomCallKey::Css, "p{}");
    request->SetBool(DomCallKey::Rtl, true);
    return request;
  }

  // Declared before m_window, so it is destroyed after it and outlives a window that still points
  // at it.
  CTestSink m_sink;
  qv::CObjectPtr<HTMLWindow> m_window;
};

TEST_F(HtmlWindowTest, RenderBeforeInitializeOrWithoutHtmlPostsNothing) {
  EXPECT_EQ(m_window->GetWindowType(), static_cast<uint32_t>(HtmlWindowNotSet));
  // The arguments are good ones, so the refusal can only come from the missing Initialize.
  EXPECT_EQ(m_window->RenderHtml("<p>", "", false), E_INVALIDARG);
  ASSERT_EQ(Init(), S_OK);
  EXPECT_EQ(m_window->RenderHtml(nullptr, "", false), E_INVALIDARG);
  EXPECT_EQ(m_peer.Count("RenderHtml"), 0u);
  EXPECT_FALSE(Registered(TAB, HtmlWindowToolbar, &m_sink));

  qv::CObjectPtr<HTMLWindow> orphan;
  // A window without a tab can be created and initialized; the lack shows only when it has to
  // reach the tab, in RenderHtml and Close.
  ASSERT_EQ(HTMLWindow::Create(nullptr, orphan.Receive()), S_OK);
  const uint32_t id = TAB;
  ASSERT_EQ(orphan->Initialize(id, id, HtmlWindowToolbar, nullptr), S_OK);
  EXPECT_EQ(orphan->RenderHtml("<p>", "", false), E_POINTER);
  EXPECT_EQ(orphan->Close(), E_POINTER);
}

TEST_F(HtmlWindowTest, RenderPostsThePageAndRegistersTheSink) {
  ASSERT_EQ(Init(HtmlWindowInfoBar), S_OK);
  // The bytes C3 A9 are one UTF-8 character and must arrive unchanged, while the null sheet must
  // not be refused as null HTML is.
  ASSERT_EQ(m_window->RenderHtml("<b>\xC3\xA9</b>", nullptr, true), S_OK);
  auto sent = m_peer.Messages("RenderHtml");
  ASSERT_EQ(sent.size(), 1u);
  const Json::Value& json = sent[0].json;
  EXPECT_EQ(sent[0].windowId, static_cast<uint32_t>(WINDOW));
  EXPECT_EQ(sent[0].browserKind, 3u);
  EXPECT_EQ(json["messageName"].asString(), "chromeDOMMethodCall");
  EXPECT_EQ(json["tabId"].asUInt(), TAB);
  EXPECT_EQ(json["windowId"].asInt(), WINDOW);
  EXPECT_EQ(json["html"].asString(), "<b>\xC3\xA9</b>");
  EXPECT_EQ(json["css"].asString(), "");  // a null sheet goes as an empty one
  EXPECT_TRUE(json["rtl"].asBool());
  EXPECT_EQ(json["window_type"].asInt(), 1);
  EXPECT_EQ(json["caller_thread_id"].asUInt(), GetCurrentThreadId());
  EXPECT_FALSE(json.isMember("callerId"));
  EXPECT_TRUE(Registered(TAB, HtmlWindowInfoBar, &m_sink));

  std::string html, css;
  bool rtl = false;
  // The window keeps the page it rendered last, with the null sheet already turned into an empty
  // string.
  m_window->GetPage(&html, &css, &rtl);
  EXPECT_EQ(html, "<b>\xC3\xA9</b>");
  EXPECT_EQ(css, "");
  EXPECT_TRUE(rtl);

  // Text that is not UTF-8 still makes valid JSON.
  ASSERT_EQ(m_window->RenderHtml("a\xFF" "b", "\xC0\x80", false), S_OK);
  sent = m_peer.Messages("RenderHtml");
  ASSERT_EQ(sent.size(), 2u);
  // FF can never occur in UTF-8, so that one byte becomes U+FFFD (EF BF BD) and its neighbours
  // stay. The literal is split because the hex escape would otherwise swallow the "b".
  EXPECT_EQ(sent[1].json["html"].asString(), "a\xEF\xBF\xBD" "b");
  EXPECT_FALSE(sent[1].json["rtl"].asBool());
}

// Both requests hold the same values and differ only in the method name, so the name alone decides
// whether the page members are sent. It is compared without regard to case but sent as it was
// written.
TEST_F(HtmlWindowTest, RenderMembersFollowTheMethodNameInAnyCase) {
  ASSERT_EQ(Init(), S_OK);
  ASSERT_EQ(m_window->BuildRenderMessage(Request("rENDERhtml")), S_OK);
  ASSERT_EQ(m_window->BuildRenderMessage(Request("GetElementHtml")), S_OK);
  auto sent = m_peer.Messages();
  ASSERT_EQ(sent.size(), 2u);
  for (const char* member : {"html", "css", "rtl", "window_type"}) {
    EXPECT_TRUE(sent[0].json.isMember(member)) << member;
    EXPECT_FALSE(sent[1].json.isMember(member)) << member;
  }
  EXPECT_EQ(sent[0].json["method_name"].asString(), "rENDERhtml");
  EXPECT_EQ(sent[0].json["tabId"].asInt(), 5);
  EXPECT_EQ(m_window->BuildRenderMessage(nullptr), E_INVALIDARG);
}

// One key at a time is taken from a complete request. A missing string gives E_FAIL, a missing
// number or boolean E_INVALIDARG.
TEST_F(HtmlWindowTest, AMissingKeyOfTheRequestIsRefused) {
  ASSERT_EQ(Init(), S_OK);
  const struct {
    uint64_t key;
    HRESULT result;
  } cases[] = {{DomCallKey::MethodName, E_FAIL}, {DomCallKey::Html, E_FAIL},      {DomCallKey::WindowType, E_INVALIDARG},
               {DomCallKey::Css, E_FAIL},        {DomCallKey::Rtl, E_INVALIDARG}, {DomCallKey::TabId, E_INVALIDARG},
               {DomCallKey::WindowId, E_INVALIDARG}};
  for (const auto& c : cases) {
    // Made anew for each case, so that keys removed earlier are present again.
    auto request = Request("RenderHtml");
    request->Remove(c.key);
    EXPECT_EQ(m_window->BuildRenderMessage(request), c.result) << c.key;
  }
  EXPECT_EQ(m_peer.Count(nullptr), 0u);
}

TEST_F(HtmlWindowTest, ARenderAfterRebindingUsesTheNewTabIdAndLeavesNoOldRegistration) {
  ASSERT_EQ(Init(), S_OK);
  ASSERT_EQ(m_window->RenderHtml("<p>", "", false), S_OK);
  EXPECT_TRUE(Registered(TAB, HtmlWindowToolbar, &m_sink));
  // The window was initialized with TAB, so a second message carrying 77 proves that the id is
  // read from the tab at each render.
  m_tab->SetBoundTabId(77);
  ASSERT_EQ(m_window->RenderHtml("<p>", "", false), S_OK);
  auto sent = m_peer.Messages("RenderHtml");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].json["tabId"].asInt(), 77);
  EXPECT_TRUE(Registered(77, HtmlWindowToolbar, &m_sink));
  EXPECT_FALSE(Registered(TAB, HtmlWindowToolbar, &m_sink));
  // Close has to remove the registration under 77, the id of the last render, and not the one
  // given to Initialize.
  EXPECT_EQ(m_window->Close(), S_OK);
  EXPECT_FALSE(Registered(77, HtmlWindowToolbar, &m_sink));
  // The tab gets its first id back before the fixture takes it down.
  m_tab->SetBoundTabId(TAB);
}

TEST_F(HtmlWindowTest, CloseUnregistersOnceAndRendersNoMore) {
  // This sink dies at the end of the test, before TearDown releases the window, so Close must
  // already have dropped it.
  CTestSink second;
  ASSERT_EQ(Init(), S_OK);
  ASSERT_EQ(Init(HtmlWindowToolbar, &second), S_OK);  // replaces the sink
  EXPECT_EQ(m_sink.m_refs, 1u);
  ASSERT_EQ(m_window->RenderHtml("<p>", "", false), S_OK);
  EXPECT_TRUE(Registered(TAB, HtmlWindowToolbar, &second));
  EXPECT_EQ(m_window->Close(), S_OK);
  EXPECT_EQ(second.m_refs, 1u);
  EXPECT_FALSE(Registered(TAB, HtmlWindowToolbar, &second));
  // A registration someone else made afterwards survives a second close.
  ASSERT_EQ(m_proxy->RegisterHtmlWindow(TAB, HtmlWindowToolbar, &m_sink), S_OK);
  // The second close still succeeds, but it may not remove a registration that the window did not
  // make.
  EXPECT_EQ(m_window->Close(), S_OK);
  EXPECT_TRUE(Registered(TAB, HtmlWindowToolbar, &m_sink));
  // The window does not own this registration, so the test removes it itself.
  EXPECT_EQ(m_proxy->UnregisterHtmlWindow(TAB, HtmlWindowToolbar), S_OK);
  EXPECT_EQ(m_window->RenderHtml("<p>", "", false), E_INVALIDARG);
}

TEST_F(HtmlWindowTest, TheElementListIsIndexedByIdIgnoringCaseAndANullListClearsIt) {
  qv::CObjectPtr<qv::IIndexValueCollection> list;
  list.Attach(qv::CIndexValueCollectionImpl::Create());
  const uint32_t tabId = TAB;
  const uint32_t windowId = WINDOW;
  // "Save" and "SAVE" are equal when case is ignored, which sets up the duplicate that the lookup
  // of "save" must settle.
  for (const char* id : {"Save", "cancel", "SAVE"}) {
    qv::CObjectPtr<IHTMLElement> element;
    ASSERT_EQ(HTMLElementImpl::CreateById(m_tab, id, "button", &tabId, &windowId, element.Receive()), S_OK);
    ASSERT_TRUE(list->AddObject(element));
  }
  ASSERT_TRUE(list->AddDWORD(5));  // no element: skipped
  qv::IIndexValueCollection* lent = list;
  m_window->SetElementList(&lent);
  qv::CObjectPtr<qv::IIndexValueCollection> kept;
  // Attach takes over the reference that comes with the returned pointer.
  kept.Attach(m_window->GetElementList());
  EXPECT_EQ(kept.Get(), list.Get());

  qv::CObjectPtr<IHTMLElement> found;
  ASSERT_EQ(m_window->FindListedElement("save", found.Receive()), S_OK);
  qv::CObjectPtr<qv::IString> id;
  ASSERT_EQ(found->GetId(id.Receive()), S_OK);
  EXPECT_STREQ(id->GetStringA(), "Save");  // the first of equal ids
  EXPECT_EQ(m_window->FindListedElement("CANCEL", found.Receive()), S_OK);
  // A miss is S_FALSE, which SUCCEEDED accepts, so callers must test the code or the pointer. The
  // element found before is cleared.
  EXPECT_EQ(m_window->FindListedElement("other", found.Receive()), S_FALSE);
  EXPECT_FALSE(found);

  // The list is cleared through the address of a null pointer, not by a null argument.
  qv::IIndexValueCollection* none = nullptr;
  m_window->SetElementList(&none);
  kept.Attach(m_window->GetElementList());
  EXPECT_FALSE(kept);
  EXPECT_EQ(m_window->FindListedElement("save", found.Receive()), S_FALSE);
}

}  // namespace
