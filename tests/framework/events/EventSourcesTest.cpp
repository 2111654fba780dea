/*
 * Drives the navigation, tab, extension callback and form event sources through a real registry
 * and events manager, and checks their return codes and what subscribers read from and write into
 * the events. A test adds its aspects to the fixture's one subscriber, calls Listen, registers a
 * source for kTab and fires. The handler runs inside the fire call, so captured locals and answers
 * can be checked right after it. Sources not yet registered and bad arguments are tried as well.
 * Teardown undoes the attachments and clears the global element builder.
 */
#include <gtest/gtest.h>

#include "ChromeCallbackEventImpl.h"
#include "EventSources.h"
#include "EventsManager.h"
#include "FakeElementBuilder.h"
#include "FormEventImpl.h"
#include "FrameworkTestSupport.h"
#include "NavigationEventImpl.h"
#include "PublisherImpl.h"
#include "ServiceRegistryImpl.h"
#include "TabEventImpl.h"
#include "qvWString.h"

namespace {

constexpr uint32_t kTab = 21;

class EventSources : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CServiceRegistryImpl::Create(m_registry.Receive()), S_OK);
    ASSERT_EQ(EventsManager::Create(m_manager.Receive()), S_OK);
    ASSERT_EQ(m_registry->Register(IID_IEventsManager, m_manager), S_OK);
    m_subscriber.Attach(CTestSubscriber::New());
    m_document.Attach(CTestObject::New());
  }
  void TearDown() override {
    // The result is not checked, as a test that never called Listen has nothing to remove.
    m_manager->RemoveSubscriber(m_subscriber);
    for (IPublisher* p : m_attached) DetachPublisher(p, m_registry);
    m_registry->Unregister(IID_IEventsManager, m_manager);
    // The builder is global and a test's lambda may hold references to that test's locals, so it
    // must not stay set.
    fake::SetElementBuilder(nullptr);
  }
  void Subscribe(const GUID& topic, CTestAspect::Action action) {
    // Each delivered event adds an entry to m_journal, so the tests can count deliveries by its
    // size.
    m_subscriber->Add(new CTestAspect(kTab, topic, 1, static_cast<int>(m_journal.size()), &m_journal, action));
  }
  void Listen() { ASSERT_EQ(m_manager->AddSubscriber(m_subscriber), S_OK); }

  qv::CObjectPtr<IServiceRegistry> m_registry;
  qv::CObjectPtr<IEventsManager> m_manager;
  qv::CObjectPtr<CTestSubscriber> m_subscriber;
  qv::CObjectPtr<CTestObject> m_document;
  std::vector<int> m_journal;
  std::vector<IPublisher*> m_attached;
};

TEST_F(EventSources, NavigationSourceFiresOnlyOnceRegisteredAndReadsCancelBack) {
  CTabNavigationEventSource source;
  bool cancel = true;
  EXPECT_EQ(source.FireNavigationBegin(TEXT("https://a.test/")), E_FAIL);
  // cancel goes in true to show that a failed fire still clears it.
  EXPECT_EQ(source.FireNavigationConfirm(TEXT("https://a.test/"), &cancel), E_FAIL);
  EXPECT_FALSE(cancel);
  EXPECT_EQ(source.Register(m_registry, NO_CONTEXT), E_INVALIDARG);
  EXPECT_EQ(source.Register(nullptr, kTab), E_INVALIDARG);

  qv::WString seenUrl;
  Subscribe(EventTopic::NavigationConfirm, [&](IEvent* e) {
    qv::CObjectPtr<INavigationConfirmEvent> confirm;
    ASSERT_EQ(e->QueryInterface(EventTopic::NavigationConfirm, confirm.ReceiveVoid()), qv::Result::Ok);
    BSTR url = nullptr;
    confirm->GetUrl(&url);
    seenUrl = url;
    SysFreeString(url);
    // Starts as the opposite of the expected value, so a getter that writes nothing is noticed.
    bool flag = true;
    confirm->GetFlag(&flag);
    EXPECT_FALSE(flag);
    confirm->SetCancel(true);
    confirm->SetHandled();
  });
  Listen();
  ASSERT_EQ(source.Register(m_registry, kTab), S_OK);
  m_attached.push_back(source.GetPublisher());

  // No subscriber: S_OK and cancel false.
  EXPECT_EQ(source.FireNavigationRequest(TEXT("https://a.test/"), TEXT("https://b.test/"), true, SYNTHETIC_FRAME_ID,
                                         nullptr, &cancel),
            S_OK);
  EXPECT_FALSE(cancel);
  // A subscriber that cancels (and marks the event handled): S_OK and cancel true.
  EXPECT_EQ(source.FireNavigationConfirm(TEXT("https://a.test/"), &cancel), S_OK);
  EXPECT_TRUE(cancel);
  EXPECT_EQ(seenUrl, TEXT("https://a.test/"));
}

TEST_F(EventSources, DocumentEventsAndTheContentLoadedBag) {
  CTabNavigationEventSource source;
  Subscribe(EventTopic::NavigationDocument, [&](IEvent* e) {
    qv::CObjectPtr<INavigationDocumentEvent> doc;
    ASSERT_EQ(e->QueryInterface(EventTopic::NavigationDocument, doc.ReceiveVoid()), qv::Result::Ok);
    // A dummy address shows that GetDocument really writes null. It is a raw pointer, since a
    // smart pointer would release the dummy.
    qv::IObject* document = reinterpret_cast<qv::IObject*>(1);
    EXPECT_EQ(doc->GetDocument(&document), S_OK);
    EXPECT_EQ(document, nullptr);  // created without one
  });
  Subscribe(EventTopic::DOMContentLoaded, [&](IEvent* e) {
    qv::CObjectPtr<IDOMContentLoadedEvent> loaded;
    ASSERT_EQ(e->QueryInterface(EventTopic::DOMContentLoaded, loaded.ReceiveVoid()), qv::Result::Ok);
    qv::CObjectPtr<qv::IObject> document;
    EXPECT_EQ(loaded->GetDocument(document.Receive()), S_OK);
    EXPECT_EQ(document.Get(), static_cast<qv::IObject*>(m_document.Get()));
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    value.lVal = 42;
    // Stored in the event and read back by the test after the fire call, as event keeps the object
    // alive.
    EXPECT_EQ(loaded->SetData(TEXT("answer"), &value), S_OK);
  });
  Listen();
  ASSERT_EQ(source.Register(m_registry, kTab), S_OK);
  m_attached.push_back(source.GetPublisher());
  EXPECT_EQ(source.FireNavigationDocument(TEXT("https://a.test/"), nullptr), S_OK);

  DOMContentLoadedEventImpl* event = nullptr;
  // Without a document this event is refused and no event comes back, while FireNavigationDocument
  // accepts null.
  EXPECT_EQ(source.FireDOMContentLoaded(TEXT("https://a.test/"), true, TEXT("https://a.test/"), 7, nullptr, &event),
            E_FAIL);
  EXPECT_EQ(event, nullptr);
  ASSERT_EQ(source.FireDOMContentLoaded(TEXT("https://a.test/"), true, TEXT("https://a.test/"), 7, m_document, &event),
            S_OK);
  ASSERT_NE(event, nullptr);
  VARIANT read;
  EXPECT_EQ(event->GetProperty(TEXT("answer"), &read), S_OK);
  EXPECT_EQ(read.lVal, 42);
  event->Release();
  // One entry from NavigationDocument and one from the successful DOMContentLoaded; the refused
  // fire reached no subscriber.
  EXPECT_EQ(m_journal.size(), 2u);
}

TEST_F(EventSources, TabSourceRulesAndTabEventGetters) {
  CTabEventSource source;
  // Kind 0 is rejected as an argument even before registration; kind 1 passes that check and fails
  // because the source is not registered.
  EXPECT_EQ(source.Fire(0, 1, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(source.Fire(1, 1, nullptr, nullptr), E_FAIL);
  EXPECT_EQ(source.Unregister(m_registry), E_NOINTERFACE);
  Subscribe(EventTopic::Tab, [&](IEvent* e) {
    qv::CObjectPtr<ITabEvent> tab;
    ASSERT_EQ(e->QueryInterface(EventTopic::Tab, tab.ReceiveVoid()), qv::Result::Ok);
    uint32_t kind = 0, value = 0;
    tab->GetKind(&kind);
    tab->GetValue(&value);
    EXPECT_EQ(kind, 4u);
    EXPECT_EQ(value, 2u);
    qv::CObjectPtr<qv::IObject> object;
    EXPECT_EQ(tab->GetObject(object.Receive()), S_OK);
    BSTR text = nullptr;
    EXPECT_EQ(tab->GetText(nullptr), E_POINTER);
    ASSERT_EQ(tab->GetText(&text), S_OK);
    EXPECT_EQ(qv::WString(text), TEXT("https://c.test/"));
    SysFreeString(text);
  });
  Listen();
  ASSERT_EQ(source.Register(m_registry, kTab), S_OK);
  EXPECT_EQ(source.Fire(4, 2, m_document, TEXT("https://c.test/")), S_OK);
  EXPECT_EQ(m_journal.size(), 1u);
  // The source detaches itself here, so its publisher is not added to m_attached.
  EXPECT_EQ(source.Unregister(m_registry), S_OK);

  qv::CObjectPtr<ITabEvent> bare;
  ASSERT_EQ(TabEventImpl::Create(1, 0, nullptr, nullptr, bare.Receive()), S_OK);
  qv::CObjectPtr<qv::IObject> none;
  // An absent object or text is a failure here, unlike the document event above, which gives S_OK
  // with null.
  EXPECT_EQ(bare->GetObject(none.Receive()), E_FAIL);
  BSTR text = nullptr;
  EXPECT_EQ(bare->GetText(&text), E_FAIL);
}

TEST_F(EventSources, ExtensionCallbackAnswersThroughTheResult) {
  CChromeCallbackEventSource source;
  qv::CObjectPtr<CTestObject> args;
  args.Attach(CTestObject::New());
  VARIANT result;
  EXPECT_EQ(source.Fire(TEXT("call"), args, m_document, &result), E_FAIL);
  ASSERT_EQ(source.Register(m_registry, kTab), S_OK);
  m_attached.push_back(source.GetPublisher());
  // A source holds one registration at a time; the second is refused and the first keeps working.
  EXPECT_EQ(source.Register(m_registry, kTab), E_FAIL);
  // Nobody answers: S_OK and an empty result.
  EXPECT_EQ(source.Fire(TEXT("call"), args, m_document, &result), S_OK);
  // result went in uninitialized, so the source itself must have written VT_EMPTY.
  EXPECT_EQ(result.vt, VT_EMPTY);
  EXPECT_EQ(source.Fire(TEXT("call"), nullptr, m_document, &result), E_INVALIDARG);

  // Added only now, because the fires above need a topic nobody listens to.
  m_subscriber->Add(new CTestAspect(kTab, EventTopic::ChromeCallback, 1, 0, nullptr, [&](IEvent* e) {
    qv::CObjectPtr<IChromeCallbackEvent> call;
    ASSERT_EQ(e->QueryInterface(EventTopic::ChromeCallback, call.ReceiveVoid()), qv::Result::Ok);
    BSTR name = nullptr;
    qv::CObjectPtr<qv::IObject> a;
    ASSERT_EQ(call->GetNameAndArgs(&name, a.Receive()), S_OK);
    EXPECT_EQ(qv::WString(name), TEXT("call"));
    SysFreeString(name);
    uint64_t frameId = 0;
    // A document without a frame id of its own is known by its address.
    EXPECT_EQ(call->GetFrameId(&frameId), S_OK);
    EXPECT_EQ(frameId, reinterpret_cast<uint64_t>(static_cast<qv::IObject*>(m_document.Get())));
    VARIANT answer;
    VariantInit(&answer);
    answer.vt = VT_BSTR;
    answer.bstrVal = SysAllocString(TEXT("yes"));
    EXPECT_EQ(call->SetResult(&answer), S_OK);
    // The answer is cleared right after SetResult, so the event needs its own copy for the check
    // after the fire to pass.
    VariantClear(&answer);
  }));
  Listen();
  ASSERT_EQ(source.Fire(TEXT("call"), args, m_document, &result), S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(qv::WString(result.bstrVal), TEXT("yes"));
  VariantClear(&result);
}

TEST_F(EventSources, FormEventsTheirTopicsAndTheElementBuilder) {
  CFormFillResultEventImpl* fill = new CFormFillResultEventImpl(TEXT(""));
  fill->AddRef();
  void* out = nullptr;
  // Here the topic and the interface id differ: only FormFillResultType gives the interface.
  EXPECT_EQ(fill->QueryInterface(EventTopic::FormFillResult, &out), qv::Result::NoInterface);
  EXPECT_EQ(fill->QueryInterface(EventTopic::FormFillResultType, &out), qv::Result::Ok);
  static_cast<IEvent*>(out)->Release();
  BSTR data = nullptr;
  EXPECT_EQ(fill->GetVerifiedData(&data), E_FAIL);
  fill->Release();

  qv::CObjectPtr<IFormElementEvent> element;
  const uint64_t frame = 3;
  // No builder is set yet, which would give E_FAIL, so E_INVALIDARG shows that the missing name is
  // caught first.
  EXPECT_EQ(CFormElementEventImpl::Create(&frame, nullptr, TEXT("{}"), element.Receive()), E_INVALIDARG);
  fake::SetElementBuilder([](const WCHAR*, IDOMElement**) { return E_UNEXPECTED; });
  EXPECT_EQ(CFormElementEventImpl::Create(&frame, TEXT("click"), TEXT("{"), element.Receive()), E_UNEXPECTED);
  EXPECT_FALSE(element);

  qv::CObjectPtr<CTestObject> built;
  built.Attach(CTestObject::New());
  fake::SetElementBuilder([&](const WCHAR*, IDOMElement** e) {
    // The receiver of the element owns a reference, counted on built for the check below.
    built->AddRef();
    *e = reinterpret_cast<IDOMElement*>(static_cast<qv::IObject*>(built.Get()));
    return S_OK;
  });
  for (const WCHAR* name : {TEXT("click"), TEXT("CLICK"), TEXT("cLiCk"), TEXT("change"), TEXT("clicks")}) {
    ASSERT_EQ(CFormElementEventImpl::Create(&frame, name, TEXT("{}"), element.Receive()), S_OK);
    uint32_t kind = 9;
    element->GetEventKind(&kind);
    // Only the whole word click counts, in upper or lower case: cLiCk gives 4, while change and
    // clicks, both six letters, give 0. kind starts at 9 so an unwritten value fails.
    EXPECT_EQ(kind, qv::WString(name).size() == 5 && _wcsicmp(name, TEXT("click")) == 0 ? 4u : 0u);
  }
  uint64_t id = 0;
  EXPECT_EQ(element->GetFrameId(&id), S_OK);
  // element is still the last of the loop, made with frame 3.
  EXPECT_EQ(id, 3u);
  ASSERT_EQ(CFormElementEventImpl::Create(nullptr, TEXT("click"), TEXT("{}"), element.Receive()), S_OK);
  EXPECT_EQ(element->GetFrameId(&id), E_FAIL);
  element.Release();
  // Six elements were built, five in the loop and one without a frame; all their references must
  // be back, leaving the one of built.
  EXPECT_EQ(built->Count(), 1u);

  CFormSubmitEventSource submit;
  EXPECT_EQ(submit.Fire(m_document, m_document, TEXT("")), E_FAIL);
  ASSERT_EQ(submit.Register(m_registry, kTab), S_OK);
  m_attached.push_back(submit.GetPublisher());
  EXPECT_EQ(submit.Fire(nullptr, m_document, TEXT("")), E_INVALIDARG);
  EXPECT_EQ(submit.Fire(m_document, m_document, TEXT("form=1")), S_OK);
}

}  // namespace
