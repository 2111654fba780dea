// "chromeCallback": published on the tab with a document of its own; the page-analysis caller's
// answer may ask the extension to analyse the frame.
#include <gtest/gtest.h>

#include <string>

#include "IFrameworkEvents.h"
#include "PageMessagesFixture.h"
#include "dom/IDOMDocument.h"
#include "qvStringObject.h"
#include "qvWString.h"

namespace {

using bridge_test::Read;
using bridge_test::Text;

class ChromeCallback : public bridge_test::CPageMessagesFixture {
 protected:
  // `extra` goes in as raw JSON after the last field, so it has to begin with a comma, as in
  // `,"collectionData":5`. `origin` is not escaped either.
  std::string Message(const std::string& origin, uint32_t frameId, const std::string& extra = "") {
    return R"({"messageName":"chromeCallback","windowId":3,"tabId":7,"frameid":)" + std::to_string(frameId) +
           R"(,"origin":")" + origin + R"(","contentData":{"a":1},"documentURL":"http://a/")" + extra + "}";
  }
  // Requests that went to the extension, as their "callerId".
  std::vector<Json::Value> Requests() {
    // Whole messages in the order they were sent, so back() is the newest request.
    std::vector<Json::Value> out;
    for (const auto& sent : m_sender->SentMessages()) out.push_back(sent.json);
    return out;
  }
};

TEST_F(ChromeCallback, SubscribersSeeTheCallAndItsDocument) {
  struct Seen {
    qv::WString name, arguments, url;
    uint64_t requestId = 0, documentAddress = 0;
    HRESULT requestIdResult = E_UNEXPECTED;
  } seen;
  // Subscribed before tab 7 exists; the first dispatched message makes the tab and is already seen
  // here.
  OnEvent(7, EventTopic::ChromeCallback, [&](IEvent* event) {
    auto* call = static_cast<IChromeCallbackEvent*>(event);
    BSTR name = nullptr;
    qv::CObjectPtr<qv::IObject> args;
    ASSERT_EQ(call->GetNameAndArgs(&name, args.Receive()), S_OK);
    seen.name = Text(name);
    // The name is the caller's to free, after Text has read it.
    SysFreeString(name);
    qv::CObjectPtr<qv::IString> text;
    ASSERT_TRUE(qv::Succeeded(text.QueryFrom(args, qv::IID_IString)));
    seen.arguments = text->GetStringW();
    qv::CObjectPtr<qv::IObject> object;
    ASSERT_EQ(call->GetDocument(object.Receive()), S_OK);
    qv::CObjectPtr<IDOMDocument> document;
    ASSERT_TRUE(qv::Succeeded(document.QueryFrom(object, IID_IDOMDocument)));
    seen.url = Read(document.Get(), &IDOMDocument::GetUrl);
    // Kept as a number for comparison only; the document itself is not held beyond the callback.
    seen.documentAddress = reinterpret_cast<uintptr_t>(document.Get());
    // A failed ASSERT above leaves just this callback, not the test; requestIdResult then keeps
    // E_UNEXPECTED from before the first call, and the check after the dispatch fails.
    seen.requestIdResult = call->GetFrameId(&seen.requestId);
  });

  // Without "collectionData" the call is still published.
  EXPECT_EQ(Dispatch(Message("caller", 7)), S_OK);
  EXPECT_TRUE(Find(7)) << "the call made the tab";
  EXPECT_EQ(seen.name, TEXT("caller"));
  // "contentData" was an object, so it arrives as its JSON text, with the line break the writer
  // puts at the end.
  EXPECT_EQ(seen.arguments, TEXT("{\"a\":1}\n"));
  EXPECT_EQ(seen.url, TEXT("http://a/"));
  EXPECT_EQ(seen.requestIdResult, S_OK);
  EXPECT_EQ(seen.requestId, 7u);

  // Frame 0: the request id is the document's address.
  EXPECT_EQ(Dispatch(Message("caller", 0, R"(,"collectionData":{"e":[]})")), S_OK);
  EXPECT_EQ(seen.requestIdResult, S_OK);
  EXPECT_EQ(seen.requestId, seen.documentAddress);
  EXPECT_TRUE(Requests().empty());
}

// The table pins four conditions that must hold together: the origin begins with "qrz" in any
// case, the answer has an integer type, its low 16 bits read as a signed number are above zero,
// and the frame id is not 0.
TEST_F(ChromeCallback, OnlyAnIntegerAnswerOfThePageAnalysisCallerStartsTheAnalysis) {
  VARIANT answer;
  VariantInit(&answer);
  OnEvent(7, EventTopic::ChromeCallback, [&](IEvent* event) {
    // VT_EMPTY stands for a subscriber that sets no result at all. `answer` is captured by
    // reference, so one subscription serves every case.
    if (answer.vt != VT_EMPTY) static_cast<IChromeCallbackEvent*>(event)->SetResult(&answer);
  });
  struct Case {
    const char* origin;
    uint32_t frameId;
    VARTYPE type;
    int64_t value;
    bool analysed;
  };
  const Case cases[] = {
      {"QRZ", 5, VT_I4, 1, true},
      {"qRzAnything", 9, VT_UI1, 3, true},
      {"qrz", 5, VT_I8, 0x10001, true},   // only the low 16 bits count
      {"qrz", 5, VT_I4, 0x8000, false},   // negative in 16 bits
      {"qrz", 5, VT_I4, 0x10000, false},  // 0 in 16 bits
      {"qrz", 5, VT_BOOL, VARIANT_TRUE, false},
      {"qrz", 5, VT_R8, 1, false},
      {"qrz", 5, VT_EMPTY, 0, false},
      {"qrz", 5, VT_I2, 0, false},
      {"qrz", 0, VT_I4, 1, false},  // no frame to analyse
      {"qr", 5, VT_I4, 1, false},
      {"xqrz", 5, VT_I4, 1, false},
  };
  for (const Case& c : cases) {
    VariantClear(&answer);
    answer.vt = c.type;
    // VARIANT is a union, so the value goes into the member that matches vt. 0x8000 is a positive
    // 32768 in the 32-bit lVal and turns into -32768 only when cut to 16 bits.
    switch (c.type) {
      case VT_I4: answer.lVal = static_cast<LONG>(c.value); break;
      case VT_UI1: answer.bVal = static_cast<BYTE>(c.value); break;
      case VT_I8: answer.llVal = c.value; break;
      case VT_I2: answer.iVal = static_cast<SHORT>(c.value); break;
      case VT_BOOL: answer.boolVal = static_cast<VARIANT_BOOL>(c.value); break;
      case VT_R8: answer.dblVal = static_cast<double>(c.value); break;
      default: break;
    }
    // The sender keeps earlier messages, so a case is judged by growth: the second case starts at
    // 1 and must end at 2.
    const size_t before = m_sender->SentCount();
    // The call succeeds whether or not an analysis follows.
    EXPECT_EQ(Dispatch(Message(c.origin, c.frameId)), S_OK) << c.origin << " " << c.type;
    const auto requests = Requests();
    // An ASSERT, since back() below needs a non-empty list.
    ASSERT_EQ(requests.size(), before + (c.analysed ? 1u : 0u)) << c.origin << " " << c.type << " " << c.value;
    if (c.analysed) {
      const Json::Value& request = requests.back();
      EXPECT_EQ(request["callerId"].asString(), "PerformAnalysis");
      EXPECT_EQ(request["tabId"].asUInt(), 7u);
      EXPECT_EQ(request["frameid"].asUInt(), c.frameId);
      // The window is checked on the send itself, not in the JSON: the request goes to the window
      // the call came from.
      EXPECT_EQ(m_sender->SentMessages().back().windowId, 3u);
    }
  }
  VariantClear(&answer);
}

TEST_F(ChromeCallback, RefusedBeforeAnythingIsPublished) {
  int calls = 0;
  // Nobody subscribes to the topic yet: the publication reaches nobody, and no answer asks for the
  // analysis.
  EXPECT_EQ(Dispatch(Message("qrz", 5)), S_OK);
  // Subscribed after the accepted call above, so the count starts with the refused messages.
  OnEvent(7, EventTopic::ChromeCallback, [&](IEvent*) { ++calls; });
  // Each text breaks one field: no windowId, no frameid, a negative frameid, a numeric origin, no
  // contentData, a null documentURL, a tabId given as a string, a tabId of 0, a windowId of 0.
  for (const char* text : {
           R"({"messageName":"chromeCallback","tabId":7,"frameid":1,"origin":"o","contentData":"c","documentURL":"u"})",
           R"({"messageName":"chromeCallback","windowId":3,"tabId":7,"origin":"o","contentData":"c","documentURL":"u"})",
           R"({"messageName":"chromeCallback","windowId":3,"tabId":7,"frameid":-1,"origin":"o","contentData":"c","documentURL":"u"})",
           R"({"messageName":"chromeCallback","windowId":3,"tabId":7,"frameid":1,"origin":5,"contentData":"c","documentURL":"u"})",
           R"({"messageName":"chromeCallback","windowId":3,"tabId":7,"frameid":1,"origin":"o","documentURL":"u"})",
           R"({"messageName":"chromeCallback","windowId":3,"tabId":7,"frameid":1,"origin":"o","contentData":"c","documentURL":null})",
           R"({"messageName":"chromeCallback","windowId":3,"tabId":"7","frameid":1,"origin":"o","contentData":"c","documentURL":"u"})",
           R"({"messageName":"chromeCallback","windowId":3,"tabId":0,"frameid":1,"origin":"o","contentData":"c","documentURL":"u"})",
           R"({"messageName":"chromeCallback","windowId":0,"tabId":8,"frameid":1,"origin":"o","contentData":"c","documentURL":"u"})",
       }) {
    EXPECT_EQ(Dispatch(text), E_FAIL) << text;
  }
  EXPECT_EQ(calls, 0);
  // Tab 8 is named only by the message with window 0; an accepted call would have made the tab, a
  // refused one must not.
  EXPECT_FALSE(Find(8));
  // A "collectionData" of the wrong kind is only traced.
  EXPECT_EQ(Dispatch(Message("o", 1, R"(,"collectionData":5)")), S_OK);
  EXPECT_EQ(calls, 1);
  // Covers the first "qrz" message too: without a subscriber's answer nothing is asked of the
  // extension.
  EXPECT_EQ(m_sender->SentCount(), 0u);
}

}  // namespace
