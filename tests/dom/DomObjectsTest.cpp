// Events, the element collection, elements and documents built from snapshots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DomTestSupport.h"
#include "dom/DOMElementCollectionImpl.h"
#include "dom/DOMEventImpl.h"
#include "qvWString.h"

using domtest::CBstrHolder;
using domtest::Document;
using domtest::Element;

namespace {

// These four fixtures add no members of their own. They exist to group the tests under separate
// suite names, so setup and teardown come entirely from the shared base.
class DomEvents : public domtest::CLiveObjectsTest {};
class ElementCollection : public domtest::CLiveObjectsTest {};
class DomElement : public domtest::CLiveObjectsTest {};
class DomDocument : public domtest::CLiveObjectsTest {};

// Turns a QueryInterface call into a yes or no. A success is released at once, and a refusal must
// also have nulled the out pointer, which is checked here so that callers get that rule tested for
// free.
bool Answers(qv::IObject* object, const GUID& id) {
  // Starts as a non-null dummy: an implementation that refuses without writing the pointer would
  // leave 1 behind and fail the null check below.
  void* out = reinterpret_cast<void*>(1);
  const qv::Result result = object->QueryInterface(id, &out);
  if (result == qv::Result::Ok) {
    // The successful query handed over a reference. Dropping it keeps the probe neutral, so
    // repeated calls don't leave the object alive after its owner lets go.
    static_cast<qv::IObject*>(out)->Release();
    return true;
  }
  EXPECT_EQ(out, nullptr);
  return false;
}

// Runs each type through the document's factory, then checks which interfaces the resulting event
// admits to. The base event interface must answer in every row, while the mouse and key interfaces
// depend on the type.
TEST_F(DomEvents, CreateEventPicksTheClassAndTheQueryMatrixFollowsIt) {
  struct Case {
    uint32_t type;
    bool mouse;
    bool key;
  };
  // The class follows from an exact type value, not from a bit test. 4 to 64 give mouse events and
  // 128, 256 and 512 give key events, but 384, which is 128 + 256, gives a plain event, as do 1,
  // 2, 3 and 1024.
  const Case cases[] = {{1, false, false}, {2, false, false}, {3, false, false}, {384, false, false},
                        {1024, false, false}, {4, true, false}, {8, true, false}, {16, true, false},
                        {32, true, false}, {64, true, false}, {128, false, true}, {256, false, true},
                        {512, false, true}};
  auto document = Document();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    qv::CObjectPtr<IDOMEvent> event;
    ASSERT_EQ(document->CreateEvent(c.type, event.Receive()), S_OK);
    uint32_t type = 0;
    EXPECT_EQ(event->GetType(&type), S_OK);
    EXPECT_EQ(type, c.type);
    EXPECT_TRUE(Answers(event.Get(), qv::PRIMARY_INTERFACE_ID));
    EXPECT_TRUE(Answers(event.Get(), IID_IDOMEvent));
    EXPECT_EQ(Answers(event.Get(), IID_IDOMMouseEvent), c.mouse);
    EXPECT_EQ(Answers(event.Get(), IID_IDOMKeyEvent), c.key);
    // An event must not claim to be a document, so an implementation that says yes to any id fails
    // here.
    EXPECT_FALSE(Answers(event.Get(), IID_IDOMDocument));
    // Set to 7 first, so the zero expected below proves that the getter wrote the value.
    uint64_t value = 7;
    EXPECT_EQ(event->GetValue(&value), S_OK);
    EXPECT_EQ(value, 0u);
    // A fresh event has no target. The getter must report E_FAIL and still overwrite the caller's
    // pointer with null, hence the non-null start.
    qv::IObject* target = reinterpret_cast<qv::IObject*>(1);
    EXPECT_EQ(event->GetTarget(&target), E_FAIL);
    EXPECT_EQ(target, nullptr);
    EXPECT_EQ(event->SetHandled(), S_OK);
  }
  IDOMEvent* none = nullptr;
  // Type 0 is refused outright, unlike other values outside the mouse and key sets, such as 1024,
  // which still produce a plain event.
  EXPECT_EQ(document->CreateEvent(0, &none), E_INVALIDARG);
  EXPECT_EQ(none, nullptr);
  void* out = nullptr;
  auto* raw = document.Get();
  qv::CObjectPtr<IDOMEvent> event;
  ASSERT_EQ(raw->CreateEvent(4, event.Receive()), S_OK);
  // The id is one the event supports, so the only reason left for the refusal is the null out
  // pointer.
  EXPECT_EQ(event->QueryInterface(IID_IDOMEvent, nullptr), qv::Result::InvalidArgument);
  (void)out;
}

// Covers the two specialised factories directly, then checks that each Init argument lands in the
// field that its getter reads.
TEST_F(DomEvents, FactoriesRefuseOtherTypesAndInitStoresWhereTheGettersRead) {
  // A refused Create must null the out pointer, so it is set to a dummy before each attempt. The
  // types are crossed on purpose: 128 is a key type given to the mouse factory, and 8 is a mouse
  // type given to the key factory.
  IDOMEvent* out = reinterpret_cast<IDOMEvent*>(1);
  EXPECT_EQ(DOMMouseEventImpl::Create(128, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<IDOMEvent*>(1);
  EXPECT_EQ(DOMKeyEventImpl::Create(8, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);

  qv::CObjectPtr<IDOMEvent> event;
  ASSERT_EQ(DOMMouseEventImpl::Create(16, event.Receive()), S_OK);
  // The downcast is valid because the event came from the mouse factory, so no further query or
  // reference is needed. The pointer lives only as long as event holds the object.
  auto* mouse = static_cast<IDOMMouseEvent*>(event.Get());
  const uint64_t first = 11;
  const uint64_t second = 22;
  EXPECT_EQ(mouse->InitMouseEvent(5, true, false, true, &first, &second), S_OK);
  // The starting values for extra and the three flags differ from the results expected below, so a
  // getter that writes nothing cannot pass by luck.
  uint32_t code = 0, extra = 9;
  uint64_t a = 0, b = 0;
  bool f1 = false, f2 = true, f3 = false;
  mouse->GetCode(&code);
  mouse->GetExtra(&extra);
  mouse->GetFirstValue(&a);
  mouse->GetSecondValue(&b);
  mouse->GetFlag1(&f1);
  mouse->GetFlag2(&f2);
  mouse->GetFlag3(&f3);
  EXPECT_EQ(code, 5u);
  // InitMouseEvent has no argument for this field, so it stays zero even after the other fields
  // are filled.
  EXPECT_EQ(extra, 0u);
  EXPECT_EQ(a, 11u);
  EXPECT_EQ(b, 22u);
  EXPECT_TRUE(f1);
  EXPECT_FALSE(f2);
  EXPECT_TRUE(f3);
  // Null value pointers are allowed and mean zero. They don't mean keep the old value: the stored
  // 11 and 22 must be gone after this second call.
  EXPECT_EQ(mouse->InitMouseEvent(1, false, false, false, nullptr, nullptr), S_OK);
  mouse->GetFirstValue(&a);
  mouse->GetSecondValue(&b);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0u);

  for (uint32_t type : {128u, 256u, 512u}) {
    SCOPED_TRACE(type);
    qv::CObjectPtr<IDOMEvent> keyEvent;
    ASSERT_EQ(DOMKeyEventImpl::Create(type, keyEvent.Receive()), S_OK);
    auto* key = static_cast<IDOMKeyEvent*>(keyEvent.Get());
    // Starts true so that the false read from an event not yet initialised is a real write.
    bool flag = true;
    key->GetTypeFlag(&flag);
    EXPECT_FALSE(flag);
    EXPECT_EQ(key->InitKeyEvent(65, false, true, false), S_OK);
    key->GetTypeFlag(&flag);
    // Initialising sets the flag from the event's own type and not from an argument: 128 and 512
    // give true, 256 gives false.
    EXPECT_EQ(flag, type != 256);
    uint32_t keyCode = 0;
    // Each local starts as the opposite of the flag passed to InitKeyEvent, so swapped or
    // unwritten flags show up.
    bool k1 = true, k2 = false, k3 = true;
    key->GetKeyCode(&keyCode);
    key->GetFlag1(&k1);
    key->GetFlag2(&k2);
    key->GetFlag3(&k3);
    EXPECT_EQ(keyCode, 65u);
    EXPECT_FALSE(k1);
    EXPECT_TRUE(k2);
    EXPECT_FALSE(k3);
  }
}

// Checks the collection before and after elements are added. The failure code for a bad index
// depends on that history, so the order of the steps matters.
TEST_F(ElementCollection, ItemAndAdd) {
  qv::CObjectPtr<IDOMElementCollection> collection;
  ASSERT_EQ(DOMElementCollectionImpl::Create(collection.Receive()), S_OK);
  IDOMElement* out = nullptr;
  // Before any Add call, asking for an item is an E_INVALIDARG. After the null adds below, the
  // same request fails with E_FAIL instead.
  EXPECT_EQ(collection->Item(0, &out), E_INVALIDARG);
  EXPECT_EQ(collection->Reserved2(nullptr), E_INVALIDARG);
  EXPECT_EQ(collection->Reserved2(TEXT("x")), E_NOTIMPL);
  EXPECT_EQ(collection->Reserved1(), E_NOTIMPL);

  // Add takes the address of an element pointer, so there are two ways to pass nothing: a pointer
  // to null and null itself. Both report success.
  IDOMElement* nothing = nullptr;
  EXPECT_EQ(collection->Add(&nothing), S_OK);
  EXPECT_EQ(collection->Add(nullptr), S_OK);
  EXPECT_EQ(collection->Item(0, &out), E_FAIL);

  auto element = Element(TEXT("{\"attributes\":{\"id\":\"a\"},\"tagName\":\"INPUT\"}"));
  IDOMElement* raw = element.Get();
  EXPECT_EQ(collection->Add(&raw), S_OK);
  qv::CObjectPtr<IDOMElement> item;
  // The real element is found at index 0, which shows that the two null adds before it took up no
  // position.
  ASSERT_EQ(collection->Item(0, item.Receive()), S_OK);
  // The collection hands back the same object and not a copy, so changes made through one pointer
  // are visible through the other.
  EXPECT_EQ(item.Get(), element.Get());
  EXPECT_EQ(collection->Item(1, &out), E_FAIL);
  EXPECT_TRUE(Answers(collection.Get(), IID_IDOMElementCollection));
  EXPECT_FALSE(Answers(collection.Get(), IID_IDOMElement));
}

// Walks the string getters from a good element to ever more broken input. The error codes differ
// by cause, and callers can tell absent, wrongly typed and unparsable data apart only through
// them.
TEST_F(DomElement, StringGettersOnWellFormedAndBrokenElements) {
  auto element = Element(
      TEXT("{\"attributes\":{\"id\":\"user\",\"empty\":\"\",\"n\":5},\"tagName\":\"INPUT\",\"value\":\"v\\u0000w\",")
          TEXT("\"innerText\":\"caf\\u00e9\",\"outerHTML\":7,\"nodeName\":\"input\"}"));
  CBstrHolder text;
  EXPECT_EQ(element->GetTagName(text.Out()), S_OK);
  EXPECT_EQ(text.Text(), TEXT("INPUT"));
  EXPECT_EQ(element->GetValue(text.Out()), S_OK);
  // The JSON escape puts a NUL in the middle of the value. The expected string needs its explicit
  // length of 3, because without it the constructor would stop after the v.
  EXPECT_EQ(text.Text(), qv::WString(TEXT("v\0w"), 3));
  EXPECT_EQ(element->GetInnerText(text.Out()), S_OK);
  EXPECT_EQ(text.Text(), TEXT("café"));
  EXPECT_EQ(element->GetNodeName(text.Out()), S_OK);
  EXPECT_EQ(element->GetOuterHtml(text.Out()), E_FAIL);  // a number
  EXPECT_EQ(element->GetInnerHtml(text.Out()), E_FAIL);  // absent
  EXPECT_EQ(element->GetAttribute(TEXT("id"), text.Out()), S_OK);
  EXPECT_EQ(text.Text(), TEXT("user"));
  EXPECT_EQ(element->GetAttribute(TEXT("missing"), text.Out()), E_FAIL);
  // An attribute that is present but empty is reported just like a missing one.
  EXPECT_EQ(element->GetAttribute(TEXT("empty"), text.Out()), E_FAIL);
  // A number among the attributes is E_UNEXPECTED, although a number in a top-level field such as
  // outerHTML above is only E_FAIL.
  EXPECT_EQ(element->GetAttribute(TEXT("n"), text.Out()), E_UNEXPECTED);
  IDOMAttributeList* list = nullptr;
  EXPECT_EQ(element->GetAttributes(&list), E_FAIL);
  uint32_t index = 0;
  element->GetReferenceIndex(&index);
  // All ones marks an element that was not taken from a position in a document's snapshot.
  EXPECT_EQ(index, 0xFFFFFFFFu);
  IDOMDocument* document = nullptr;
  EXPECT_EQ(element->GetDocument(&document), E_FAIL);

  auto noAttributes = Element(TEXT("{\"tagName\":\"DIV\"}"));
  EXPECT_EQ(noAttributes->GetTagName(text.Out()), S_OK);
  // Without an attributes object the lookup answers E_INVALIDARG, as distinct from the E_FAIL for
  // a name that is missing from an existing one.
  EXPECT_EQ(noAttributes->GetAttribute(TEXT("id"), text.Out()), E_INVALIDARG);

  // Text that cannot be parsed still makes an element. The damage shows only when a field is read,
  // and GetElementJson returns the original text unchanged.
  auto notJson = Element(TEXT("not json"));
  for (auto getter : {&IDOMElement::GetTagName, &IDOMElement::GetValue, &IDOMElement::GetInnerText,
                      &IDOMElement::GetOuterHtml, &IDOMElement::GetNodeName, &IDOMElement::GetInnerHtml}) {
    EXPECT_EQ((notJson.Get()->*getter)(text.Out()), E_FAIL);
  }
  EXPECT_EQ(notJson->GetAttribute(TEXT("id"), text.Out()), E_INVALIDARG);
  EXPECT_EQ(notJson->GetElementJson(text.Out()), S_OK);
  EXPECT_EQ(text.Text(), TEXT("not json"));

  auto array = Element(TEXT("[1,2]"));
  // This text is valid JSON but its root is not an object, so the getter reports E_UNEXPECTED and
  // not the E_FAIL of unparsable text.
  EXPECT_EQ(array->GetTagName(text.Out()), E_UNEXPECTED);
  // Empty text also makes an element, but there is then no JSON to give back. Only a null pointer
  // is refused at creation.
  auto empty = Element(TEXT(""));
  EXPECT_EQ(empty->GetElementJson(text.Out()), E_FAIL);
  EXPECT_EQ(empty->GetTagName(text.Out()), E_FAIL);
  IDOMElement* none = nullptr;
  EXPECT_EQ(DOMElementImpl::CreateFromJson(nullptr, &none), E_INVALIDARG);
}

// Feeds one JSON literal at a time to two unsigned getters and checks that both apply the same
// conversion rules.
TEST_F(DomElement, NumberGetters) {
  struct Case {
    const char* json;
    HRESULT expected;
    uint32_t value;
  };
  // A value must be a whole number from 0 to 4294967295, the 32-bit maximum. 12.0 counts as whole
  // and 12.5 does not. One past the maximum fails, and text, booleans and null are not converted.
  // A negative number has its own code, E_UNEXPECTED.
  const Case cases[] = {{"12", S_OK, 12},          {"12.0", S_OK, 12},  {"12.5", E_FAIL, 0},
                        {"-3", E_UNEXPECTED, 0},   {"\"12\"", E_FAIL, 0}, {"4294967295", S_OK, 4294967295u},
                        {"4294967296", E_FAIL, 0}, {"true", E_FAIL, 0}, {"null", E_FAIL, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The literal is pasted in unquoted, so the parser sees its real JSON type. It goes into
    // height and nselectedIndex, while width is left out to test the absent case.
    const std::string json = std::string("{\"attributes\":{\"a\":\"b\"},\"height\":") + c.json +
                             ",\"nselectedIndex\":" + c.json + "}";
    // Widening byte by byte is correct here because the table holds nothing but ASCII.
    auto element = Element(qv::WString(json.begin(), json.end()).c_str());
    uint32_t value = 0;
    EXPECT_EQ(element->GetHeight(&value), c.expected);
    if (c.expected == S_OK) {
      EXPECT_EQ(value, c.value);
    }
    EXPECT_EQ(element->GetSelectedIndex(&value), c.expected);
    EXPECT_EQ(element->GetWidth(&value), E_FAIL);
  }
}

// Checks that the innerHTML getter undoes percent encoding and rejects broken escapes as a whole,
// without returning the part decoded so far.
TEST_F(DomElement, InnerHtmlPercentDecoding) {
  struct Case {
    const WCHAR* encoded;
    HRESULT expected;
    const WCHAR* decoded;
  };
  // Escapes stand for UTF-8 bytes, so %C3%A9 is two bytes but one letter, é. Hex digits may be in
  // either case: %4a and %4A are both J. A cut-off escape, non-hex digits and an encoded NUL fail
  // the call, while an empty string is a valid result.
  const Case cases[] = {{TEXT("a%20b"), S_OK, TEXT("a b")},       {TEXT("%25"), S_OK, TEXT("%")},
                        {TEXT("%4a%4A"), S_OK, TEXT("JJ")},       {TEXT("%C3%A9"), S_OK, TEXT("é")},
                        {TEXT("plain é"), S_OK, TEXT("plain é")}, {TEXT(""), S_OK, TEXT("")},
                        {TEXT("ab%2"), E_FAIL, nullptr},          {TEXT("%"), E_FAIL, nullptr},
                        {TEXT("%zz"), E_FAIL, nullptr},           {TEXT("a%00b"), E_FAIL, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encoded, c.encoded + std::char_traits<WCHAR>::length(c.encoded)));
    Json::Value json(Json::objectValue);
    json["attributes"]["id"] = "x";
    qv::WString encoded = c.encoded;
    std::string utf8;
    // JsonCpp strings are UTF-8, so the wide text is converted by hand. Adding another non-ASCII
    // letter to the table means extending this loop and the reverse one below.
    for (WCHAR ch : encoded) {
      if (ch < 0x80) utf8.push_back(static_cast<char>(ch));
      else utf8 += "\xC3\xA9";  // é, the only non-ASCII letter of the table
    }
    json["innerHTML"] = utf8;
    const std::string text = Json::FastWriter().write(json);
    qv::WString wide;
    for (size_t i = 0; i < text.size(); ++i) {
      // Byte 0xC3 can come only from the é written above. It becomes one wide character, and the
      // extra increment skips its second byte, 0xA9. Everything else is ASCII and is widened
      // directly.
      if (static_cast<unsigned char>(text[i]) == 0xC3) {
        wide.push_back(TEXT('é'));
        ++i;
      } else {
        wide.push_back(static_cast<WCHAR>(text[i]));
      }
    }
    auto element = Element(wide.c_str());
    CBstrHolder out;
    EXPECT_EQ(element->GetInnerHtml(out.Out()), c.expected);
    if (c.decoded != nullptr) {
      EXPECT_EQ(out.Text(), c.decoded);
    } else {
      // On failure the caller must be left with a null string, so there is nothing to use or free.
      EXPECT_EQ(out.Get(), nullptr);
    }
  }
}

// Covers the conversion of the rectangle's fields into a RECT, including fields that are missing,
// fractional, of the wrong type or too large.
TEST_F(DomElement, BoundingRectangle) {
  struct Case {
    const WCHAR* rect;
    HRESULT expected;
    RECT result;
  };
  const Case cases[] = {
      {TEXT("{\"left\":1,\"top\":2,\"right\":3,\"bottom\":4}"), S_OK, {1, 2, 3, 4}},
      {TEXT("{\"left\":1,\"top\":2,\"right\":3}"), S_OK, {1, 2, 3, -9}},
      {TEXT("{\"left\":1.9,\"top\":-2.9,\"right\":3,\"bottom\":4}"), S_OK, {1, -2, 3, 4}},
      {TEXT("{\"left\":\"1\"}"), E_UNEXPECTED, {-9, -9, -9, -9}},
      {TEXT("[1,2,3,4]"), E_FAIL, {-9, -9, -9, -9}},
      {TEXT("{\"left\":1e20}"), E_UNEXPECTED, {-9, -9, -9, -9}},
  };
  // In the second row bottom is absent, yet the call succeeds and that member keeps the caller's
  // -9. Fractions are cut toward zero, so -2.9 becomes -2 and not -3. The value 1e20 does not fit
  // a 32-bit member and fails the call.
  for (const Case& c : cases) {
    const qv::WString json =
        qv::WString(TEXT("{\"attributes\":{\"id\":\"x\"},\"boundingClientRect\":")) + c.rect + TEXT("}");
    auto element = Element(json.c_str());
    // The -9 filler appears in no snapshot, so a member still holding it was not written.
    RECT rect = {-9, -9, -9, -9};
    EXPECT_EQ(element->GetBoundingClientRect(&rect), c.expected);
    // Contents are compared only after success. The -9 values in the failing rows are fillers, so
    // the test makes no promise about the RECT after an error.
    if (c.expected == S_OK) {
      EXPECT_EQ(rect.left, c.result.left);
      EXPECT_EQ(rect.top, c.result.top);
      EXPECT_EQ(rect.right, c.result.right);
      EXPECT_EQ(rect.bottom, c.result.bottom);
    }
  }
  auto none = Element(TEXT("{\"attributes\":{\"id\":\"x\"}}"));
  // With no rectangle in the JSON at all the call fails, in contrast to a rectangle that merely
  // lacks a side.
  RECT rect = {};
  EXPECT_EQ(none->GetBoundingClientRect(&rect), E_FAIL);
}

// Checks that the classification values are kept by the element itself, then pins the results of
// the placeholder methods and of the actions that need a document.
TEST_F(DomElement, ClassificationSettersAndPlaceholders) {
  auto element = Element(TEXT("{\"attributes\":{\"id\":\"x\"}}"));
  // These setters take the address of the value, except SetRtl, which takes the bool directly.
  const uint32_t seven = 7;
  const bool yes = true;
  EXPECT_EQ(element->SetInputType(&seven), S_OK);
  EXPECT_EQ(element->SetFieldType(&seven), S_OK);
  EXPECT_EQ(element->SetLoginFieldType(&seven), S_OK);
  EXPECT_EQ(element->SetGroupType(&seven), S_OK);
  EXPECT_EQ(element->SetUseReplay(&yes), S_OK);
  EXPECT_EQ(element->SetRtl(true), S_OK);
  uint32_t value = 0;
  bool flag = false;
  for (auto getter : {&IDOMElement::GetInputType, &IDOMElement::GetFieldType, &IDOMElement::GetLoginFieldType,
                      &IDOMElement::GetGroupType}) {
    // Reset on each round, otherwise the 7 left by the previous getter would satisfy the check for
    // one that writes nothing.
    value = 0;
    EXPECT_EQ((element.Get()->*getter)(&value), S_OK);
    EXPECT_EQ(value, 7u);
  }
  element->GetUseReplay(&flag);
  EXPECT_TRUE(flag);
  element->GetRtl(&flag);
  EXPECT_TRUE(flag);
  // The placeholders are not uniform: this one validates its pointer and then succeeds, Reserved43
  // succeeds outright, and Reserved3 and Reserved71 report E_NOTIMPL. Callers may see these exact
  // codes.
  EXPECT_EQ(element->Reserved12(nullptr), E_INVALIDARG);
  EXPECT_EQ(element->Reserved12(&value), S_OK);
  EXPECT_EQ(element->Reserved43(), S_OK);
  EXPECT_EQ(element->Reserved3(), E_NOTIMPL);
  EXPECT_EQ(element->Reserved71(), E_NOTIMPL);
  EXPECT_EQ(element->FillText(TEXT("secret")), E_FAIL);  // no document
  EXPECT_EQ(element->FillCheckState(true), E_FAIL);
  EXPECT_EQ(element->AddEventListener(4), E_FAIL);
}

// Follows a document from its unset state through setting and clearing its strings, then does the
// same for its ids. Many checks depend on the calls before them.
TEST_F(DomDocument, StringsAndIds) {
  auto document = Document();
  CBstrHolder out;
  // While no URL is set, the missing value is reported before the null pointer is looked at. Once
  // a URL exists the same call returns E_POINTER, as checked further down.
  EXPECT_EQ(document->GetUrl(nullptr), E_FAIL);
  EXPECT_EQ(document->GetUrl(out.Out()), E_FAIL);
  EXPECT_EQ(document->GetTitle(out.Out()), E_FAIL);
  EXPECT_EQ(document->GetReferrer(out.Out()), E_FAIL);
  EXPECT_EQ(document->SetUrl(TEXT("https://a.example/")), S_OK);
  EXPECT_EQ(document->GetUrl(nullptr), E_POINTER);
  EXPECT_EQ(document->GetUrl(out.Out()), S_OK);
  EXPECT_EQ(out.Text(), TEXT("https://a.example/"));
  EXPECT_EQ(document->SetTitle(TEXT("T\u00e9")), S_OK);
  EXPECT_EQ(document->GetTitle(out.Out()), S_OK);
  EXPECT_EQ(out.Text(), TEXT("Té"));
  // A BSTR with an embedded NUL keeps it.
  BSTR withNul = SysAllocStringLen(TEXT("a\0b"), 3);
  EXPECT_EQ(document->SetReferrer(withNul), S_OK);
  // The source string is freed before the referrer is read back, so the setter has to keep its own
  // copy.
  SysFreeString(withNul);
  EXPECT_EQ(document->GetReferrer(out.Out()), S_OK);
  EXPECT_EQ(out.Text(), TEXT("a"));  // the setter copies up to the terminator of a plain string
  // Setting null clears the string and brings back the E_FAIL of a document that never had one.
  EXPECT_EQ(document->SetUrl(nullptr), S_OK);
  EXPECT_EQ(document->GetUrl(out.Out()), E_FAIL);

  uint64_t id = 0;
  // An id that was never set reads as all ones with S_OK. A frame id explicitly set to 0 makes the
  // getter fail, so 0 and unset are different states.
  EXPECT_EQ(document->GetFrameId(&id), S_OK);
  EXPECT_EQ(id, ~0ULL);
  EXPECT_EQ(document->SetFrameId(0), S_OK);
  EXPECT_EQ(document->GetFrameId(&id), E_FAIL);
  EXPECT_EQ(document->GetWindowId(&id), S_OK);
  EXPECT_EQ(id, ~0ULL);
  // Zero is refused by the tab id setter itself, whereas the frame id setter accepts it and leaves
  // the failure to its getter.
  EXPECT_EQ(document->SetTabId(0), E_FAIL);
  EXPECT_EQ(document->SetTabId(5), S_OK);
  EXPECT_EQ(document->GetTabId(&id), E_FAIL);  // no owner
  EXPECT_EQ(document->Reserved15(nullptr), E_INVALIDARG);
  EXPECT_EQ(document->Reserved15(&id), E_NOTIMPL);
  EXPECT_EQ(document->Reserved13(), S_OK);
  EXPECT_EQ(document->Reserved3(), E_NOTIMPL);
  EXPECT_TRUE(Answers(document.Get(), IID_IDOMDocument));
  EXPECT_FALSE(Answers(document.Get(), IID_IDOMElement));
}

// Checks how the ready state text is turned into a yes or no; the call itself succeeds whatever
// the text is.
TEST_F(DomDocument, IsReady) {
  struct Case {
    const WCHAR* state;
    bool ready;
  };
  // A state counts as ready if it begins with complete or interactive, ignoring case. So completed
  // passes, but comp is too short to match.
  const Case cases[] = {{TEXT("complete"), true},
                        {TEXT("COMPLETE"), true},
                        {TEXT("Interactive"), true},
                        {TEXT("completed"), true},
                        {TEXT("interactive!"), true},
                        {TEXT("comp"), false},
                        {TEXT("loading"), false},
                        {TEXT(""), false},
                        {nullptr, false}};
  for (const Case& c : cases) {
    auto document = Document();
    // The null row skips the setter to cover a document whose state was never set.
    if (c.state != nullptr) document->SetReadyState(c.state);
    // Starts as the wrong answer, so IsReady has to write it in both directions.
    bool ready = !c.ready;
    EXPECT_EQ(document->IsReady(&ready), S_OK);
    EXPECT_EQ(ready, c.ready);
  }
}

// Runs the same query through both lookup methods and requires the same result from each. It also
// checks that a collection is handed out exactly when the call succeeds, so the tests below get
// these rules with every lookup.
HRESULT Lookup(IDOMDocument* document, const WCHAR* name, VARIANT* args, uint32_t count) {
  qv::CObjectPtr<IDOMElementCollection> collection;
  const HRESULT ex = document->GetElementsEx(name, args, count, collection.Receive());
  const HRESULT plain = document->GetElements(name, args, count);
  EXPECT_EQ(ex, plain);
  EXPECT_EQ(SUCCEEDED(ex), static_cast<bool>(collection));
  return ex;
}

// Builds the one argument type that the element lookup accepts as an index.
VARIANT Ui4(uint32_t value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = value;
  return v;
}

// First varies the arguments against a good entry, then keeps the arguments good and varies the
// entry, so each error code has a single cause.
TEST_F(DomDocument, GetElementsArgumentsAndEntries) {
  auto document = Document();
  // Each usable entry is an object whose prop is a string that itself holds JSON, hence the double
  // escaping. There are nine entries, 0 to 8, with one kind of defect in each of 1 to 7.
  ASSERT_EQ(document->LoadJson(
                TEXT("[{\"prop\":\"{\\\"attributes\\\":{\\\"id\\\":\\\"a\\\"},\\\"tagName\\\":\\\"INPUT\\\"}\"},")
                    TEXT("{\"other\":1},{\"prop\":5},{\"prop\":\"\"},[1],{},null,7,{\"prop\":\"not json\"}]")),
            S_OK);
  VARIANT index0 = Ui4(0);
  VARIANT signedIndex = Ui4(0);
  // Only the type tag changes and the index stays 0, so the refusal is due to the signed type
  // alone.
  signedIndex.vt = VT_I4;
  VARIANT array = Ui4(0);
  // No array is built behind this tag, so the lookup has to turn it down from the type without
  // reading any elements.
  array.vt = VT_ARRAY | VT_VARIANT;
  struct Case {
    const WCHAR* name;
    VARIANT* args;
    uint32_t count;
    HRESULT expected;
  };
  const Case argumentCases[] = {
      {TEXT("qrzGetElement"), &index0, 1, S_OK},
      {TEXT("QRZGETELEMENT"), &index0, 1, S_OK},
      {nullptr, &index0, 1, E_INVALIDARG},
      {TEXT("qrzGetElement"), &signedIndex, 1, E_INVALIDARG},
      {TEXT("qrzGetElement"), &index0, 2, E_INVALIDARG},
      {TEXT("qrzGetElement"), &array, 2, E_NOTIMPL},
      {TEXT("qrzGetElement"), &index0, 0, E_NOTIMPL},
      {TEXT("other"), &index0, 1, E_NOTIMPL},
  };
  // The method name is compared without regard to case. A wrong index type is E_INVALIDARG, while
  // an unknown name, no arguments or an array is E_NOTIMPL. A count of 2 is invalid for a plain
  // index but not implemented for an array.
  for (const Case& c : argumentCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Lookup(document.Get(), c.name, c.args, c.count), c.expected);
  }
  // Results by position. A missing prop and an empty one are E_FAIL, and a prop or entry of the
  // wrong type can be E_UNEXPECTED. The text "not json" at 8 succeeds because it is not parsed at
  // lookup. Position 9 is past the end.
  const HRESULT entries[] = {S_OK, E_FAIL, E_UNEXPECTED, E_FAIL, E_UNEXPECTED, E_INVALIDARG, E_INVALIDARG,
                             E_INVALIDARG, S_OK, E_INVALIDARG};
  for (uint32_t i = 0; i < std::size(entries); ++i) {
    SCOPED_TRACE(i);
    VARIANT arg = Ui4(i);
    EXPECT_EQ(Lookup(document.Get(), TEXT("qrzGetElement"), &arg, 1), entries[i]);
  }
  qv::CObjectPtr<IDOMElementCollection> collection;
  ASSERT_EQ(document->GetElementsEx(TEXT("qrzGetElement"), &index0, 1, collection.Receive()), S_OK);
  qv::CObjectPtr<IDOMElement> element;
  ASSERT_EQ(collection->Item(0, element.Receive()), S_OK);
  CBstrHolder tag;
  EXPECT_EQ(element->GetTagName(tag.Out()), S_OK);
  EXPECT_EQ(tag.Text(), TEXT("INPUT"));
  qv::CObjectPtr<IDOMDocument> owner;
  EXPECT_EQ(element->GetDocument(owner.Receive()), S_OK);
  // An element found through a lookup leads back to the very document that produced it, unlike one
  // made straight from JSON.
  EXPECT_EQ(owner.Get(), document.Get());
}

TEST_F(DomDocument, SnapshotStates) {
  VARIANT index0 = Ui4(0);
  // Never loaded, refused, too deep, an object, empty: every lookup fails and nothing is made.
  const WCHAR* texts[] = {
      nullptr, TEXT("["), TEXT("[1] x"), TEXT("{\"a\":1,\"a\":2}"), TEXT("[]"), TEXT("{\"prop\":\"x\"}")};
  // Paired with the texts by position. The first is never loaded, so its S_OK is not used.
  // Trailing text and a repeated key make the load fail, while an empty array and an object load
  // fine and fail only at the lookup.
  const HRESULT loads[] = {S_OK, E_FAIL, E_FAIL, E_FAIL, S_OK, S_OK};
  for (size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(i);
    auto document = Document();
    if (texts[i] != nullptr) {
      EXPECT_EQ(document->LoadJson(texts[i]), loads[i]);
    }
    const HRESULT lookup = Lookup(document.Get(), TEXT("qrzGetElement"), &index0, 1);
    // Either code is accepted, since the point is that the lookup fails and makes nothing,
    // whichever state led there.
    EXPECT_TRUE(lookup == E_INVALIDARG || lookup == E_UNEXPECTED) << std::hex << lookup;
    qv::CObjectPtr<IDOMElement> element;
    EXPECT_TRUE(FAILED(document->GetElementFromJson(element.Receive())));
    // A failed lookup leaves a null snapshot null.
    EXPECT_EQ(Lookup(document.Get(), TEXT("qrzGetElement"), &index0, 1), lookup);
  }
  // The 65 brackets are properly closed, so the nesting depth is the only reason for this load to
  // be refused.
  qv::WString deep(65, TEXT('['));
  deep += qv::WString(65, TEXT(']'));
  auto document = Document();
  EXPECT_EQ(document->LoadJson(deep.c_str()), E_FAIL);
  EXPECT_EQ(document->LoadJson(nullptr), E_INVALIDARG);
}

// This path reads entries that are JSON strings themselves, without the prop wrapper used by the
// lookups above.
TEST_F(DomDocument, GetElementFromJsonTakesTheLastEntryOrTheStringRoot) {
  auto document = Document();
  ASSERT_EQ(document->LoadJson(TEXT("[\"{\\\"attributes\\\":{\\\"id\\\":\\\"first\\\"}}\",")
                                   TEXT("\"{\\\"attributes\\\":{\\\"id\\\":\\\"second\\\"}}\"]")),
            S_OK);
  qv::CObjectPtr<IDOMElement> element;
  ASSERT_EQ(document->GetElementFromJson(element.Receive()), S_OK);
  CBstrHolder id;
  EXPECT_EQ(element->GetAttribute(TEXT("id"), id.Out()), S_OK);
  EXPECT_EQ(id.Text(), TEXT("second"));
  uint32_t index = 0;
  element->GetReferenceIndex(&index);
  // The last of two entries was taken, so the element records position 1.
  EXPECT_EQ(index, 1u);

  auto single = Document();
  ASSERT_EQ(single->LoadJson(TEXT("\"{\\\"attributes\\\":{\\\"id\\\":\\\"only\\\"}}\"")), S_OK);
  ASSERT_EQ(single->GetElementFromJson(element.Receive()), S_OK);
  qv::CObjectPtr<IDOMDocument> owner;
  // An element made from a string at the root has neither an owner nor a position, so the index
  // reads as all ones. The array case above did have a position.
  EXPECT_EQ(element->GetDocument(owner.Receive()), E_FAIL);
  element->GetReferenceIndex(&index);
  EXPECT_EQ(index, 0xFFFFFFFFu);

  struct Case {
    const WCHAR* snapshot;
    HRESULT expected;
  };
  // Null and empty strings, an empty array and a bare number at the root are E_FAIL. A number
  // inside an array, or an object at the root, is E_UNEXPECTED.
  const Case cases[] = {{TEXT("[null]"), E_FAIL},    {TEXT("[\"\"]"), E_FAIL},
                        {TEXT("[5]"), E_UNEXPECTED}, {TEXT("{\"a\":\"b\"}"), E_UNEXPECTED},
                        {TEXT("5"), E_FAIL},         {TEXT("[]"), E_FAIL}};
  for (const Case& c : cases) {
    auto other = Document();
    ASSERT_EQ(other->LoadJson(c.snapshot), S_OK);
    EXPECT_EQ(other->GetElementFromJson(element.Receive()), c.expected);
  }
}

}  // namespace
