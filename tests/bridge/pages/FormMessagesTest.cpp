// "FormEvent", "FormFillResult" and "OnSubmit": framework events on the tab, and the submitted text
// de-obfuscated from what the extension wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "IFrameworkEvents.h"
#include "ObfuscationHelper.h"
#include "PageMessagesFixture.h"
#include "dom/IDOMDocument.h"
#include "dom/IDOMElement.h"
#include "qvWString.h"

namespace {

using bridge_test::Read;
using bridge_test::Text;

// What the extension sends as "sourceData": the UTF-8 bytes sealed and written as base64 in lines
// of 76 characters.
std::string ObfuscateAsTheExtension(const std::string& utf8) {
  size_t length = 0;
  // The blob belongs to the caller and is given back with the length reported here.
  unsigned char* blob =
      fieldvalue::EncryptFieldValue(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), &length);
  // EXPECT and an early return, because ASSERT cannot be used in a function that returns a value.
  // The empty string tells the caller that sealing failed.
  EXPECT_NE(blob, nullptr);
  if (blob == nullptr) return "";
  char* text = fieldvalue::Base64EncodeWithBreaks({76, "\r\n"}, blob, length);
  // The encoded text is a buffer of its own, so the blob can go before the text is read.
  fieldvalue::FreeFieldBuffer(blob, length);
  EXPECT_NE(text, nullptr);
  std::string out = text != nullptr ? text : "";
  // Freed after the copy into `out`, with its length taken from the terminating zero.
  if (text != nullptr) fieldvalue::FreeFieldBuffer(text, std::strlen(text));
  return out;
}

// A JSON string literal of `text` with the line breaks escaped.
std::string JsonString(const std::string& text) {
  // The base64 text holds CR LF pairs, which JSON does not allow unescaped inside a string. The
  // writer also ends its output with a line break, dropped below so that the bare literal can be
  // joined into a larger message.
  Json::Value value(text);
  std::string written;
  JsonText::Write(value, written);
  while (!written.empty() && written.back() == '\n') written.pop_back();
  return written;
}

qv::WString TagName(qv::IObject* object) {
  qv::CObjectPtr<IDOMElement> element;
  // The marker keeps an object that is no element apart from an element whose tag name is empty,
  // which a submit without "elementData" yields.
  if (!qv::Succeeded(element.QueryFrom(object, IID_IDOMElement))) return TEXT("<no element>");
  return Read(element.Get(), &IDOMElement::GetTagName);
}

class FormMessages : public bridge_test::CPageMessagesFixture {};

TEST_F(FormMessages, FormEventKindValueAndElement) {
  struct Seen {
    // Start values no case expects: a kind still at 99 means the subscriber was not called.
    uint32_t kind = 99;
    uint64_t frameId = 99;
    HRESULT frameResult = E_UNEXPECTED;
    qv::WString tag;
  } seen;
  // Subscribed before the tab exists: the first message makes the tab and publishes on it.
  OnEvent(7, EventTopic::FormElement, [&](IEvent* event) {
    auto* form = static_cast<IFormElementEvent*>(event);
    form->GetEventKind(&seen.kind);
    seen.frameResult = form->GetFrameId(&seen.frameId);
    qv::CObjectPtr<qv::IObject> element;
    form->GetElement(element.Receive());
    seen.tag = TagName(element);
  });
  struct Case {
    const char* eventType;
    const char* elementData;
    uint32_t frameId;
    uint32_t kind;
  };
  // "click" gives kind 4 whatever its case; other text gives 0, the empty string and the longer
  // "clicks" included. Frame ids come back unchanged from 0 up to 4294967295, the largest 32-bit
  // value.
  const Case cases[] = {
      {"click", R"("{\"tagName\":\"INPUT\"}")", 0, 4},
      {"CLICK", R"({"tagName":"FORM"})", 12, 4},  // an object is taken as its JSON text
      {"cLiCk", R"("{\"tagName\":\"A\"}")", 4294967295u, 4},
      {"change", R"("{\"tagName\":\"INPUT\"}")", 3, 0},
      {"", R"("{\"tagName\":\"INPUT\"}")", 3, 0},
      {"clicks", R"("{\"tagName\":\"INPUT\"}")", 3, 0},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so values left by the one before cannot make it pass.
    seen = Seen{};
    // `elementData` is joined in as raw JSON; the string cases therefore bring their own quotes
    // and escapes.
    const std::string text = std::string(R"({"messageName":"FormEvent","windowId":3,"tabId":7,"frameid":)") +
                             std::to_string(c.frameId) + R"(,"formEventType":")" + c.eventType +
                             R"(","elementData":)" + c.elementData + "}";
    EXPECT_EQ(Dispatch(text), S_OK) << text;
    EXPECT_EQ(seen.kind, c.kind) << text;
    EXPECT_EQ(seen.frameResult, S_OK) << text;
    EXPECT_EQ(seen.frameId, c.frameId) << text;
  }
  // Checked once, after the loop, so it speaks for the last case.
  EXPECT_EQ(seen.tag, TEXT("INPUT"));
  EXPECT_TRUE(Find(7));

  // No frameid, no formEventType, a number as elementData, a negative frameid and a tabId of 0. A
  // missing formEventType is refused although an empty one was accepted above.
  for (const char* text : {
           R"({"messageName":"FormEvent","windowId":3,"tabId":7,"formEventType":"click","elementData":"{}"})",
           R"({"messageName":"FormEvent","windowId":3,"tabId":7,"frameid":1,"elementData":"{}"})",
           R"({"messageName":"FormEvent","windowId":3,"tabId":7,"frameid":1,"formEventType":"click","elementData":3})",
           R"({"messageName":"FormEvent","windowId":3,"tabId":7,"frameid":-1,"formEventType":"click","elementData":"{}"})",
           R"({"messageName":"FormEvent","windowId":3,"tabId":0,"frameid":1,"formEventType":"click","elementData":"{}"})",
       }) {
    seen = Seen{};
    EXPECT_EQ(Dispatch(text), E_FAIL) << text;
    EXPECT_EQ(seen.kind, 99u) << text;
  }
}

TEST_F(FormMessages, FormFillResultIsPublishedAsItCame) {
  // Nobody listens yet: the publication reaches nobody, which is no failure on the event bus.
  EXPECT_EQ(Dispatch(R"({"messageName":"FormFillResult","windowId":3,"tabId":8,"verifiedData":"ok"})"), S_OK);
  EXPECT_TRUE(Find(8));

  // The subscription starts after the first message, which is not replayed: the three entries
  // expected below come from the three dispatches that follow.
  std::vector<std::pair<HRESULT, qv::WString>> seen;
  OnEvent(8, EventTopic::FormFillResult, [&](IEvent* event) {
    BSTR data = nullptr;
    const HRESULT hr = static_cast<IFormFillResultEvent*>(event)->GetVerifiedData(&data);
    seen.emplace_back(hr, Text(data));
    // `data` starts as null and SysFreeString accepts null, so a getter that hands out nothing
    // needs no branch here.
    SysFreeString(data);
  });
  EXPECT_EQ(Dispatch(R"({"messageName":"FormFillResult","windowId":3,"tabId":8,"verifiedData":"ok"})"), S_OK);
  EXPECT_EQ(Dispatch(R"({"messageName":"FormFillResult","windowId":3,"tabId":8,"verifiedData":{"v":[1]}})"), S_OK);
  // Published, but there is nothing to read.
  EXPECT_EQ(Dispatch(R"({"messageName":"FormFillResult","windowId":3,"tabId":8,"verifiedData":""})"), S_OK);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(S_OK, qv::WString(TEXT("ok"))));
  // An object is handed on as its JSON text, ending in the writer's line break.
  EXPECT_EQ(seen[1], std::make_pair(S_OK, qv::WString(TEXT("{\"v\":[1]}\n"))));
  EXPECT_EQ(seen[2].first, E_FAIL);

  // No verifiedData, a boolean in its place, no windowId and a negative tabId; none of them may
  // add to `seen`.
  for (const char* text : {
           R"({"messageName":"FormFillResult","windowId":3,"tabId":8})",
           R"({"messageName":"FormFillResult","windowId":3,"tabId":8,"verifiedData":true})",
           R"({"messageName":"FormFillResult","tabId":8,"verifiedData":"ok"})",
           R"({"messageName":"FormFillResult","windowId":3,"tabId":-8,"verifiedData":"ok"})",
       }) {
    EXPECT_EQ(Dispatch(text), E_FAIL) << text;
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(m_sender->SentCount(), 0u) << "form messages are never answered";
}

TEST_F(FormMessages, OnSubmitCarriesTheDeobfuscatedTextTheDocumentAndTheForm) {
  struct Seen {
    int count = 0;
    qv::WString text, url, title, tag;
    HRESULT titleResult = E_UNEXPECTED;
    uint64_t tabId = 0, windowId = 0;
  } seen;
  OnEvent(9, EventTopic::FormSubmit, [&](IEvent* event) {
    auto* submit = static_cast<IFormSubmitEvent*>(event);
    // Counted first, so a failed ASSERT further down still shows that the event arrived.
    ++seen.count;
    submit->GetText(&seen.text);
    qv::CObjectPtr<qv::IObject> object;
    submit->GetDocument(object.Receive());
    qv::CObjectPtr<IDOMDocument> document;
    ASSERT_TRUE(qv::Succeeded(document.QueryFrom(object, IID_IDOMDocument)));
    seen.url = Read(document.Get(), &IDOMDocument::GetUrl);
    seen.title = Read(document.Get(), &IDOMDocument::GetTitle, &seen.titleResult);
    document->GetTabId(&seen.tabId);
    document->GetWindowId(&seen.windowId);
    // `object` is used again for the form, so it lets go of the document first; `document` holds
    // its own reference.
    object.Release();
    submit->GetForm(object.Receive());
    seen.tag = TagName(object);
  });

  // The bytes are spelled out so that the input does not hang on the source file's encoding: 10
  // bytes of UTF-8 that must come back as 8 characters. The letters after the escapes are no hex
  // digits, so each escape ends where it should.
  const std::string secret = ObfuscateAsTheExtension("p\xC3\xA4ssw\xC3\xB6rd");  // "pässwörd" in UTF-8
  ASSERT_FALSE(secret.empty());
  // Ends in a comma, so whatever is joined to it must begin with a field.
  const std::string head = R"({"messageName":"OnSubmit","windowId":4,"tabId":9,)";
  EXPECT_EQ(Dispatch(head + R"("documentURL":"https://a.example/login","documentTitle":"Sign in",)" +
                     R"("elementData":{"tagName":"FORM"},"sourceData":)" + JsonString(secret) + "}"),
            S_OK);
  ASSERT_EQ(seen.count, 1);
  EXPECT_EQ(seen.text, TEXT("pässwörd"));
  EXPECT_EQ(seen.url, TEXT("https://a.example/login"));
  EXPECT_EQ(seen.title, TEXT("Sign in"));
  EXPECT_EQ(seen.tag, TEXT("FORM"));
  EXPECT_EQ(seen.tabId, 9u);
  EXPECT_EQ(seen.windowId, 4u);

  // Without a title, an element or a URL the form is still published.
  seen = Seen{};
  EXPECT_EQ(Dispatch(head + R"("sourceData":)" + JsonString(ObfuscateAsTheExtension("x")) + "}"), S_OK);
  EXPECT_EQ(seen.count, 1);
  EXPECT_EQ(seen.text, TEXT("x"));
  EXPECT_EQ(seen.title, TEXT(""));
  EXPECT_EQ(seen.tag, TEXT(""));

  // Refused before anything is published.
  std::string tampered = secret;
  // Position 30 lies in the first line of 76 characters, so a base64 character is changed and not
  // a line break. It becomes another valid one, so the refusal cannot rest on an illegal
  // character.
  tampered[30] = tampered[30] == 'A' ? 'B' : 'A';
  // Intact sealed text, so that in the cases using it the other field is the reason for the
  // refusal.
  const std::string good = R"("sourceData":)" + JsonString(secret);
  // After the bad sourceData values come a wrongly typed URL and title, then window and tab ids
  // that are missing, null, a string or negative.
  for (const std::string& text : {
           head + R"("documentTitle":"t"})",                               // no sourceData
           head + R"("sourceData":5})",
           head + R"("sourceData":"not obfuscated"})",
           head + R"("sourceData":)" + JsonString(tampered) + "}",
           head + R"("documentURL":5,)" + good + "}",                     // a number as the URL
           head + R"("documentTitle":["t"],)" + good + "}",
           std::string(R"({"messageName":"OnSubmit","tabId":9,)") + good + "}",
           std::string(R"({"messageName":"OnSubmit","windowId":4,)") + good + "}",
           std::string(R"({"messageName":"OnSubmit","windowId":4,"tabId":null,)") + good + "}",
           std::string(R"({"messageName":"OnSubmit","windowId":"4","tabId":9,)") + good + "}",
           std::string(R"({"messageName":"OnSubmit","windowId":4,"tabId":-9,)") + good + "}",
       }) {
    seen = Seen{};
    EXPECT_EQ(Dispatch(text), E_FAIL) << text;
    // The count shows that the refusal came before publication, which the E_FAIL alone would not.
    EXPECT_EQ(seen.count, 0) << text;
  }
  EXPECT_EQ(m_sender->SentCount(), 0u);
}

}  // namespace
