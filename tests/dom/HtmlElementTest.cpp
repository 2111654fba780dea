// The live element proxy through the real page-call proxy and a scripted peer, and the HTML
// event objects.
#include <atlstr.h>

#include <chrono>
#include <thread>

#include "../browser/BrowserTestSupport.h"
#include "DomTestSupport.h"
#include "JScriptProxy.h"
#include "ObfuscationHelper.h"
#include "ScriptedPeer.h"
#include "Utf8Text.h"
#include "dom/DocumentCreator.h"
#include "dom/HTMLElementImpl.h"
#include "dom/IDOMElementCollection.h"
#include "dom/HTMLEventImpl.h"
#include "qvWString.h"

namespace {

// Sends element calls through JScriptProxy into a scripted peer and feeds JSON answers back
// through HandleChromeHtmlMessage, either inside the send itself or later from the peer thread.
// The fixture owns the peer and one tab, and the peer stays the proxy's sender for the length of a
// test. A read blocks until a matching answer arrives or its wait runs out, so a test installs its
// answer callback before the call that needs it. The event object test at the end needs neither
// tab nor proxy and does its own count of live objects.
constexpr int32_t WINDOW = 7;
constexpr uint32_t TAB = 42;

// Prefers the wide buffer and converts the UTF-8 one only when there is no wide text. A null
// object becomes "<null>", so a failed comparison tells a missing string from an empty one; an
// object with neither buffer gives "".
qv::WString Text(qv::IString* text) {
  if (text == nullptr) return TEXT("<null>");
  if (text->GetStringW() != nullptr) return text->GetStringW();
  return Utf8Text::ToWide(text->GetStringA() != nullptr ? text->GetStringA() : "");
}

class HtmlElement : public browsertest::CBrowserFixture {
 protected:
  void SetUp() override {
    browsertest::CBrowserFixture::SetUp();
    m_proxy = JScriptProxy::GetInstance(nullptr);
    ASSERT_NE(m_proxy, nullptr);
    // From here on every message the proxy sends lands in m_peer, which records it and runs the
    // current callback on the sending thread.
    m_proxy->SetSender(&m_peer);
    m_tab = Tab(WINDOW, TAB);
    ASSERT_TRUE(m_tab);
    m_tab->SetBoundTabId(TAB);
  }
  void TearDown() override {
    // The callback goes first, so that a send during the drain cannot queue further work. The
    // drain must come before Release, because the queued lambdas call through m_proxy.
    m_peer.OnSend(nullptr);
    m_answers.Drain();  // a late answer reaches the proxy before it goes
    m_proxy->SetSender(nullptr);
    m_proxy->Release();
    m_tab.Release();
    browsertest::CBrowserFixture::TearDown();
  }

  // Builds a handle without asking the page. An empty id makes a root handle, "nm" is the name
  // GetAttributeByName later falls back to, and a null location leaves the handle to ask the page
  // for its position.
  qv::CObjectPtr<IHTMLElement> Handle(const char* id, uint32_t windowId = WINDOW, const RECT* location = nullptr) {
    qv::CObjectPtr<IHTMLElement> element;
    const uint32_t tabId = TAB;
    EXPECT_EQ(HTMLElementImpl::Create(m_tab.Get(), id, "input", "nm", &tabId, &windowId, location, element.Receive()),
              S_OK);
    return element;
  }

  // Answers every waiting request with `members` added to its own method name and thread: at
  // once while the request is being sent, or after `delayMs` on the peer thread. The reads wait
  // only 100 ms, too short to count on another thread being scheduled on a busy machine.
  void AnswerWith(Json::Value members, int delayMs = 0) {
    // `members` is captured by value: a test that changes its Json value afterwards must call
    // AnswerWith again for the change to count. The peer calls this after letting go of its own
    // lock, so the callback may take its time.
    m_peer.OnSend([this, members, delayMs](const domtest::CScriptedPeer::Sent& sent) {
      // A message without a thread id names no waiting caller, so there is nobody to answer.
      if (!sent.json.isMember("caller_thread_id")) return;
      Json::Value answer = members;
      // Both values are echoed from the request because the proxy uses them to find the waiting
      // call; an answer naming another method is not taken, as the stray answer test shows.
      answer["method_name"] = sent.json["method_name"];
      answer["caller_thread_id"] = sent.json["caller_thread_id"];
      if (delayMs == 0) {
        m_proxy->HandleChromeHtmlMessage(answer);
        return;
      }
      // The lambda holds its own copy of the answer, since the request and this callback's locals
      // are gone by the time the peer thread runs it.
      m_answers.Run([this, answer, delayMs] {
        // Zero was handled above, so only a negative delay skips the sleep: it answers from the
        // peer thread without waiting.
        if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        m_proxy->HandleChromeHtmlMessage(answer);
      });
    });
  }

  domtest::CScriptedPeer m_peer;
  domtest::CPeerThread m_answers;
  JScriptProxy* m_proxy = nullptr;
  qv::CObjectPtr<TabInstance> m_tab;
};

TEST_F(HtmlElement, RootHandleFindsElementsAndRefusesWhatNamesItself) {
  Json::Value answer(Json::objectValue);
  answer["type"] = "text";
  // The empty id in the answer does not replace the one asked for: GetId below still gives "user",
  // while the type does come from the answer.
  answer["id"] = "";
  AnswerWith(answer);
  auto root = Handle("");
  qv::CObjectPtr<IHTMLElement> found;
  ASSERT_EQ(root->GetElementById("user", found.Receive()), S_OK);
  qv::CObjectPtr<qv::IString> text;
  ASSERT_EQ(found->GetType(text.Receive()), S_OK);
  EXPECT_EQ(Text(text.Get()), TEXT("text"));
  ASSERT_EQ(found->GetId(text.Receive()), S_OK);
  EXPECT_EQ(Text(text.Get()), TEXT("user"));
  auto sent = m_peer.SentMessages();
  // One message for three calls: GetType and GetId are served from what the found handle already
  // holds.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json["messageName"].asString(), "chromeDOMMethodCall");
  EXPECT_EQ(sent[0].json["method_name"].asString(), "GetElementById");
  EXPECT_EQ(sent[0].json["id"].asString(), "user");
  EXPECT_EQ(sent[0].json["tabId"].asUInt(), TAB);
  EXPECT_EQ(sent[0].json["windowId"].asInt(), WINDOW);
  EXPECT_EQ(Json::FastWriter().write(sent[0].json).find("HTMLFunction"), std::string::npos);

  RECT rect = {};
  // The root handle has no id to name an element with, so calls about one element are refused. The
  // message count at the end shows that none of them reached the peer.
  EXPECT_EQ(root->GetElementText(text.Receive(), false), E_INVALIDARG);
  EXPECT_EQ(root->GetElementHtml(text.Receive(), 0), E_INVALIDARG);
  EXPECT_EQ(root->GetAttributeByName("id", text.Receive()), E_INVALIDARG);
  EXPECT_EQ(root->GetElementLocation(&rect, 2), E_INVALIDARG);
  EXPECT_EQ(root->GetParentElement(found.Receive()), E_INVALIDARG);
  EXPECT_EQ(root->SetElementText(TEXT("x"), 1), E_INVALIDARG);
  EXPECT_EQ(root->SetInnerHtml(TEXT("x")), E_INVALIDARG);
  EXPECT_EQ(root->Reserved1(), E_INVALIDARG);
  EXPECT_EQ(root->Reserved4(1, 2, true), E_INVALIDARG);
  EXPECT_EQ(root->GetElementById(nullptr, found.Receive()), E_INVALIDARG);
  EXPECT_EQ(root->GetElementByIdW(nullptr, found.Receive()), E_INVALIDARG);
  // A high surrogate followed by "x" is not valid UTF-16 and has no UTF-8 form. The argument is
  // present but cannot be converted, hence E_FAIL and not the E_INVALIDARG of a null id.
  EXPECT_EQ(root->GetElementByIdW(TEXT("\xD800x"), found.Receive()), E_FAIL);
  auto named = Handle("a");
  // With an id the same reserved calls get past the root check and report that they are not
  // implemented, so the order of the two checks is visible here.
  EXPECT_EQ(named->Reserved1(), E_NOTIMPL);
  EXPECT_EQ(named->Reserved5(), E_NOTIMPL);
  EXPECT_EQ(m_peer.SentCount(), 1u);
}

TEST_F(HtmlElement, AnswersInTimeSucceedAndMissingOnesFailWithinTheirBounds) {
  auto element = Handle("a");
  qv::CObjectPtr<qv::IString> text;
  // No answer: E_FAIL after the 100 ms wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(element->GetElementText(text.Receive(), false), E_FAIL);
  // Only a lower bound is checked, with 10 ms of slack for timer granularity; an upper bound would
  // fail on a busy machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  EXPECT_FALSE(text);
  // An answer 400 ms late is no longer waited for: the read keeps to its own bound.
  Json::Value late(Json::objectValue);
  late["text"] = "late";
  AnswerWith(late, 400);
  EXPECT_EQ(element->GetElementText(text.Receive(), false), E_FAIL);
  EXPECT_FALSE(text);
  // Waits until the 400 ms answer has been delivered with no read pending, so that it cannot turn
  // up during the HTML read below.
  m_answers.Drain();

  // The HTML waits longer than a read: an answer the read would miss still comes in time.
  Json::Value html(Json::objectValue);
  html["html"] = "<b>\xC3\xA9</b>";
  html["outer"] = true;
  // 200 ms lies past the 100 ms of a text read, so success here proves that GetElementHtml has a
  // longer wait of its own.
  AnswerWith(html, 200);
  ASSERT_EQ(element->GetElementHtml(text.Receive(), 1), S_OK);
  EXPECT_EQ(Text(text.Get()), TEXT("<b>é</b>"));
  // The HTML answered as inner sits under the inner key: an outer read fails.
  html["outer"] = false;
  // Installed again because the callback holds a copy of the earlier value, in which `outer` was
  // still true.
  AnswerWith(html);
  EXPECT_EQ(element->GetElementHtml(text.Receive(), 1), E_FAIL);
  ASSERT_EQ(element->GetElementHtml(text.Receive(), 0), S_OK);

  Json::Value location(Json::objectValue);
  // A negative edge checks that coordinates stay signed on their way through JSON into the RECT,
  // as for an element scrolled partly out of view.
  location["left"] = -5;
  location["top"] = 2;
  location["right"] = 30;
  location["bottom"] = 40;
  AnswerWith(location);
  RECT rect = {};
  ASSERT_EQ(element->GetElementLocation(&rect, 2), S_OK);
  EXPECT_EQ(rect.left, -5);
  EXPECT_EQ(rect.bottom, 40);
  const RECT known = {1, 2, 3, 4};
  auto located = Handle("b", WINDOW, &known);
  const size_t before = m_peer.SentCount();
  // The callback above is still installed and would answer with right = 30, so the 3 can only come
  // from `known`. The unchanged count confirms that no message went out.
  ASSERT_EQ(located->GetElementLocation(&rect, 1), S_OK);
  EXPECT_EQ(rect.right, 3);
  EXPECT_EQ(m_peer.SentCount(), before);
}

TEST_F(HtmlElement, ElementTextTable) {
  CStringW obfuscated;
  ASSERT_EQ(ObfuscationHelper::Obfuscate(TEXT("p\u00e4ss"), obfuscated), S_OK);
  // Made at run time by the module's own helper, then turned into UTF-8 because that is what the
  // JSON answer carries.
  const std::string protectedText = Utf8Text::FromWide(static_cast<const WCHAR*>(obfuscated));
  struct Case {
    const char* name;
    Json::Value encrypted;  // null: absent
    std::string text;
    HRESULT expected;
    qv::WString result;
  };
  const Case cases[] = {
      {"encrypted empty", true, "", E_FAIL, TEXT("")},
      {"encrypted valid", true, protectedText, S_OK, TEXT("päss")},
      {"encrypted garbage", true, "not base64 at all", E_FAIL, TEXT("")},
      {"plain", false, "plain \xC3\xA9", S_OK, TEXT("plain é")},
      {"no flag", Json::Value(), protectedText, S_OK, Utf8Text::ToWide(protectedText)},
  };
  auto element = Handle("a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value answer(Json::objectValue);
    answer["text"] = c.text;
    // A null Json value would still create the key, so the key is left out altogether for the "no
    // flag" case.
    if (!c.encrypted.isNull()) answer["encrypted"] = c.encrypted;
    AnswerWith(answer);
    qv::CObjectPtr<qv::IString> text;
    // The request asks for encrypted text in every case, yet "plain" succeeds: what was asked for
    // does not force decoding of an answer flagged false.
    EXPECT_EQ(element->GetElementText(text.Receive(), true), c.expected);
    if (c.expected == S_OK) {
      EXPECT_EQ(Text(text.Get()), c.result);
    }
  }
  EXPECT_EQ(m_peer.SentMessages().back().json["encrypted"], Json::Value(true));
}

TEST_F(HtmlElement, PostedChangesAndWindowZero) {
  auto element = Handle("f\xC3\xA9");
  // No callback is installed, so these four calls succeed without any answer: changes are posted,
  // not waited for.
  ASSERT_EQ(element->SetElementText(TEXT("t\u00e9"), 2), S_OK);
  ASSERT_EQ(element->SetAttributeByName("data-x", TEXT("v")), S_OK);
  ASSERT_EQ(element->ReplaceElementHtml("<i>\xC3\xA9</i>", 0), S_OK);
  ASSERT_EQ(element->SetInnerHtml(TEXT("<p/>")), S_OK);
  const char* golden[] = {
      R"({"callerId":"SetElementText","id":"f\u00e9","messageName":"chromeDOMMethodCall","method_name":"SetElementText","tabId":42,"text":"t\u00e9","windowId":7})",
      R"({"att_name":"data-x","att_value":"v","callerId":"SetAttributeByName","id":"f\u00e9","messageName":"chromeDOMMethodCall","method_name":"SetAttributeByName","tabId":42,"windowId":7})",
      R"({"callerId":"chromeDOMMethodCall","html":"<i>\u00e9</i>","id":"f\u00e9","messageName":"chromeDOMMethodCall","method_name":"ReplaceElementHtml","tabId":42,"windowId":7})",
      R"({"callerId":"SetInnerHtml","id":"f\u00e9","innerHtml":"<p/>","tabId":42,"windowId":7})",
  };
  auto sent = m_peer.SentMessages();
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    Json::Value expected;
    ASSERT_EQ(JsonText::ParseMessage(golden[i], expected), S_OK);
    // Both sides pass through the same writer, so key order and escaping cannot matter, while a
    // missing, extra or changed key still fails.
    EXPECT_EQ(Json::FastWriter().write(sent[i].json), Json::FastWriter().write(expected)) << i;
    // This id comes from the message collection around the JSON, not from the JSON itself; the two
    // must agree.
    EXPECT_EQ(sent[i].windowId, static_cast<uint32_t>(WINDOW));
  }

  auto windowZero = Handle("a", 0);
  qv::CObjectPtr<qv::IString> text;
  // Window id 0 gives reads and posted changes alike the result that CScriptedPeer::Send returns
  // for it.
  EXPECT_EQ(windowZero->GetElementText(text.Receive(), false), E_INVALIDARG);
  EXPECT_EQ(windowZero->SetInnerHtml(TEXT("x")), E_INVALIDARG);
}

TEST_F(HtmlElement, AttributeByNameAsksThePageAndFallsBackToItsOwnValue) {
  auto element = Handle("a");
  Json::Value answer(Json::objectValue);
  answer["att_value"] = "page";
  AnswerWith(answer);
  qv::CObjectPtr<qv::IString> text;
  // The page's answer wins over the handle's own "nm", and the attribute name is sent with its
  // case unchanged.
  ASSERT_EQ(element->GetAttributeByName("NAME", text.Receive()), S_OK);
  EXPECT_EQ(Text(text.Get()), TEXT("page"));
  EXPECT_EQ(m_peer.SentMessages().back().json["att_name"].asString(), "NAME");
  EXPECT_EQ(m_peer.SentMessages().back().json["att_type"].asInt(), 2);
  m_peer.OnSend(nullptr);
  // Without a callback the wait runs out and the handle's own name is used. "class" has no such
  // value to fall back on, so it fails.
  ASSERT_EQ(element->GetAttributeByName("name", text.Receive()), S_OK);
  EXPECT_EQ(Text(text.Get()), TEXT("nm"));
  EXPECT_EQ(element->GetAttributeByName("class", text.Receive()), E_FAIL);

  qv::CObjectPtr<qv::IString> own;
  own.Attach(qv::CStringImpl::Create());
  qv::IString* same = own.Get();
  // Given a pointer to an existing string, GetId fills that object in place and does not replace
  // it: the pointer stays the same and its text becomes "a".
  ASSERT_EQ(element->GetId(&same), S_OK);
  EXPECT_EQ(same, own.Get());
  EXPECT_EQ(Text(same), TEXT("a"));
  same->Release();  // the reference GetId added
}

TEST_F(HtmlElement, TwoThreadsAnswersInReverseOrderReachTheirOwn) {
  std::mutex lock;
  std::vector<Json::Value> waiting;
  std::condition_variable bothSent;
  m_peer.OnSend([&](const domtest::CScriptedPeer::Sent& sent) {
    // The callback runs on each reading thread, and the peer no longer holds its lock by then, so
    // both threads can be in here at once.
    std::lock_guard<std::mutex> hold(lock);
    waiting.push_back(sent.json);
    bothSent.notify_all();
  });
  auto first = Handle("first");
  auto second = Handle("second");
  qv::WString results[2];
  auto read = [&](IHTMLElement* element, qv::WString* out) {
    qv::CObjectPtr<qv::IString> text;
    // A long wait of its own: the peer answers only once both asked.
    if (SUCCEEDED(element->GetElementHtml(text.Receive(), 0))) *out = Text(text.Get());
  };
  std::thread a(read, first.Get(), &results[0]);
  std::thread b(read, second.Get(), &results[1]);
  {
    std::unique_lock<std::mutex> hold(lock);
    // The predicate covers the case where both requests came before this thread began to wait.
    // Each reader sends once, so `waiting` no longer changes when the lock is dropped below.
    ASSERT_TRUE(bothSent.wait_for(hold, std::chrono::seconds(10), [&] { return waiting.size() == 2; }));
  }
  // The later request is answered first. Both name the same method, so only the thread id can lead
  // an answer to its caller.
  for (int i = 1; i >= 0; --i) {
    Json::Value answer(Json::objectValue);
    answer["method_name"] = waiting[i]["method_name"];
    answer["caller_thread_id"] = waiting[i]["caller_thread_id"];
    // The text is built from the request's own id, so the expected results hold whichever thread
    // happened to ask first.
    answer["html"] = "for " + waiting[i]["id"].asString();
    m_proxy->HandleChromeHtmlMessage(answer);
  }
  a.join();
  b.join();
  EXPECT_EQ(results[0], TEXT("for first"));
  EXPECT_EQ(results[1], TEXT("for second"));
}

TEST_F(HtmlElement, AStrayAnswerToAFillIsNotTheNextReadsAnswer) {
  qv::CObjectPtr<IDOMDocument> document;
  ASSERT_EQ(
      dom::CreateTabDocument(3, m_tab.Get(), WINDOW, 9, TAB,
                             TEXT("[{\"prop\":\"{\\\"attributes\\\":{\\\"id\\\":\\\"a\\\"}}\"}]"), document.Receive()),
      S_OK);
  VARIANT index;
  VariantInit(&index);
  index.vt = VT_UI4;
  index.ulVal = 0;
  qv::CObjectPtr<IDOMElementCollection> collection;
  ASSERT_EQ(document->GetElementsEx(TEXT("qrzGetElement"), &index, 1, collection.Receive()), S_OK);
  qv::CObjectPtr<IDOMElement> field;
  ASSERT_EQ(collection->Item(0, field.Receive()), S_OK);
  // The fill returns without an answer although its message carries a thread id, which is what
  // leaves room for a late answer later on.
  ASSERT_EQ(field->FillCheckState(true), S_OK);
  const Json::Value fill = m_peer.SentMessages().back().json;
  // The premise of the test: the fill and the read below name the same thread, so only the method
  // name tells their answers apart.
  ASSERT_EQ(fill["caller_thread_id"].asUInt(), GetCurrentThreadId());

  // The peer answers the fill late, once this thread waits for a text: the stray answer names
  // the thread but not the method and must not be taken; the read's own answer after it is.
  bool withReal = false;
  // `withReal` is captured by reference, so setting it below changes what the peer does without
  // installing a new callback.
  m_peer.OnSend([this, fill, &withReal](const domtest::CScriptedPeer::Sent& sent) {
    if (!sent.json.isMember("caller_thread_id")) return;
    Json::Value stray(Json::objectValue);
    stray["method_name"] = "fillData";
    stray["caller_thread_id"] = fill["caller_thread_id"];
    stray["text"] = "stray";
    m_proxy->HandleChromeHtmlMessage(stray);
    if (!withReal) return;
    Json::Value real(Json::objectValue);
    real["method_name"] = sent.json["method_name"];
    real["caller_thread_id"] = sent.json["caller_thread_id"];
    real["text"] = "real";
    m_proxy->HandleChromeHtmlMessage(real);
  });
  auto element = Handle("a");
  qv::CObjectPtr<qv::IString> text;
  // Taken, the stray answer would end the wait at once (and fail the read as the wrong answer).
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(element->GetElementText(text.Receive(), false), E_FAIL);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  EXPECT_FALSE(text);
  withReal = true;
  // The stray answer again comes first within the same send, and the read must pass over it and
  // still take the one that follows.
  ASSERT_EQ(element->GetElementText(text.Receive(), false), S_OK);
  EXPECT_EQ(Text(text.Get()), TEXT("real"));
}

TEST(HtmlEvents, FlagsQueryAndTexts) {
  const uint32_t liveAtStart = qv::GetLiveObjectCount();
  {
    qv::CObjectPtr<IHTMLKeyEvent> key;
    // The three flags are alt, ctrl and shift in that order; the values true, false, true would
    // expose ctrl swapped with either neighbour.
    ASSERT_EQ(HTMLKeyEventImpl::Create(13, true, false, true, key.Receive()), S_OK);
    EXPECT_TRUE(key->GetAltKey());
    EXPECT_FALSE(key->GetCtrlKey());
    EXPECT_TRUE(key->GetShiftKey());
    EXPECT_FALSE(key->GetExtraFlag());
    EXPECT_TRUE(key->GetExtraFlagInverse());
    EXPECT_EQ(key->GetKeyCode(), 13u);

    const uint32_t kind = 0, tab = 4, window = 5;
    qv::CObjectPtr<IHTMLMouseEvent> mouse;
    ASSERT_EQ(HTMLMouseEventImpl::Create(&kind, "id-\xE2\x82\xAC", "n\xC3\xA4me", &tab, &window, mouse.Receive()),
              S_OK);
    EXPECT_EQ(mouse->GetKind(), 0u);
    EXPECT_EQ(mouse->GetReserved1(), 0u);
    EXPECT_EQ(mouse->GetReserved2(), 0u);
    // The pointer is fetched before the other getters run and compared after them, so a buffer
    // shared between calls would show up.
    const WCHAR* id = mouse->GetId();
    EXPECT_EQ(qv::WString(mouse->GetName()), TEXT("näme"));
    EXPECT_EQ(qv::WString(mouse->GetId()), TEXT("id-€"));
    EXPECT_EQ(qv::WString(id), TEXT("id-€"));  // still valid after further calls

    struct Case {
      qv::IObject* object;
      GUID id;
      bool answers;
    };
    const Case cases[] = {{key.Get(), IID_IHTMLKeyEvent, true},       {key.Get(), IID_IHTMLMouseEvent, false},
                          {key.Get(), qv::PRIMARY_INTERFACE_ID, true}, {mouse.Get(), IID_IHTMLMouseEvent, true},
                          {mouse.Get(), IID_IHTMLKeyEvent, false},     {mouse.Get(), IID_IHTMLElement, false},
                          {key.Get(), IID_IDOMDocument, false}};
    for (const Case& c : cases) {
      // Starts as a non-null value so that a refused query has to clear it; with nullptr the check
      // below would prove nothing.
      void* out = reinterpret_cast<void*>(1);
      const bool answered = c.object->QueryInterface(c.id, &out) == qv::Result::Ok;
      EXPECT_EQ(answered, c.answers);
      if (answered) {
        // A successful query adds a reference. Without this release the live-object count at the
        // end would not return to its start.
        static_cast<qv::IObject*>(out)->Release();
      } else {
        EXPECT_EQ(out, nullptr);
      }
    }
    // The key event does support this interface, so the result comes from the null out pointer
    // alone.
    EXPECT_EQ(key->QueryInterface(IID_IHTMLKeyEvent, nullptr), qv::Result::InvalidArgument);
  }
  EXPECT_EQ(qv::GetLiveObjectCount(), liveAtStart);
}

}  // namespace
