// The window, tab, navigation, document, page-analysis and HTML-event handlers on the real model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BridgeModelFixture.h"
#include "NavigationEventImpl.h"
#include "dom/HTMLElementImpl.h"
#include "dom/IHTMLElement.h"
#include "qvStringObject.h"
#include "qvWString.h"

namespace {

using browsertest::CJournal;
using Lines = std::vector<std::string>;

// Drives the message handlers with JSON texts and checks what they leave behind: tabs and windows
// in the model, events in a journal, answers at the scripted sender and calls on registered HTML
// window sinks. Most tests first send chromeSetId, because a tab must exist before its creation id
// can be subscribed to or its window looked up. Accepted and refused messages are mixed within a
// test, so later checks often rely on the state that earlier messages left.
class BridgeModel : public bridge_test::CBridgeModelFixture {};

TEST_F(BridgeModel, ChromeSetIdMakesTheTabAndKeepsItsWindowTypeAndIncognito) {
  EXPECT_EQ(Dispatch(R"({"messageName":"chromeSetId","windowId":3,"tabId":7,"incognito":true,"windowType":{"a":1}})"),
            S_OK);
  qv::CObjectPtr<TabInstance> tab = Find(7);
  ASSERT_TRUE(tab);
  qv::WString type;
  tab->GetWindowType(type);
  // A windowType that is an object is kept as its serialized JSON text, with the line break the
  // writer adds. A string, as in the second message below, is kept bare.
  EXPECT_EQ(type, TEXT("{\"a\":1}\n"));
  bool incognito = false;
  tab->IsIncognito(&incognito);
  EXPECT_TRUE(incognito);
  // A second message for the known id reaches the same tab.
  EXPECT_EQ(Dispatch(R"({"messageName":"chromeSetId","windowId":3,"tabId":7,"incognito":false,"windowType":"normal"})"),
            S_OK);
  // Comparing addresses is sound here because tab still holds the first object, so a new tab could
  // not have been given the same address.
  EXPECT_EQ(Find(7).Get(), tab.Get());
  tab->GetWindowType(type);
  EXPECT_EQ(type, TEXT("normal"));

  // Refused before any tab is made.
  for (const char* text : {
           R"({"messageName":"chromeSetId","windowId":3,"tabId":8,"windowType":"normal"})",
           R"({"messageName":"chromeSetId","windowId":3,"tabId":8,"incognito":1,"windowType":"normal"})",
           R"({"messageName":"chromeSetId","windowId":3,"tabId":8,"incognito":true,"windowType":5})",
           R"({"messageName":"chromeSetId","windowId":0,"tabId":8,"incognito":true,"windowType":"normal"})",
           R"({"messageName":"chromeSetId","windowId":3,"tabId":0,"incognito":true,"windowType":"normal"})",
           R"({"messageName":"chromeSetId","windowId":3,"tabId":"8","incognito":true,"windowType":"normal"})",
           R"({"messageName":"chromeSetId","windowId":-3,"tabId":8,"incognito":true,"windowType":"normal"})",
       }) {
    // In order: incognito missing, incognito a number, windowType a number, window id 0, tab id 0,
    // tab id a string, window id negative. Numbers do not pass for booleans here, nor strings for
    // ids.
    EXPECT_EQ(Dispatch(text), E_FAIL) << text;
  }
  EXPECT_FALSE(Find(8));
  EXPECT_FALSE(Find(0));
}

// One story told in sequence, so the order of the blocks matters: tabs 7 and 8 start in window 3,
// 8 moves to window 4, 7 is replaced by 9, 9 is removed, and closing window 4 takes 8 with it.
TEST_F(BridgeModel, WindowAndTabMessages) {
  ASSERT_EQ(Dispatch(R"({"messageName":"chromeSetId","windowId":3,"tabId":7,"incognito":false,"windowType":"n"})"), S_OK);
  ASSERT_EQ(Dispatch(R"({"messageName":"chromeSetId","windowId":3,"tabId":8,"incognito":false,"windowType":"n"})"), S_OK);
  qv::CObjectPtr<BrowserInstance> browser;
  ASSERT_EQ(m_manager->FindBrowser(3, browser.Receive()), S_OK);
  auto active = [&] {
    qv::CObjectPtr<TabInstance> tab;
    browser->GetActiveTab(tab.Receive());
    // 0 stands for no active tab; it cannot be mistaken for a real one, as messages with tab id 0
    // are refused.
    return tab ? tab->GetBoundTabId() : 0u;
  };
  // Both names of the selection message have one effect.
  for (const char* name : {"setActiveTab", "tabSelectionChanged"}) {
    // Going from 7 to 8 under both names makes the second name start with a real switch, from 8
    // back to 7, instead of finding the wanted tab already active.
    for (uint32_t id : {7u, 8u}) {
      EXPECT_EQ(Dispatch(std::string(R"({"messageName":")") + name + R"(","windowId":3,"tabId":)" +
                         std::to_string(id) + "}"),
                S_OK);
      EXPECT_EQ(active(), id) << name;
    }
  }
  // A tab the module does not have is not made by a selection.
  EXPECT_EQ(Dispatch(R"({"messageName":"setActiveTab","windowId":3,"tabId":99})"), E_FAIL);
  EXPECT_FALSE(Find(99));

  // The tab moves to another window and is its active tab there.
  EXPECT_EQ(Dispatch(R"({"messageName":"tabAttached","windowId":4,"tabId":8})"), S_OK);
  qv::CObjectPtr<BrowserInstance> other;
  // No earlier message in this test names window 4, so attaching a tab to it has to be enough for
  // the window to be found.
  ASSERT_EQ(m_manager->FindBrowser(4, other.Receive()), S_OK);
  qv::CObjectPtr<TabInstance> moved;
  ASSERT_EQ(other->GetActiveTab(moved.Receive()), S_OK);
  EXPECT_EQ(moved->GetBoundTabId(), 8u);
  EXPECT_EQ(Dispatch(R"({"messageName":"tabAttached","windowId":4})"), E_FAIL);

  // The replacement is answered with the new id; a failed one sends nothing.
  EXPECT_EQ(Dispatch(R"({"messageName":"tabReplaced","windowId":3,"tabId":7,"newTabId":9})"), S_OK);
  // The count covers the whole test so far, so it also shows that the chromeSetId, selection and
  // attach messages sent no answer.
  ASSERT_EQ(m_sender->SentCount(), 1u);
  const auto sent = m_sender->SentMessages()[0];
  // The text has its keys in alphabetical order and ends with the writer's line break; both belong
  // to the exact comparison.
  EXPECT_EQ(sent.text, "{\"callerId\":\"TabReplaced\",\"tabId\":9,\"windowId\":3}\n");
  EXPECT_EQ(sent.windowId, 3u);
  EXPECT_EQ(sent.browserKind, 3u);
  EXPECT_TRUE(Find(9));
  EXPECT_FALSE(Find(7));
  EXPECT_EQ(Dispatch(R"({"messageName":"tabReplaced","windowId":3,"tabId":7})"), E_FAIL);
  EXPECT_EQ(Dispatch(R"({"messageName":"tabReplaced","windowId":0,"tabId":9,"newTabId":10})"), E_FAIL);
  // Still the one answer from before: neither the missing newTabId nor window id 0 led to a send.
  EXPECT_EQ(m_sender->SentCount(), 1u);

  // Removal answers true also for a tab the module never had.
  EXPECT_EQ(Dispatch(R"({"messageName":"tabRemoved","windowId":3,"tabId":9})"), S_OK);
  EXPECT_FALSE(Find(9));
  EXPECT_EQ(Dispatch(R"({"messageName":"tabRemoved","windowId":3,"tabId":55})"), S_OK);
  EXPECT_EQ(Dispatch(R"({"messageName":"tabRemoved","windowId":3})"), E_FAIL);

  // Window ends: id 0 is refused, an unknown one is no failure, a known one takes its tabs along.
  EXPECT_EQ(Dispatch(R"({"messageName":"windowClosed","windowId":0})"), E_FAIL);
  EXPECT_EQ(Dispatch(R"({"messageName":"windowClosed","windowId":77})"), S_OK);
  EXPECT_EQ(Dispatch(R"({"messageName":"windowClosed","windowId":4})"), S_OK);
  // Tab 8 began in window 3 but was attached to window 4 above, so it goes when window 4 closes.
  EXPECT_FALSE(Find(8));
  EXPECT_EQ(Dispatch(R"({"messageName":"windowClosed"})"), E_FAIL);
}

TEST_F(BridgeModel, NavigationAndDocumentMessagesReachTheTab) {
  CJournal journal;
  ASSERT_EQ(Dispatch(R"({"messageName":"chromeSetId","windowId":3,"tabId":7,"incognito":false,"windowType":"n"})"), S_OK);
  // Events are subscribed to by the tab's creation id, not by the browser's tab id 7, so the tab
  // has to be made first.
  Subscribe(Find(7)->GetCreationId(), &journal);
  // Discards anything recorded up to here, so that the first case is judged by its own events
  // only.
  journal.Take();

  struct Case {
    const char* text;
    HRESULT result;
    // The table's false and true become 0 and 1 in this int, which leaves room for the third
    // value.
    int reachesTab;  // -1: the tab may publish nothing for it
  };
  // The first six are refused and must publish nothing: status is compared with its case, so
  // "Complete" fails where "complete" passes, status, beginNav and topLevel may not be left out,
  // beginNav may not be a string, and frameid may not be negative.
  const Case cases[] = {
      {R"({"messageName":"chromeOnTabUpdated","windowId":3,"tabId":7,"documentURL":"http://a/","status":"Complete"})",
       E_FAIL, false},
      {R"({"messageName":"chromeOnTabUpdated","windowId":3,"tabId":7,"documentURL":"http://a/"})", E_FAIL, false},
      {R"({"messageName":"chromeOnNavEvent","windowId":3,"tabId":7,"topLevel":true,"beginNav":"true","documentURL":"http://a/","frameid":0})",
       E_FAIL, false},
      {R"({"messageName":"chromeOnNavEvent","windowId":3,"tabId":7,"topLevel":true,"documentURL":"http://a/","frameid":0})",
       E_FAIL, false},
      {R"({"messageName":"domContentLoaded","windowId":3,"tabId":7,"frameid":-1,"topLevel":true,"documentURL":"http://a/"})",
       E_FAIL, false},
      {R"({"messageName":"domContentLoaded","windowId":3,"tabId":7,"frameid":0,"documentURL":"http://a/"})", E_FAIL,
       false},
      // Without "collectionData" and without the window's geometry.
      {R"({"messageName":"chromeOnNavEvent","windowId":3,"tabId":7,"topLevel":true,"beginNav":true,"documentURL":"http://a/","frameid":0})",
       S_OK, true},
      {R"({"messageName":"domContentLoaded","windowId":3,"tabId":7,"frameid":0,"topLevel":true,"documentURL":"http://a/"})",
       S_OK, true},
      {R"({"messageName":"domContentLoaded","windowId":3,"tabId":7,"frameid":0,"topLevel":true,"documentURL":"http://a/","collectionData":{"e":[]},"screenX":-5,"screenY":10,"outerWidth":800,"outerHeight":600,"documentTitle":"T"})",
       S_OK, true},
      {R"({"messageName":"chromeOnTabUpdated","windowId":3,"tabId":7,"documentURL":"http://a/","status":"complete"})",
       S_OK, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Dispatch(c.text), c.result) << c.text;
    // Taken once for each case, also after a refusal, so that an event published by mistake is
    // charged to the message that caused it.
    const Lines events = journal.Take();
    if (c.reachesTab >= 0) {
      EXPECT_EQ(!events.empty(), c.reachesTab == 1) << c.text;
    }
    if (std::string(c.text).find("domContentLoaded") != std::string::npos && c.reachesTab == 1) {
      // The document-complete event, then the DOMContentLoaded event with the document.
      EXPECT_NE(std::find(events.begin(), events.end(), "DOMContentLoaded"), events.end()) << c.text;
    }
  }
  // A page message for an unknown id makes the tab.
  EXPECT_EQ(Dispatch(R"({"messageName":"chromeOnTabUpdated","windowId":3,"tabId":12,"documentURL":"http://a/","status":"loading"})"),
            S_OK);
  EXPECT_TRUE(Find(12));
}

// Puts the bag entries of a case into every DOMContentLoaded event of the tab.
void FillBag(IEvent* event, const std::vector<std::pair<const WCHAR*, VARIANT>>& entries) {
  auto* loaded = static_cast<IDOMContentLoadedEvent*>(event);
  for (const auto& entry : entries) loaded->SetData(entry.first, &entry.second);
}

VARIANT Bool(bool value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  // VARIANT_TRUE is -1 and not 1, so a C++ bool must not be assigned directly.
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}
VARIANT I4(int32_t value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}
// VT_ARRAY | VT_VARIANT of the elements with the given lower bound; the caller owns it.
VARIANT Array(const std::vector<VARIANT>& elements, LONG lower = 0) {
  // An empty vector gives a valid array of no elements, which one of the cases needs.
  SAFEARRAYBOUND bound{static_cast<ULONG>(elements.size()), lower};
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_VARIANT;
  v.parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
  for (size_t i = 0; i < elements.size(); ++i) {
    // Indexes count from the lower bound: with lower 1, a single element sits at index 1 and not
    // at 0.
    LONG index = lower + static_cast<LONG>(i);
    // SafeArrayPutElement stores a copy, strings included, so the caller still owns the elements
    // it passed in. That is why the test clears its text variant separately from the arrays. The
    // const_cast only serves the API's non-const parameter.
    SafeArrayPutElement(v.parray, &index, const_cast<VARIANT*>(&elements[i]));
  }
  return v;
}

// A subscriber fills the event's bag while domContentLoaded is being dispatched, and the answer is
// then built from what it put there. By the time Dispatch returns, the answer has either been sent
// or not, so comparing the sender's count before and after is enough.
TEST_F(BridgeModel, ParsePrefsAnswerFromTheBag) {
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(TEXT("x"));
  VARIANT ui4;
  VariantInit(&ui4);
  ui4.vt = VT_UI4;
  ui4.ulVal = 5;
  struct Case {
    std::vector<std::pair<const WCHAR*, VARIANT>> bag;
    const char* sent;  // null: nothing
  };
  std::vector<Case> cases;
  cases.push_back(
      {{{TEXT("plmb"), Bool(true)}},
       R"({"PLMBArguments":{"responseType":"plmbDomLoadedResponse","result":true},"callerId":"parseprefs","frameid":0,"tabId":7,"windowId":3})"});
  // The type decides, not the value: an I4 of 1 is not taken for a boolean, and nothing is sent.
  cases.push_back({{{TEXT("plmb"), I4(1)}}, nullptr});
  cases.push_back({{{TEXT("qrz"), Array({})}}, nullptr});
  // Each element keeps its place in prefs: the UI4 5 stays 5, the string becomes 0, and the I4 -1
  // is written as unsigned, 4294967295. A plmb value of false is still answered; it does not count
  // as absent.
  cases.push_back(
      {{{TEXT("qrz"), Array({ui4, text, I4(-1)})}, {TEXT("plmb"), Bool(false)}},
       R"({"PLMBArguments":{"responseType":"plmbDomLoadedResponse","result":false},"QRZArguments":{"prefs":[5,0,4294967295],"responseType":"qrzDomLoadedResponse"},"callerId":"parseprefs","frameid":0,"tabId":7,"windowId":3})"});
  // An array that does not start at index 0 suppresses the whole answer, although the plmb entry
  // beside it would have been enough on its own.
  cases.push_back({{{TEXT("qrz"), Array({ui4}, 1)}, {TEXT("plmb"), Bool(true)}}, nullptr});
  cases.push_back({{{TEXT("qrz"), I4(3)}}, nullptr});

  ASSERT_EQ(Dispatch(R"({"messageName":"chromeSetId","windowId":3,"tabId":7,"incognito":false,"windowType":"n"})"), S_OK);
  const uint32_t context = Find(7)->GetCreationId();
  // Lives outside the loop because the subscriber's callback captures it by reference and uses it
  // to pick the bag of the case being run.
  size_t current = 0;
  CTestSubscriber* subscriber = CTestSubscriber::New();
  subscriber->Add(new CTestAspect(context, EventTopic::DOMContentLoaded, 1, 0, nullptr,
                                              [&](IEvent* event) { FillBag(event, cases[current].bag); }));
  ASSERT_EQ(m_events->AddSubscriber(subscriber), S_OK);
  m_subscribers.push_back(subscriber);

  for (current = 0; current < cases.size(); ++current) {
    // The sender keeps what it was sent across cases, so each case is measured against the count
    // just before it.
    const size_t before = m_sender->SentCount();
    EXPECT_EQ(Dispatch(R"({"messageName":"domContentLoaded","windowId":3,"tabId":7,"frameid":0,"topLevel":true,"documentURL":"http://a/"})"),
              S_OK);
    const auto sent = m_sender->SentMessages();
    if (cases[current].sent == nullptr) {
      EXPECT_EQ(sent.size(), before) << current;
    } else {
      ASSERT_EQ(sent.size(), before + 1) << current;
      EXPECT_EQ(sent.back().text, std::string(cases[current].sent) + "\n");
      EXPECT_EQ(sent.back().windowId, 3u);
      EXPECT_EQ(sent.back().browserKind, 3u);
    }
  }
  for (Case& c : cases) {
    // Frees the arrays together with the element copies inside them; for the plain boolean and
    // integer entries it only resets the type.
    for (auto& entry : c.bag) VariantClear(&entry.second);
  }
  VariantClear(&text);
}

TEST_F(BridgeModel, SupportedFeatures) {
  auto supported = [&](int32_t number) {
    // Starts as false, so a feature number for which the manager writes nothing reads as
    // unsupported.
    bool value = false;
    m_manager->IsFeatureSupported(number, &value);
    return value;
  };
  EXPECT_EQ(Dispatch(R"({"messageName":"SetSupportedFeatures","FeaturesMap":[true,false,1,0,null]})"), S_OK);
  // The position in FeaturesMap is the feature number. The number 1 counts as true, while 0 and
  // null count as false.
  const bool expected[] = {true, false, true, false, false};
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(supported(i), expected[i]) << i;
  for (const char* text : {R"({"messageName":"SetSupportedFeatures","FeaturesMap":{}})",
                           R"({"messageName":"SetSupportedFeatures"})",
                           R"({"messageName":"SetSupportedFeatures","FeaturesMap":[false,"x"]})"}) {
    EXPECT_EQ(Dispatch(text), E_FAIL) << text;
  }
  // The last refused map began with false for feature 0, so a value that is still true shows that
  // a bad later element keeps the earlier ones from being applied.
  EXPECT_TRUE(supported(0));
  EXPECT_EQ(Dispatch(R"({"messageName":"SetSupportedFeatures","FeaturesMap":[]})"), S_OK);
  // An empty map is accepted but clears nothing: feature 0 keeps the value from the first message.
  EXPECT_TRUE(supported(0));
}

// Records what it is told and lets go of what it takes over; can unregister itself in a call.
class CRecordingSink : public qv::CHostedObject, public IHTMLWindowEventSink {
 public:
  qv::Result QueryInterface(const GUID& id, void** out) override { return QueryNoInterface(id, out); }
  QV_HOSTED_OBJECT_REFCOUNT()
  HRESULT OnElementEvent(IHTMLElement* element, const WCHAR* id, uint32_t code, int32_t x, int32_t y,
                         qv::IObject* event, bool*) override {
    // The expected lists are compared with this exact text, for example "element k 257 0,0 event"
    // for id k, code 257 and position 0,0; the last word appears only if an event object was
    // passed.
    std::string line = "element " + Narrow(id) + " " + std::to_string(code) + " " + std::to_string(x) + "," +
                       std::to_string(y) + (event != nullptr ? " event" : "");
    m_calls.push_back(line);
    // The sink takes over one reference to each object passed in, so it must release both or they
    // leak.
    if (element != nullptr) element->Release();
    if (event != nullptr) event->Release();
    return S_OK;
  }
  HRESULT OnWindowEvent(int32_t x, int32_t y) override {
    m_calls.push_back("window " + std::to_string(x) + "," + std::to_string(y));
    // The hook runs between the two records so that m_alive is read after a possible
    // unregistration: the sink must outlive the loss of the registry's reference until this method
    // returns. With no hook set, the second line is simply "alive".
    if (m_unregisterIn) m_unregisterIn();
    m_calls.push_back(m_alive ? "alive" : "dead");
    return S_OK;
  }
  HRESULT OnElementsUpdated(int32_t x, int32_t y, qv::IIndexValueCollection** elements) override {
    std::string line = "elements " + std::to_string(x) + "," + std::to_string(y);
    for (uint32_t i = 0; elements != nullptr && *elements != nullptr && i < (*elements)->GetCount(); ++i) {
      qv::CObjectPtr<qv::IObject> object;
      (*elements)->GetObject(i, object.Receive());
      qv::CObjectPtr<IHTMLElement> element;
      // Zeroed first, so an entry that yields no element or no location prints as [0 0 0 0] and
      // still counts in the line.
      RECT r{};
      if (object && qv::Succeeded(element.QueryFrom(object, IID_IHTMLElement))) {
        element->GetElementLocation(&r, 1);  // the location the element was made with
      }
      line += " [" + std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) + " " +
              std::to_string(r.bottom) + "]";
    }
    m_calls.push_back(line);
    return S_OK;
  }
  ~CRecordingSink() override { m_alive = false; }

  static std::string Narrow(const WCHAR* text) {
    std::string out;
    // Keeps only the low byte of each character, which is enough for the ASCII ids used here; a
    // null pointer gives an empty string.
    for (; text != nullptr && *text != 0; ++text) out += static_cast<char>(*text);
    return out;
  }
  std::vector<std::string> m_calls;
  std::function<void()> m_unregisterIn;
  bool m_alive = true;
};

TEST_F(BridgeModel, HtmlEventsReachTheSinkOfTheirTabAndWindowType) {
  ASSERT_EQ(Dispatch(R"({"messageName":"chromeSetId","windowId":3,"tabId":7,"incognito":false,"windowType":"n"})"), S_OK);
  ASSERT_EQ(Dispatch(R"({"messageName":"chromeSetId","windowId":4,"tabId":8,"incognito":false,"windowType":"n"})"), S_OK);
  JScriptProxy* proxy = m_script->GetScriptProxy();
  qv::CObjectPtr<CRecordingSink> toolbar;
  toolbar.Attach(qv::NewCountedObject([] { return new CRecordingSink(); }));
  qv::CObjectPtr<CRecordingSink> infobar;
  infobar.Attach(qv::NewCountedObject([] { return new CRecordingSink(); }));
  // The key is the pair of tab and window type. The infobar sink also stands in for tab 8, so an
  // event that strayed to that tab would show up in its list.
  ASSERT_EQ(proxy->RegisterHtmlWindow(7, HtmlWindowType(0), toolbar), S_OK);
  ASSERT_EQ(proxy->RegisterHtmlWindow(7, HtmlWindowType(1), infobar), S_OK);
  ASSERT_EQ(proxy->RegisterHtmlWindow(8, HtmlWindowType(0), infobar), S_OK);

  // Leaves the JSON object open; each case adds its members and the closing brace is appended when
  // the message is sent.
  const std::string head = R"({"messageName":"chromeHtmlMessage","method_name":"HtmlEvent",)";
  struct Case {
    std::string members;
    HRESULT result;
    // The calls expected on each sink, in order; an empty list means that nothing may reach that
    // sink.
    Lines toolbar;
    Lines infobar;
  };
  // The event type is matched without regard to case, as CLICK shows. Coordinates must be whole
  // and fit 32 bits signed: 2147483648 is one too many. In docloaded the elements come first, at
  // 0,0, and the window call follows with the real 5,6; without elements only the window call is
  // made. Of three entries, the string "s" is skipped, and the one with a string for left loses
  // its top of 2 as well, giving zeros. For update_elements an empty or missing list is an error.
  const Case cases[] = {
      {R"("event_type":"CLICK","tabId":7,"windowId":3,"id":"b","screenX":1,"screenY":2)", S_OK,
       {"element b 0 1,2 event"}, {}},
      {R"("event_type":"keyup","tabId":7,"windowId":3,"window_type":1,"id":"k","keyCode":13,"ctrlKey":true)", S_OK, {},
       {"element k 257 0,0 event"}},
      {R"("event_type":"keyup","tabId":7,"windowId":3,"altKey":1)", E_FAIL, {}, {}},
      {R"("event_type":"click","tabId":7,"windowId":3,"id":5)", E_FAIL, {}, {}},
      {R"("event_type":"click","tabId":7,"windowId":3,"screenX":10.5)", E_INVALIDARG, {}, {}},
      {R"("event_type":"click","tabId":7,"windowId":3,"screenX":2147483648)", E_INVALIDARG, {}, {}},
      // Unknown tab; a tab of another window is dropped before anything is made.
      {R"("event_type":"keyup","tabId":70,"windowId":3)", E_INVALIDARG, {}, {}},  // the finder's code
      {R"("event_type":"click","tabId":8,"windowId":3)", E_FAIL, {}, {}},
      {R"("event_type":"docloaded","tabId":8,"windowId":3,"elements":[{"id":"a"}])", E_FAIL, {}, {}},
      // A tab and type with no HTML window.
      {R"("event_type":"click","tabId":8,"windowId":4,"window_type":1)", S_OK, {}, {}},
      {R"("event_type":"docloaded","tabId":7,"windowId":3,"screenX":5,"screenY":6)", S_OK, {"window 5,6", "alive"}, {}},
      {R"("event_type":"docloaded","tabId":7,"windowId":3,"screenX":5,"screenY":6,"elements":[])", S_OK,
       {"window 5,6", "alive"}, {}},
      {R"("event_type":"docloaded","tabId":7,"windowId":3,"screenX":5,"screenY":6,"elements":["s",{"id":"a","left":1,"top":2,"right":3,"bottom":4},{"left":"1","top":2}])",
       S_OK, {"elements 0,0 [1 2 3 4] [0 0 0 0]", "window 5,6", "alive"}, {}},
      {R"("event_type":"update_elements","tabId":7,"windowId":3,"window_type":1,"screenX":5,"screenY":6,"elements":[{"id":"a","right":9}])",
       S_OK, {}, {"elements 5,6 [0 0 9 0]"}},
      {R"("event_type":"update_elements","tabId":7,"windowId":3,"elements":[])", E_INVALIDARG, {}, {}},
      {R"("event_type":"update_elements","tabId":7,"windowId":3)", E_INVALIDARG, {}, {}},
      {R"("event_type":"other","tabId":7,"windowId":3)", S_OK, {}, {}},
  };
  for (const Case& c : cases) {
    toolbar->m_calls.clear();
    infobar->m_calls.clear();
    // Members left out get defaults: without window_type the event goes to type 0, the toolbar,
    // and without screenX and screenY the position is 0,0.
    EXPECT_EQ(Dispatch(head + c.members + "}"), c.result) << c.members;
    EXPECT_EQ(toolbar->m_calls, c.toolbar) << c.members;
    EXPECT_EQ(infobar->m_calls, c.infobar) << c.members;
  }

  // A sink unregistered during its own call stays alive until the call returns.
  CRecordingSink* raw = toolbar.Get();
  // Calls back into the registry from inside a dispatch, so the registry has to accept the removal
  // of the very sink it is calling.
  raw->m_unregisterIn = [proxy] { proxy->UnregisterHtmlWindow(7, HtmlWindowType(0)); };
  raw->m_calls.clear();
  // The extra reference keeps raw valid while toolbar lets go: the count goes from 2 to 3, back to
  // 2, and to 1 with the release that follows.
  raw->AddRef();
  toolbar.Release();
  raw->Release();  // only the registry holds it now
  // Once this returns, raw may point to a destroyed object, so the checks that follow ask the
  // registry and never read the sink's records.
  EXPECT_EQ(Dispatch(head + R"("event_type":"docloaded","tabId":7,"windowId":3,"screenX":1,"screenY":1})"), S_OK);
  qv::CObjectPtr<IHTMLWindowEventSink> gone;
  // A missing window is reported as S_FALSE, which still passes as success in COM terms, so
  // callers have to compare with the exact code.
  EXPECT_EQ(proxy->FindHtmlWindow(7, HtmlWindowType(0), gone), S_FALSE);
  // Takes out both remaining infobar registrations, so that no sink of this test is still
  // registered when the fixture is torn down.
  proxy->UnregisterHtmlWindow(7, HtmlWindowType(1));
  proxy->UnregisterHtmlWindow(8, HtmlWindowType(0));
}

}  // namespace
