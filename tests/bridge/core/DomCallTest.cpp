/*
 * Tests page-method calls in both directions: a request collection becomes a JSON message for the
 * browser, and a JSON answer from the browser becomes a result collection. The first tests build a
 * message with BuildDomMethodCall, pass it to Post and look at what the fake sender recorded. The
 * later ones feed answer texts to Deliver and check the status and the result that come back. Most
 * rules stand in tables of cases, which pin the exact error code of each refusal as well as the
 * good outcomes.
 */
#include <gtest/gtest.h>

#include "ProxyTestSupport.h"
#include "Utf8Text.h"
#include "qvWString.h"

namespace {

using bridge_test::ProxyTest;
using DomCallTest = ProxyTest;

// Which request keys a case sets, on top of 24 (the method).
enum : unsigned {
  // Single bits, to be combined with |. K_BASIC is 1 | 2 | 4 = 7, and a failing case prints its
  // sum: GetElementText/519 is K_BASIC | K_ENCRYPTED, 7 + 512.
  K_ELEMENT = 1, K_TAB = 2, K_WINDOW = 4, K_OUTER = 8, K_ATT_NAME = 16, K_ATT_TYPE = 32, K_LOC = 64,
  K_INNER = 128, K_ATT_VALUE = 256, K_ENCRYPTED = 512, K_BASIC = K_ELEMENT | K_TAB | K_WINDOW,
};

// Builds a request from fixed values that the tests look for again in the sent message, such as
// tab 5, window 7 and an element id with a two-byte UTF-8 character. A null method leaves the
// method key out altogether.
qv::CObjectPtr<qv::IKeyValueCollection> MakeRequest(const char* method, unsigned keys) {
  qv::CObjectPtr<qv::IKeyValueCollection> request;
  request.Attach(qv::CKeyValueCollectionImpl::Create());
  if (method != nullptr) qv::SetStringValueA(request, DomCallKey::MethodName, method);
  if (keys & K_ELEMENT) qv::SetStringValueA(request, DomCallKey::ElementId, "el-\xC3\xA9");
  if (keys & K_TAB) request->SetDWORD(DomCallKey::TabId, 5);
  if (keys & K_WINDOW) request->SetDWORD(DomCallKey::WindowId, 7);
  if (keys & K_OUTER) request->SetDWORD(DomCallKey::Outer, 1);
  if (keys & K_ATT_NAME) qv::SetStringValueA(request, DomCallKey::AttName, "href");
  if (keys & K_ATT_TYPE) request->SetDWORD(DomCallKey::AttType, 2);
  if (keys & K_LOC) request->SetDWORD(DomCallKey::LocType, 3);
  if (keys & K_INNER) qv::SetStringValueA(request, DomCallKey::InnerHtml, "<i>");
  if (keys & K_ATT_VALUE) qv::SetStringValueA(request, DomCallKey::AttValue, "v");
  if (keys & K_ENCRYPTED) request->SetBool(DomCallKey::Encrypted, true);
  // Set whatever the flags say, so that the test below can check on every message that this value
  // is not sent.
  qv::SetStringValueA(request, DomCallKey::CallerId, "HTMLFunction");
  return request;
}

// Runs the methods with the keys they need and again with one missing. In these cases a missing
// text gives E_FAIL, and a missing number or flag gives E_INVALIDARG.
TEST_F(DomCallTest, BuildWritesTheMethodsMembersOrRefusesWhatIsMissing) {
  const struct {
    const char* method;
    unsigned keys;
    HRESULT expected;
    const char* members;  // the members beyond the six every call has, in the writer's order
  } cases[] = {
      {"GetElementText", K_BASIC | K_ENCRYPTED, S_OK, "encrypted"},
      {"GetElementText", K_BASIC, E_INVALIDARG, nullptr},
      {"GetParentElement", K_BASIC, S_OK, ""},
      {"getelementhtml", K_BASIC | K_OUTER, S_OK, "outer"},
      {"GetElementHtml", K_BASIC, E_INVALIDARG, nullptr},
      {"GetAttributeByName", K_BASIC | K_ATT_NAME | K_ATT_TYPE, S_OK, "att_name,att_type"},
      {"GetAttributeByName", K_BASIC | K_ATT_TYPE, E_FAIL, nullptr},
      {"GetAttributeByName", K_BASIC | K_ATT_NAME, E_INVALIDARG, nullptr},
      {"GetElementLocation", K_BASIC | K_LOC, S_OK, "loc_type"},
      {"GetElementLocation", K_BASIC, E_INVALIDARG, nullptr},
      {"SetInnerHtml", K_BASIC | K_INNER, S_OK, "innerHtml"},
      {"SetInnerHtml", K_BASIC, E_FAIL, nullptr},
      {"SetAttributeByName", K_BASIC | K_ATT_NAME | K_ATT_VALUE, S_OK, "att_name,att_value"},
      {"SetAttributeByName", K_BASIC | K_ATT_NAME, E_FAIL, nullptr},
      {"GetElementById", K_BASIC, S_OK, "callerId"},
      {nullptr, K_BASIC, E_FAIL, nullptr},
      {"GetParentElement", K_TAB | K_WINDOW, E_FAIL, nullptr},
      {"GetParentElement", K_ELEMENT | K_WINDOW, E_INVALIDARG, nullptr},
      {"GetParentElement", K_ELEMENT | K_TAB, E_INVALIDARG, nullptr},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.method ? c.method : "<no method>") + "/" + std::to_string(c.keys);
    qv::CObjectPtr<qv::IKeyValueCollection> message;
    ASSERT_EQ(m_proxy->BuildDomMethodCall(BROWSER_KIND_CHROME, MakeRequest(c.method, c.keys), message.Receive()),
              c.expected)
        << label;
    if (c.expected != S_OK) {
      // A refused build must leave the out pointer empty. The rest of the loop is skipped, so only
      // the S_OK rows reach the sender.
      EXPECT_FALSE(message) << label;
      continue;
    }
    ASSERT_TRUE(message);
    EXPECT_EQ(m_proxy->Post(message), S_OK);
    const auto sent = m_sender.SentMessages().back();
    std::string extra;
    for (const auto& name : sent.json.getMemberNames()) {
      // The six members every call has are checked by value below; what remains is joined into one
      // list. jsoncpp gives the names sorted, so GetAttributeByName yields "att_name,att_type"
      // whatever the order in the text.
      if (name == "messageName" || name == "method_name" || name == "caller_thread_id" || name == "id" ||
          name == "tabId" || name == "windowId")
        continue;
      extra += (extra.empty() ? "" : ",") + name;
    }
    EXPECT_EQ(extra, c.members) << label;
    EXPECT_EQ(sent.json["messageName"].asString(), "chromeDOMMethodCall") << label;
    // The name goes out as the request spelled it: getelementhtml is recognised and stays in lower
    // case.
    EXPECT_EQ(sent.json["method_name"].asString(), c.method) << label;
    // The call carries the id of the thread that built it, which here is the test's own.
    EXPECT_EQ(sent.json["caller_thread_id"].asInt(), static_cast<int32_t>(GetCurrentThreadId())) << label;
    EXPECT_EQ(sent.json["id"].asString(), "el-\xC3\xA9") << label;
    EXPECT_EQ(sent.json["tabId"].asInt(), 5) << label;
    EXPECT_EQ(sent.json["windowId"].asInt(), 7) << label;
    // The window id goes out twice, in the JSON text and as a key of the message around it; the
    // browser kind goes out only as a key.
    EXPECT_EQ(sent.windowId, 7u) << label;
    EXPECT_EQ(sent.browserKind, 3u) << label;
    EXPECT_EQ(sent.text.find("HTMLFunction"), std::string::npos) << "key 30 is never sent";
    EXPECT_EQ(sent.text.back(), '\n');
  }
  // The indexes count the S_OK rows, not all rows: 0 is GetElementText, 2 is getelementhtml and 7
  // is GetElementById. A new S_OK row put before these shifts them.
  const auto all = m_sender.SentMessages();
  EXPECT_TRUE(all[0].json["encrypted"].isBool());
  EXPECT_TRUE(all[2].json["outer"].isInt()) << "outer is the integer of key 25";
  EXPECT_EQ(all[2].json["outer"].asInt(), 1);
  // callerId carries the method's own name, not the text of key 30.
  EXPECT_EQ(all[7].json["callerId"].asString(), "GetElementById");
}

// The call's text is written directly: it must be, byte for byte, what the bridge's JSON writer
// makes of the same members, with narrow texts taken as UTF-8 and invalid sequences as U+FFFD.
TEST_F(DomCallTest, BuiltTextIsWhatTheJsonWriterMakesOfTheSameMembers) {
  const char* const texts[] = {
      "",
      "plain id-17",
      "quote\" back\\ slash/",
      "\x01\x08\x09\x0a\x0c\x0d\x1f\x7f",
      "<p class=\"x\">\t</p>",
      "\xC3\xA9 \xE2\x82\xAC",  // two characters past ASCII
      "\xF0\x9F\x98\x80",       // beyond the first plane: a pair of escapes
      "cut \xC3",               // a sequence cut short
      "a\xFF\xFEz",             // bytes that begin nothing
      "\xED\xA0\x80",           // an encoded surrogate
      "\xC0\xAF",               // an overlong form
  };
  // The round trip through UTF-16 replaces what is invalid, so the expected member holds the
  // repaired text. "cut " with a lone lead byte, for example, becomes "cut " and one U+FFFD.
  auto asWritten = [](const char* utf8) { return Json::Value(Utf8Text::FromWide(Utf8Text::ToWide(utf8))); };
  for (const char* text : texts) {
    qv::CObjectPtr<qv::IKeyValueCollection> request;
    request.Attach(qv::CKeyValueCollectionImpl::Create());
    qv::SetStringValueA(request, DomCallKey::MethodName, "SetAttributeByName");
    qv::SetStringValueA(request, DomCallKey::ElementId, text);
    qv::SetStringValueA(request, DomCallKey::AttName, "n");
    // The same text also serves as the element id, so its escaping is compared in two members of
    // one message.
    qv::SetStringValueA(request, DomCallKey::AttValue, text);
    // All 32 bits set is the pattern of -1: the tab id is written as a signed number, so -1 is
    // expected below.
    request->SetDWORD(DomCallKey::TabId, 0xFFFFFFFFu);
    request->SetDWORD(DomCallKey::WindowId, 7);
    qv::CObjectPtr<qv::IKeyValueCollection> message;
    ASSERT_EQ(m_proxy->BuildDomMethodCall(BROWSER_KIND_CHROME, request, message.Receive()), S_OK) << text;
    ASSERT_EQ(m_proxy->Post(message), S_OK);

    // jsoncpp keeps members sorted by name, so the order of these assignments has no effect on the
    // text.
    Json::Value expected(Json::objectValue);
    expected["caller_thread_id"] = static_cast<Json::Int>(GetCurrentThreadId());
    expected["method_name"] = "SetAttributeByName";
    expected["id"] = asWritten(text);
    expected["tabId"] = -1;
    expected["windowId"] = 7;
    expected["att_name"] = "n";
    expected["att_value"] = asWritten(text);
    expected["messageName"] = "chromeDOMMethodCall";
    std::string written;
    ASSERT_EQ(JsonText::Write(expected, written), S_OK);
    // Whole texts are compared, so member order, escapes and the line feed at the end must all
    // agree.
    EXPECT_EQ(m_sender.SentMessages().back().text, written) << text;
  }

  // A flag and a number of a method's own.
  for (const char* method : {"GetElementText", "GetElementHtml"}) {
    qv::CObjectPtr<qv::IKeyValueCollection> message;
    ASSERT_EQ(m_proxy->BuildDomMethodCall(BROWSER_KIND_CHROME, MakeRequest(method, K_BASIC | K_ENCRYPTED | K_OUTER),
                                          message.Receive()),
              S_OK);
    ASSERT_EQ(m_proxy->Post(message), S_OK);
    // The expected value is the sent text parsed again. Only a text already in the writer's own
    // form comes back unchanged when it is written.
    Json::Value expected = m_sender.SentMessages().back().json;
    std::string written;
    ASSERT_EQ(JsonText::Write(expected, written), S_OK);
    EXPECT_EQ(m_sender.SentMessages().back().text, written) << method;
  }
}

// A window id of 0 passes the builder, since the key is there; it is the sender that refuses it.
TEST_F(DomCallTest, WindowIdZeroIsBuiltAndRefusedBySend) {
  auto request = MakeRequest("GetParentElement", K_ELEMENT | K_TAB);
  request->SetDWORD(DomCallKey::WindowId, 0);
  qv::CObjectPtr<qv::IKeyValueCollection> message;
  ASSERT_EQ(m_proxy->BuildDomMethodCall(BROWSER_KIND_CHROME, request, message.Receive()), S_OK);
  // Starts at 9, so that a value left unwritten cannot pass for the expected 0.
  uint32_t window = 9;
  EXPECT_TRUE(message->GetDWORD(NativeHostMessageKey::WindowId, &window));
  EXPECT_EQ(window, 0u);
  EXPECT_EQ(m_proxy->Post(message), E_INVALIDARG);
  // A null request gives E_INVALIDARG, whereas a request that lacks the method name gives E_FAIL.
  EXPECT_EQ(m_proxy->BuildDomMethodCall(BROWSER_KIND_CHROME, nullptr, message.Receive()), E_INVALIDARG);
}

// Goes through the methods one by one and checks which members are copied, under which key, and
// what an absent or unsuitable member does. The members tried here are at most left out or given a
// default; those that end the whole answer are in BrokenPageMethodAnswersDeliverNothing.
TEST_F(DomCallTest, PageMethodAnswersFillTheirReplyKeys) {
  auto d = Deliver(R"({"messageName":"chromeHtmlMessage","method_name":"GetElementText","id":"e1","tabId":5,
                      "windowId":7,"text":"  t\u00e9xt ","encrypted":false})");
  EXPECT_EQ(d.handled, S_OK);
  ASSERT_TRUE(d.result);
  EXPECT_EQ(Text(d.result, DomCallKey::ElementId), "e1");
  EXPECT_EQ(Text(d.result, DomCallKey::MethodName), "GetElementText");
  EXPECT_EQ(Number(d.result, DomCallKey::TabId), 5u);
  EXPECT_EQ(Number(d.result, DomCallKey::WindowId), 7u);
  EXPECT_EQ(Text(d.result, DomCallKey::ElementText), "  t\xC3\xA9xt ");
  EXPECT_EQ(Flag(d.result, DomCallKey::Encrypted), 0);
  // The six are the id, method name, tab, window, text and flag checked above; messageName is not
  // copied.
  EXPECT_EQ(d.result->GetCount(), 6u);

  // The method is recognised in lower case too. A windowId of 0 and an `encrypted` that is no bool
  // are left out, and the answer is still delivered.
  d = Deliver(R"({"messageName":"chromeHtmlMessage","method_name":"getelementtext","windowId":0,"text":"x",
                 "encrypted":"no"})");
  ASSERT_TRUE(d.result);
  EXPECT_FALSE(HasKey(d.result, DomCallKey::WindowId));
  EXPECT_FALSE(HasKey(d.result, DomCallKey::Encrypted));
  EXPECT_EQ(Text(d.result, DomCallKey::ElementText), "x");
  EXPECT_EQ(Number(d.result, DomCallKey::TabId), 0u) << "an absent tabId counts as 0";

  // `outer` picks the key for the same html: OuterHtml when it is true, InnerHtml when it is
  // absent, as in the next answer.
  d = Deliver(R"({"messageName":"chromeHtmlMessage","method_name":"GetElementHtml","outer":true,"html":"<b>"})");
  ASSERT_TRUE(d.result);
  EXPECT_EQ(Text(d.result, DomCallKey::OuterHtml), "<b>");
  EXPECT_FALSE(HasKey(d.result, DomCallKey::InnerHtml));
  EXPECT_EQ(Flag(d.result, DomCallKey::Outer), 1);
  d = Deliver(R"({"messageName":"chromeHtmlMessage","method_name":"GetElementHtml","html":"<b>"})");
  ASSERT_TRUE(d.result);
  EXPECT_EQ(Text(d.result, DomCallKey::InnerHtml), "<b>");
  EXPECT_EQ(Flag(d.result, DomCallKey::Outer), 0);

  // An absent side counts as 0, as right and bottom show, but 20.5 is no integer and leaves its
  // key out.
  d = Deliver(R"({"messageName":"chromeHtmlMessage","method_name":"GetElementLocation","top":10,"left":20.5})");
  ASSERT_TRUE(d.result);
  EXPECT_EQ(Number(d.result, DomCallKey::LocTop), 10u);
  EXPECT_FALSE(HasKey(d.result, DomCallKey::LocLeft));
  EXPECT_EQ(Number(d.result, DomCallKey::LocRight), 0u);
  EXPECT_EQ(Number(d.result, DomCallKey::LocBottom), 0u);
  // -5 is kept as its 32-bit pattern, 0x100000000 - 5 = 0xFFFFFFFB. 3000000000 is above the
  // largest signed value, 2147483647, so its key is left out.
  d = Deliver(R"({"messageName":"chromeHtmlMessage","method_name":"GetElementLocation","left":-5,"top":3000000000})");
  ASSERT_TRUE(d.result);
  EXPECT_EQ(Number(d.result, DomCallKey::LocLeft), 0xFFFFFFFBu);
  EXPECT_FALSE(HasKey(d.result, DomCallKey::LocTop));

  d = Deliver(R"({"messageName":"chromeHtmlMessage","method_name":"GetAttributeByName","att_name":"a","att_value":"b"})");
  ASSERT_TRUE(d.result);
  EXPECT_EQ(Text(d.result, DomCallKey::AttName), "a");
  EXPECT_EQ(Text(d.result, DomCallKey::AttValue), "b");
  d = Deliver(R"({"messageName":"chromeHtmlMessage","method_name":"GetParentElement","id":"p","type":"div"})");
  ASSERT_TRUE(d.result);
  EXPECT_EQ(Text(d.result, DomCallKey::ElementType), "div");
  // An absent type and id read as empty text, and a windowId of 7.9 is cut to 7, not rounded to 8.
  d = Deliver(R"({"messageName":"chromeHtmlMessage","method_name":"GetElementById","windowId":7.9})");
  ASSERT_TRUE(d.result);
  EXPECT_EQ(Text(d.result, DomCallKey::ElementType), "");
  EXPECT_EQ(Text(d.result, DomCallKey::ElementId), "");
  EXPECT_EQ(Number(d.result, DomCallKey::WindowId), 7u) << "a real windowId is converted";

  d = Deliver(R"({"messageName":"chromeHtmlMessage","method_name":"IsInfobarVisible","visibility":true})");
  ASSERT_TRUE(d.result);
  EXPECT_EQ(Flag(d.result, DomCallKey::Visibility), 1);
  // A tabId given as text costs only its own key, while a windowId given as text ends the whole
  // answer with E_UNEXPECTED.
  d = Deliver(R"({"messageName":"chromeHtmlMessage","method_name":"SetInnerHtml","id":"q","tabId":"5"})");
  ASSERT_TRUE(d.result);
  EXPECT_FALSE(HasKey(d.result, DomCallKey::TabId)) << "a tabId that is no integer is left out";
}

// A missing result counts as a failure, and so does FAIL in upper or lower case. Other text counts
// as rendered, even when it is empty.
TEST_F(DomCallTest, RenderAnswersSayWhetherRenderingFailed) {
  const struct {
    const char* result;  // null: absent
    uint32_t failed;
  } cases[] = {{nullptr, 1}, {"\"FAIL\"", 1}, {"\"fail\"", 1}, {"\"ok\"", 0}, {"\"\"", 0}};
  for (const auto& c : cases) {
    // c.result is raw JSON that brings its own quotes, so it is pasted in as it stands; a null
    // pointer adds no member at all.
    std::string text = R"({"messageName":"chromeHtmlMessage","method_name":"RenderHtml","id":"x")";
    if (c.result != nullptr) text += std::string(",\"result\":") + c.result;
    auto d = Deliver(text + "}");
    ASSERT_TRUE(d.result) << text;
    EXPECT_EQ(Number(d.result, DomCallKey::RenderFailed), c.failed) << text;
    // The answer carries an id, but for RenderHtml it is not copied.
    EXPECT_FALSE(HasKey(d.result, DomCallKey::ElementId)) << text;
  }
}

// None of these answers may yield a result, and the code tells why. A missing method name gives
// E_INVALIDARG; a method name or windowId of the wrong type gives E_UNEXPECTED; a method's own
// member that is missing or of the wrong type mostly gives E_FAIL. A top of -2147483649, one below
// the smallest 32-bit integer, gives E_UNEXPECTED, although 3000000000 in the test above only lost
// its key.
TEST_F(DomCallTest, BrokenPageMethodAnswersDeliverNothing) {
  const struct {
    const char* answer;
    HRESULT expected;
    // Handed to Deliver. The one row with false holds an otherwise good answer, so its E_FAIL
    // comes from this alone.
    bool nameThread;
  } cases[] = {
      {R"({"messageName":"chromeHtmlMessage","id":"x"})", E_INVALIDARG, true},
      {R"({"messageName":"chromeHtmlMessage","method_name":5})", E_UNEXPECTED, true},
      {R"({"messageName":"chromeHtmlMessage","method_name":"GetElementText","text":"x"})", E_FAIL, false},
      {R"({"messageName":"chromeHtmlMessage","method_name":"GetElementText","id":5,"text":"x"})", E_FAIL, true},
      {R"({"messageName":"chromeHtmlMessage","method_name":"GetElementText","text":null})", E_FAIL, true},
      {R"({"messageName":"chromeHtmlMessage","method_name":"GetElementText","windowId":"7","text":"x"})",
       E_UNEXPECTED, true},
      {R"({"messageName":"chromeHtmlMessage","method_name":"GetElementText","windowId":[],"text":"x"})",
       E_UNEXPECTED, true},
      {R"({"messageName":"chromeHtmlMessage","method_name":"GetElementHtml","html":1})", E_FAIL, true},
      {R"({"messageName":"chromeHtmlMessage","method_name":"GetParentElement","type":{}})", E_FAIL, true},
      {R"({"messageName":"chromeHtmlMessage","method_name":"GetAttributeByName","att_value":3})", E_FAIL, true},
      {R"({"messageName":"chromeHtmlMessage","method_name":"RenderHtml","result":0})", E_FAIL, true},
      {R"({"messageName":"chromeHtmlMessage","method_name":"IsInfobarVisible","visibility":"true"})", E_FAIL, true},
      {R"({"messageName":"chromeHtmlMessage","method_name":"IsToolbarVisible"})", E_FAIL, true},
      {R"({"messageName":"chromeHtmlMessage","method_name":"GetElementLocation","top":-2147483649})", E_UNEXPECTED,
       true},
  };
  for (const auto& c : cases) {
    auto d = Deliver(c.answer, c.nameThread);
    EXPECT_EQ(d.handled, c.expected) << c.answer;
    EXPECT_FALSE(d.result) << c.answer;
  }
}

// The pass over an answer's text reads the plain ones (every answer above is also compared with
// the tree's reading where the pass reads it) and leaves to the tree what only the reader can
// tell: escapes, reals, integers past 32 bits, containers, more members than the pass notes, a
// method name that is no text, and HTML events.
TEST_F(DomCallTest, ThePassReadsPlainPageMethodAnswersAndLeavesTheRestToTheTree) {
  // Ends in a comma with the object still open, so that each case adds its own members and the
  // closing brace.
  const std::string start = R"({"messageName":"chromeHtmlMessage","method_name":"GetElementText","id":"e1",)";
  std::string many = start + R"("text":"x")";
  // Adds m0 to m11 to the four members already there, 16 in all. Each is plain by itself, so only
  // their number sends this answer to the tree.
  for (int i = 0; i < 12; ++i) many += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
  const struct {
    std::string answer;
    // Whether the pass reads the answer itself, which says nothing of success: a windowId of "7"
    // is plain, yet the answer is refused.
    bool plain;
  } cases[] = {
      {start + R"("tabId":5,"windowId":7,"text":" t)"
               "\xC3\xA9"
               R"(xt ","encrypted":true})",
       true},
      {start + R"("tabId":-2147483648,"windowId":null,"text":"","encrypted":"no","other":false})", true},
      {start + R"("windowId":true,"text":"x"})", true},
      {start + R"("windowId":"7","text":"x"})", true},
      {start + R"("windowId":7,"text":7})", true},
      {R"({"messageName":"chromeHtmlMessage","method_name":"GetElementLocation","top":10,"left":-5,"right":"r"})",
       true},
      {many + "}", false},
      {start + R"("text":"a\"b"})", false},
      {start + R"("text":"\u00e9"})", false},
      {start + R"("windowId":7.0,"text":"x"})", false},
      {start + R"("windowId":[],"text":"x"})", false},
      {start + R"("tabId":2147483648,"text":"x"})", false},
      {start + R"("text":"x","extra":{"a":1}})", false},
      {R"({"messageName":"chromeHtmlMessage","method_name":"GetElementLocation","top":1e1})", false},
      {R"({"messageName":"chromeHtmlMessage","method_name":5})", false},
      {R"({"messageName":"chromeHtmlMessage","id":"x"})", false},
  };
  for (const auto& c : cases) {
    const Delivery d = Deliver(c.answer);
    EXPECT_EQ(d.plain, c.plain) << c.answer;
  }
  JsonObjectScan::Scratch scratch;
  JsonObjectScan::TopLevel top;
  // The scan does accept this object as plain. It is the handler that declines it, with S_FALSE,
  // because the method is an HTML event.
  ASSERT_TRUE(JsonObjectScan::IsPlainObject(
      R"({"messageName":"chromeHtmlMessage","method_name":"htmlEvent","caller_thread_id":1})", scratch, &top));
  EXPECT_EQ(m_proxy->HandlePlainChromeHtmlMessage(top), S_FALSE);
}

// The URLs come back as a collection of wide strings keyed by their position in the array, beside
// the style.
TEST_F(DomCallTest, UrlAnnotationAnswersCarryWideUrlsAndTheirStyle) {
  auto d = Deliver(R"({"messageName":"collectURLsResponse","tabId":5,"windowId":7,
                      "annotateURLsArray":["http://a/","http://b/\u00e9\ud83d\ude00","c"],"dirStyle":"rtl"})");
  EXPECT_EQ(d.handled, S_OK);
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.result->GetCount(), 2u) << "tabId and windowId are not copied";
  qv::CObjectPtr<qv::IKeyValueCollection> list;
  ASSERT_TRUE(qv::GetKeyValueCollectionItem(d.result, DomCallKey::AnnotatedUrls, list));
  ASSERT_EQ(list->GetCount(), 3u);
  CStringW url;
  ASSERT_TRUE(qv::GetStringValueW(list, 1, url));
  // The escapes d83d and de00 are one surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  // They must arrive as that one character.
  EXPECT_EQ(qv::WString(url.GetString()), TEXT("http://b/\u00e9\U0001F600"));
  EXPECT_EQ(list->GetType(1), qv::ValueType::StringW);
  ASSERT_TRUE(qv::GetStringValueW(list, 2, url));
  EXPECT_EQ(qv::WString(url.GetString()), TEXT("c"));
  CStringW style;
  ASSERT_TRUE(qv::GetStringValueW(d.result, DomCallKey::DirStyle, style));
  EXPECT_EQ(qv::WString(style.GetString()), TEXT("rtl"));

  // When the array is absent, or is a text, a number or an empty object, the result still holds a
  // URL collection, with nothing in it.
  for (const char* urls : {"", R"(,"annotateURLsArray":"x")", R"(,"annotateURLsArray":{})",
                           R"(,"annotateURLsArray":7)"}) {
    d = Deliver(std::string(R"({"messageName":"collectURLsResponse","dirStyle":"ltr")") + urls + "}");
    ASSERT_TRUE(d.result) << urls;
    ASSERT_TRUE(qv::GetKeyValueCollectionItem(d.result, DomCallKey::AnnotatedUrls, list)) << urls;
    EXPECT_EQ(list->GetCount(), 0u) << urls;
  }
  // dirStyle must be present and be text, or the answer gives E_INVALIDARG. One entry that is no
  // string refuses the whole list, even between good ones. An object with members is refused as
  // well, unlike the empty object above.
  const struct {
    const char* answer;
    HRESULT expected;
  } broken[] = {
      {R"({"messageName":"collectURLsResponse","annotateURLsArray":["a"]})", E_INVALIDARG},
      {R"({"messageName":"collectURLsResponse","annotateURLsArray":["a"],"dirStyle":1})", E_INVALIDARG},
      {R"({"messageName":"collectURLsResponse","annotateURLsArray":["a",5,"b"],"dirStyle":"x"})", E_UNEXPECTED},
      {R"({"messageName":"collectURLsResponse","annotateURLsArray":{"a":"b"},"dirStyle":"x"})", E_UNEXPECTED},
  };
  for (const auto& c : broken) {
    d = Deliver(c.answer);
    EXPECT_EQ(d.handled, c.expected) << c.answer;
    EXPECT_FALSE(d.result) << c.answer;
  }
}

}  // namespace
