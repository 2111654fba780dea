// Documents and elements on real tabs, talking through the real page-call proxy to a scripted
// peer that records every native-host message.
#include <atlstr.h>

#include "../browser/BrowserTestSupport.h"
#include "../product/ReportFilesSupport.h"
#include "DomTestSupport.h"
#include "JScriptProxy.h"
#include "ObfuscationHelper.h"
#include "ScriptedPeer.h"
#include "Utf8Text.h"
#include "dom/IDOMElementCollection.h"
#include "dom/DocumentCreator.h"

using domtest::CBstrHolder;

namespace {

constexpr int32_t WINDOW = 7;

// A listener that lives on the test's stack. Its reference counts are fixed numbers, so AddRef and
// Release never destroy it; it must therefore be unregistered before it goes out of scope.
class CNullListener : public IDomEventListener {
 public:
  qv::Result QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint64_t AddRef() override { return 2; }
  uint64_t Release() override { return 1; }
  HRESULT OnEvent(const WCHAR*, VARIANT, uint32_t, uint64_t, VARIANT*) override { return S_OK; }
};
constexpr uint32_t TAB = 42;

// Places a real tab and the real proxy under each test and replaces only the outgoing side, so
// requests can be read back from m_sender.
class DomRequests : public producttest::CWithReportFiles<browsertest::CBrowserFixture> {
 protected:
  void SetUp() override {
    browsertest::CBrowserFixture::SetUp();
    m_proxy = JScriptProxy::GetInstance(nullptr);
    ASSERT_NE(m_proxy, nullptr);
    // The proxy gets the address of a fixture member. TearDown must take it back before the
    // fixture is destroyed, or the proxy would be left pointing at a dead sender.
    m_proxy->SetSender(&m_sender);
    m_tab = Tab(WINDOW, TAB);
    ASSERT_TRUE(m_tab);
    m_tab->SetBoundTabId(TAB);
  }
  void TearDown() override {
    m_proxy->SetSender(nullptr);
    // Balances the reference taken by GetInstance in SetUp.
    m_proxy->Release();
    m_tab.Release();
    browsertest::CBrowserFixture::TearDown();
  }

  // Makes a document on the fixture's tab with browser kind 3 and frame 9, values that the message
  // checks below expect to find again.
  qv::CObjectPtr<IDOMDocument> NewDocument(const WCHAR* snapshot = nullptr, uint64_t windowId = WINDOW) {
    qv::CObjectPtr<IDOMDocument> document;
    EXPECT_EQ(dom::CreateTabDocument(3, m_tab.Get(), static_cast<uint32_t>(windowId), 9, TAB, snapshot,
                                     document.Receive()),
              S_OK);
    // The creator takes a 32-bit window id, so a wider one is cut by the cast above. Setting it
    // again here puts the full 64-bit value in place, which the range test relies on.
    document->SetWindowId(windowId);
    return document;
  }

  // Fetches entry 0 of the snapshot through the lookup. If that fails, the check is recorded and
  // null is returned, so callers assert on the result before using it.
  qv::CObjectPtr<IDOMElement> FirstElement(IDOMDocument* document) {
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_UI4;
    index.ulVal = 0;
    qv::CObjectPtr<IDOMElementCollection> collection;
    EXPECT_EQ(document->GetElementsEx(TEXT("qrzGetElement"), &index, 1, collection.Receive()), S_OK);
    qv::CObjectPtr<IDOMElement> element;
    if (collection) {
      EXPECT_EQ(collection->Item(0, element.Receive()), S_OK);
    }
    return element;
  }

  // Expects exactly one message to have been sent. With none it returns a null JSON value, so the
  // caller's field checks fail without reading past the list.
  Json::Value OnlySent() {
    auto sent = m_sender.SentMessages();
    EXPECT_EQ(sent.size(), 1u);
    m_sentBefore = sent;
    return sent.empty() ? Json::Value() : sent.back().json;
  }

  domtest::CScriptedPeer m_sender;
  JScriptProxy* m_proxy = nullptr;
  qv::CObjectPtr<TabInstance> m_tab;
  std::vector<domtest::CScriptedPeer::Sent> m_sentBefore;
};

const WCHAR SNAPSHOT[] =
    TEXT("[{\"prop\":\"{\\\"attributes\\\":{\\\"id\\\":\\\"user\\\"},\\\"tagName\\\":\\\"INPUT\\\",")
        TEXT("\\\"inputType\\\":99,\\\"custom\\\":\\\"kept\\\",") TEXT(
            "\\\"boundingClientRect\\\":{\\\"left\\\":10,\\\"top\\\":-21,\\\"right\\\":21,\\\"bottom\\\":10}}\"}]");

// The document asks its tab for the id on each call and does not keep a copy, so rebinding the tab
// shows at once.
TEST_F(DomRequests, GetTabIdFollowsTheTabsBindingAndFailsForWindowZero) {
  auto document = NewDocument();
  uint64_t id = 0;
  EXPECT_EQ(document->GetTabId(&id), S_OK);
  EXPECT_EQ(id, TAB);
  m_tab->SetBoundTabId(77);
  EXPECT_EQ(document->GetTabId(&id), S_OK);
  EXPECT_EQ(id, 77u);
  m_tab->SetBoundTabId(0x80000001u);
  EXPECT_EQ(document->GetTabId(&id), S_OK);
  EXPECT_EQ(id, 0xFFFFFFFF80000001ULL);  // sign-extended
  // The tab is still bound here, so the failure comes from the window id alone.
  document->SetWindowId(0);
  EXPECT_EQ(document->GetTabId(&id), E_FAIL);
}

TEST_F(DomRequests, SendRequestBuildsTheMessageAndRefusesWhatIsNoObject) {
  auto document = NewDocument();
  qv::CObjectPtr<qv::IKeyValueCollection> reply;
  // The request must be one complete JSON object. Other root types, trailing text and an empty
  // string are refused before anything is sent, as the count below confirms.
  for (const char* bad : {"not json", "[1]", "\"text\"", "{} x", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(document->SendRequest(bad, 0, reply.Receive()), E_FAIL);
  }
  EXPECT_EQ(document->SendRequest(nullptr, 0, reply.Receive()), E_FAIL);
  EXPECT_EQ(m_sender.SentCount(), 0u);

  EXPECT_EQ(document->SendRequest("{}", 0, reply.Receive()), S_OK);
  EXPECT_FALSE(reply);
  auto sent = m_sender.SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  Json::Value expected(Json::objectValue);
  expected["tabId"] = TAB;
  // JsonCpp keeps object keys sorted, so comparing the written text checks the whole message
  // regardless of the order in which fields were added.
  EXPECT_EQ(Json::FastWriter().write(sent[0].json), Json::FastWriter().write(expected));
  EXPECT_EQ(sent[0].windowId, static_cast<uint32_t>(WINDOW));
  EXPECT_EQ(sent[0].browserKind, 3u);

  EXPECT_EQ(document->SendRequest("{\"tabId\":1,\"a\":\"\xC3\xA9\"}", 0, reply.Receive()), S_OK);
  sent = m_sender.SentMessages();
  ASSERT_EQ(sent.size(), 2u);
  // The caller passed tabId 1, but the document's own id of 42 replaces it. Other fields,
  // including non-ASCII text, pass through unchanged.
  EXPECT_EQ(sent[1].json["tabId"].asUInt(), TAB);
  EXPECT_EQ(sent[1].json["a"].asString(), "\xC3\xA9");
  EXPECT_FALSE(sent[1].json.isMember("caller_thread_id"));

  // Nothing left: the send's failure.
  document->SetWindowId(0);
  EXPECT_EQ(document->SendRequest("{}", 0, reply.Receive()), E_INVALIDARG);
}

// The calling thread is blocked while it waits, so the answer has to be delivered from a second
// thread.
TEST_F(DomRequests, AnAnswerReachesTheWaitingCallerAndAMissingOneLeavesTheReplyNull) {
  auto document = NewDocument();
  domtest::CPeerThread peer;
  std::atomic<bool> answer{true};
  // The callback refers to locals of this test, so nothing may be sent once they are gone.
  m_sender.OnSend([&](const domtest::CScriptedPeer::Sent& sent) {
    if (!answer) return;
    Json::Value reply = sent.json;
    // The reply is captured by value because the callback's local may be gone before the peer
    // thread runs. It echoes the whole request, including the caller_thread_id of the waiting
    // caller.
    peer.Run([this, reply] { m_proxy->HandleChromeHtmlMessage(reply); });
  });
  qv::CObjectPtr<qv::IKeyValueCollection> reply;
  EXPECT_EQ(document->SendRequest("{\"method_name\":\"Probe\",\"id\":\"x\"}", 5000, reply.Receive()), S_OK);
  ASSERT_TRUE(reply);
  auto sent = m_sender.SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json["caller_thread_id"].asUInt(), GetCurrentThreadId());

  answer = false;
  // The earlier answer is dropped first, so the null seen after the second request means that none
  // arrived. Running out of time still counts as S_OK, so callers must test the reply itself.
  reply.Release();
  EXPECT_EQ(document->SendRequest("{\"method_name\":\"Probe\"}", 50, reply.Receive()), S_OK);
  EXPECT_FALSE(reply);
}

TEST_F(DomRequests, FillMessages) {
  auto document = NewDocument(SNAPSHOT);
  auto element = FirstElement(document.Get());
  ASSERT_TRUE(element);
  // Four different numbers, so that two classification fields swapped in the message would be
  // noticed.
  const uint32_t inputType = 1, fieldType = 2, loginType = 3, groupType = 4;
  const bool replay = true;
  element->SetInputType(&inputType);
  element->SetFieldType(&fieldType);
  element->SetLoginFieldType(&loginType);
  element->SetGroupType(&groupType);
  element->SetUseReplay(&replay);
  element->SetRtl(true);

  // Empty text is refused and nothing is sent.
  EXPECT_EQ(element->FillText(TEXT("")), E_FAIL);
  EXPECT_EQ(m_sender.SentCount(), 0u);
  ASSERT_EQ(element->FillText(TEXT("s\u00e9cret")), S_OK);
  Json::Value text = OnlySent();
  ASSERT_TRUE(text["newvalue"].isString());
  // The value must not travel as plain text, and decoding it must restore the same UTF-8 bytes.
  // The literal is split because c is a hex digit and would otherwise be read as part of the \xA9
  // escape.
  EXPECT_NE(text["newvalue"].asString(), "s\xC3\xA9" "cret");
  CStringA plain;
  ASSERT_EQ(ObfuscationHelper::Deobfuscate(Utf8Text::ToWide(text["newvalue"].asString()).c_str(), plain), S_OK);
  EXPECT_EQ(std::string(plain.GetString()), "s\xC3\xA9" "cret");
  // Checked on its own above, so it is taken out before the rest of the message is compared as a
  // whole.
  text.removeMember("newvalue");
  Json::Value expected(Json::objectValue);
  expected["attributes"]["id"] = "user";
  expected["tagName"] = "INPUT";
  expected["custom"] = "kept";
  expected["boundingClientRect"] = Json::Value(Json::objectValue);
  expected["boundingClientRect"]["left"] = 10;
  expected["boundingClientRect"]["top"] = -21;
  expected["boundingClientRect"]["right"] = 21;
  expected["boundingClientRect"]["bottom"] = 10;
  expected["callerId"] = "fillData";
  expected["referenceIndex"] = 0u;
  // The snapshot carries 99 here; the value set on the element must win. Unknown fields such as
  // custom are passed along.
  expected["inputType"] = 1u;
  expected["fieldType"] = 2u;
  expected["loginFieldType"] = 3u;
  expected["groupType"] = 4u;
  expected["RTL"] = true;
  expected["useReplay"] = true;
  expected["caller_thread_id"] = static_cast<Json::UInt>(GetCurrentThreadId());
  expected["tabId"] = TAB;
  expected["frameid"] = 9u;
  EXPECT_EQ(Json::FastWriter().write(text), Json::FastWriter().write(expected));

  m_sender.Clear();
  ASSERT_EQ(element->FillCheckState(true), S_OK);
  Json::Value check = m_sender.SentMessages().at(0).json;
  // A check state is sent as the text true or false and not as a JSON boolean. This message and
  // the index one also leave out loginFieldType, which the text message has.
  EXPECT_EQ(check["newvalue"], Json::Value("true"));
  EXPECT_FALSE(check.isMember("loginFieldType"));
  ASSERT_EQ(element->FillCheckState(false), S_OK);
  EXPECT_EQ(m_sender.SentMessages().at(1).json["newvalue"], Json::Value("false"));
  ASSERT_EQ(element->FillSelectedIndex(5), S_OK);
  Json::Value index = m_sender.SentMessages().at(2).json;
  // The selected index goes out as an unsigned number, unlike the two check states.
  EXPECT_TRUE(index["newvalue"].isUInt());
  EXPECT_EQ(index["newvalue"].asUInt(), 5u);
  EXPECT_FALSE(index.isMember("loginFieldType"));
  EXPECT_EQ(index["custom"].asString(), "kept");

  // Tab id 0: nothing goes out, the lookup's own result.
  m_tab->SetBoundTabId(0);
  const size_t before = m_sender.SentCount();
  EXPECT_EQ(element->FillCheckState(true), S_OK);
  EXPECT_EQ(m_sender.SentCount(), before);
  // A send that fails is reported.
  m_tab->SetBoundTabId(TAB);
  document->SetWindowId(0);
  EXPECT_EQ(element->FillCheckState(true), E_FAIL);  // GetTabId fails for window 0
}

// Checks the listener request against the snapshot's rectangle and id for three event types.
TEST_F(DomRequests, ListenerRequestPositionsAndEventType) {
  auto document = NewDocument(SNAPSHOT);
  auto element = FirstElement(document.Get());
  ASSERT_TRUE(element);
  struct Case {
    uint32_t type;
    int expectedType;
  };
  // Type 512 is sent as 0, while 128 and 4 are sent as 1.
  for (const Case& c : {Case{512, 0}, Case{128, 1}, Case{4, 1}}) {
    m_sender.Clear();
    ASSERT_EQ(element->AddEventListener(c.type), S_OK);
    Json::Value sent = m_sender.SentMessages().at(0).json;
    EXPECT_EQ(sent["callerId"].asString(), "AddEventListener");
    EXPECT_EQ(sent["id"].asString(), "user");
    // The snapshot has no name attribute, so the id is sent in both fields.
    EXPECT_EQ(sent["name"].asString(), "user");
    // The position is the middle of the rectangle, cut toward zero: (10 + 21) / 2 is 15.5 and
    // gives 15, and (-21 + 10) / 2 is -5.5 and gives -5. Rounding down would give -6.
    EXPECT_EQ(sent["XPosition"].asInt(), 15);
    EXPECT_EQ(sent["YPosition"].asInt(), -5);
    EXPECT_EQ(sent["EventType"].asInt(), c.expectedType);
    EXPECT_EQ(sent["tabId"].asUInt(), TAB);
    EXPECT_EQ(sent["frameid"].asUInt(), 9u);
  }
}

// Creates documents directly, without NewDocument, so that each id can be missing in turn. Tab and
// window ids are both required before a frame request goes out.
TEST_F(DomRequests, FrameRequestsNeedTheirIds) {
  qv::CObjectPtr<IDOMDocument> bare;
  ASSERT_EQ(DOMDocumentImpl::Create(3, m_tab.Get(), bare.Receive()), S_OK);
  EXPECT_EQ(bare->PerformAnalysis(9), E_FAIL);
  bare->SetTabId(TAB);
  EXPECT_EQ(bare->AddAjaxEventListener(9), E_FAIL);  // window id never set
  EXPECT_EQ(m_sender.SentCount(), 0u);
  bare->SetWindowId(WINDOW);
  bare->SetFrameId(9);
  // The frame in the message is the argument, 12, and not the document's own frame id of 9.
  EXPECT_EQ(bare->PerformAnalysis(12), S_OK);
  EXPECT_EQ(bare->AddAjaxEventListener(9), S_OK);
  auto sent = m_sender.SentMessages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json["callerId"].asString(), "PerformAnalysis");
  EXPECT_EQ(sent[0].json["frameid"].asUInt(), 12u);
  EXPECT_EQ(sent[1].json["callerId"].asString(), "AddAjaxEventListener");
  EXPECT_EQ(sent[1].json["tabId"].asUInt(), TAB);

  // With both ids set but no tab behind the document, requests still fail, and SendRequest says so
  // with E_POINTER.
  qv::CObjectPtr<IDOMDocument> orphan;
  ASSERT_EQ(DOMDocumentImpl::Create(3, nullptr, orphan.Receive()), S_OK);
  orphan->SetTabId(TAB);
  orphan->SetWindowId(WINDOW);
  EXPECT_EQ(orphan->PerformAnalysis(1), E_FAIL);
  qv::CObjectPtr<qv::IKeyValueCollection> reply;
  EXPECT_EQ(orphan->SendRequest("{}", 0, reply.Receive()), E_POINTER);
}

// Operations that talk to the page accept window ids up to the largest signed 32-bit value. The
// test tries that limit, one above it and the unset id.
TEST_F(DomRequests, WindowIdRangeCheck) {
  FileReports();
  CNullListener listener;
  for (uint64_t windowId : {uint64_t{0x7FFFFFFF}, uint64_t{0x80000000}, DOMDocumentImpl::UNSET_ID}) {
    SCOPED_TRACE(windowId);
    auto document = NewDocument(nullptr, windowId);
    const bool inRange = windowId <= 0x7FFFFFFF;
    const HRESULT expected = inRange ? S_OK : DOMDocumentImpl::WINDOW_ID_OUT_OF_RANGE;
    // One report file for each refused operation, none for an id in range.
    size_t reports = ReportFiles();
    // Compares the number of report files with the count after the previous operation, then moves
    // that baseline forward. It must run right after each operation, or two reports would be
    // counted together.
    auto filed = [&](const char* operation) {
      SCOPED_TRACE(operation);
      EXPECT_EQ(ReportFiles(), reports + (inRange ? 0 : 1));
      reports = ReportFiles();
    };
    EXPECT_EQ(document->AddDomEventListener(&listener), expected);
    filed("AddDomEventListener");
    // For the id in range only the listener registration is tried; the other four operations are
    // checked for their refusal alone.
    if (expected != S_OK) {
      EXPECT_EQ(document->HasHtmlElementById(TEXT("a"), TAB), expected);
      filed("HasHtmlElementById");
      EXPECT_EQ(document->SetHtmlElementInnerHtml(TEXT("a"), TAB, TEXT("<b>")), expected);
      filed("SetHtmlElementInnerHtml");
      EXPECT_EQ(document->SetHtmlElementText(TEXT("a"), TAB, TEXT("t")), expected);
      filed("SetHtmlElementText");
      EXPECT_EQ(document->SetHtmlElementAttribute(TEXT("a"), TAB, TEXT("n"), TEXT("v")), expected);
      filed("SetHtmlElementAttribute");
    }
  }
  // Two refused ids times five operations makes ten reports.
  EXPECT_EQ(ReportFiles(), 10u);
  // The registration for the id in range succeeded, so the listener on this stack frame has to be
  // removed before the test returns.
  m_proxy->ClearDomEventListeners();
  auto document = NewDocument();
  EXPECT_EQ(document->AddDomEventListener(nullptr), E_INVALIDARG);
}

// Goes through the creator installed on the site, as opposed to calling the creation function
// directly, and checks that the ids and the snapshot arrive.
TEST_F(DomRequests, TheSiteMakesDocumentsWithTheirSnapshot) {
  dom::InstallDocumentCreator();
  auto site = GetBrowserModelSite();
  ASSERT_TRUE(site->CreateDocument);
  qv::CObjectPtr<IDOMDocument> document;
  ASSERT_EQ(site->CreateDocument(3, m_tab.Get(), WINDOW, 9, TAB, SNAPSHOT, document.Receive()), S_OK);
  uint64_t id = 0;
  EXPECT_EQ(document->GetWindowId(&id), S_OK);
  EXPECT_EQ(id, static_cast<uint64_t>(WINDOW));
  EXPECT_EQ(document->GetFrameId(&id), S_OK);
  EXPECT_EQ(id, 9u);
  EXPECT_TRUE(FirstElement(document.Get()));
  // A snapshot that does not parse does not stop the document from being made. The failure shows
  // only when an element is asked for.
  ASSERT_EQ(site->CreateDocument(3, m_tab.Get(), WINDOW, 9, TAB, TEXT("[broken"), document.Receive()), S_OK);
  qv::CObjectPtr<IDOMElement> none;
  EXPECT_TRUE(FAILED(document->GetElementFromJson(none.Receive())));
}

}  // namespace
