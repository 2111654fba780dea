// The end-to-end tests' feature plug-in. It runs inside the service host like any feature plug-in:
// it subscribes to the navigation, document, tab and form events of every context, looks at the
// documents the pages give, acts on the test pages (fills the login form's fields, listens to its
// button) and writes what it saw, one JSON object a line, to its record file (E2eRecord.h).
#include <windows.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FrameworkTestSupport.h"
#include "IDOMDocument.h"
#include "IDOMElement.h"
#include "IDOMElementCollection.h"
#include "IDomEventListener.h"
#include "IFrameworkEvents.h"
#include "E2eRecord.h"
#include "E2eSurfaces.h"
#include "IFrameworkHost.h"
#include "qvSiblingModule.h"
#include "qvWString.h"

using e2e::HexResult;
using e2e::Narrow;
using e2e::Record;
using e2e::TakeBstr;

namespace {

// CE2ePlugIn is listed under this id in ENTRIES, at the end of the file.
constexpr GUID CLSID_E2ePlugIn = framework::MakeGuid("E2E00001-51A7-4C0B-9D1E-6F2A3B4C5D01");

// Values the login page's fields are filled with; the driver reads them back from the page.
constexpr const WCHAR* FILL_USER = TEXT("e2e-user@example.test");
// Both escapes lie outside ASCII, and the second is not in Latin-1 either. A text squeezed through
// a single-byte code page on its way to the field would therefore read back different.
constexpr const WCHAR* FILL_PASSWORD = TEXT("pa55-w\u00f6rd \u2713");

// One row for each topic to subscribe to, with the name that goes into the record.
// OnContextCreated makes an aspect of each row, so a new row is enough to have a topic recorded;
// fields of its own need a branch in OnFrameworkEvent as well. FormElement, for example, has no
// branch and is recorded with its name and context alone.
const struct {
  GUID topic;
  const char* name;
} kTopics[] = {
    {EventTopic::NavigationBegin, "NavigationBegin"},       {EventTopic::NavigationConfirm, "NavigationConfirm"},
    {EventTopic::NavigationRequest, "NavigationRequest"},   {EventTopic::NavigationResponse, "NavigationResponse"},
    {EventTopic::NavigationDocument, "NavigationDocument"}, {EventTopic::NavigationComplete, "NavigationComplete"},
    {EventTopic::DOMContentLoaded, "DOMContentLoaded"},     {EventTopic::FrameLoaded, "FrameLoaded"},
    {EventTopic::FormSubmit, "FormSubmit"},                 {EventTopic::Tab, "Tab"},
    {EventTopic::FormElement, "FormElement"},               {EventTopic::ChromeCallback, "ChromeCallback"},
};

// The DOM-event listener of the login page: records each call and the thread it runs on.
class CPageListener : public qv::CHostedObject, public IDomEventListener {
 public:
  // The reference added here belongs to the caller. The plug-in keeps it in m_listener and gives
  // it back in Uninitialize.
  static CPageListener* New() {
    auto* listener = new CPageListener();
    listener->AddRef();
    return listener;
  }
  qv::Result QueryInterface(const GUID& id, void** out) override {
    return QueryInterfaceSelf(static_cast<IDomEventListener*>(this), id, out);
  }
  QV_HOSTED_OBJECT_REFCOUNT()

  HRESULT OnEvent(const WCHAR* eventName, VARIANT value, uint32_t kind, uint64_t data, VARIANT*) override {
    Json::Value entry(Json::objectValue);
    entry["event"] = Narrow(eventName);
    entry["kind"] = kind;
    // Only the variant's type is recorded. Its content is neither read nor cleared here.
    entry["vt"] = static_cast<Json::UInt>(value.vt);
    // The data of an element event is the event's element, which becomes the listener's.
    if (kind == 2 && data != 0) {
      // The pointer travels as a 64-bit integer and is narrowed to the build's pointer size first.
      // The Release below has to stay after the last use of the element.
      auto* element = reinterpret_cast<IDOMElement*>(static_cast<uintptr_t>(data));
      BSTR id = nullptr;
      if (SUCCEEDED(element->GetAttribute(TEXT("id"), &id))) entry["elementId"] = TakeBstr(id);
      element->Release();
    }
    Record("listener", entry);
    return S_OK;
  }
};

// Looks at a document: ids, where it is, and the fields of its snapshot.
Json::Value Describe(IDOMDocument* document, std::vector<qv::CObjectPtr<IDOMElement>>* elements) {
  // Each value is entered only if its getter succeeds. A key that is absent from the record
  // therefore means a failed call, while an empty string is a real answer.
  Json::Value entry(Json::objectValue);
  BSTR url = nullptr;
  if (SUCCEEDED(document->GetUrl(&url))) entry["documentUrl"] = TakeBstr(url);
  BSTR title = nullptr;
  if (SUCCEEDED(document->GetTitle(&title))) entry["title"] = TakeBstr(title);
  uint64_t number = 0;
  if (SUCCEEDED(document->GetWindowId(&number))) entry["windowId"] = static_cast<Json::UInt64>(number);
  if (SUCCEEDED(document->GetTabId(&number))) entry["tabId"] = static_cast<Json::UInt64>(number);
  if (SUCCEEDED(document->GetFrameId(&number))) entry["frameId"] = static_cast<Json::UInt64>(number);
  bool ready = false;
  if (SUCCEEDED(document->IsReady(&ready))) entry["ready"] = ready;
  Json::Value fields(Json::arrayValue);
  // The snapshot's entries, one element each, until the document has no further one.
  for (uint32_t index = 0; index < 512; ++index) {
    // The position is passed as an unsigned 32-bit variant. It needs no VariantClear, since it
    // owns nothing.
    VARIANT argument;
    VariantInit(&argument);
    argument.vt = VT_UI4;
    argument.ulVal = index;
    qv::CObjectPtr<IDOMElementCollection> collection;
    // A failed call or a null collection is taken as the end of the snapshot; otherwise the loop
    // stops after index 511.
    if (FAILED(document->GetElementsEx(TEXT("qrzGetElement"), &argument, 1, collection.Receive())) || !collection)
      break;
    qv::CObjectPtr<IDOMElement> element;
    // An entry without an element is skipped and does not end the loop, so the recorded indexes
    // can have gaps: if entry 1 has none, the fields carry index 0 and then 2.
    if (FAILED(collection->Item(0, element.Receive())) || !element) continue;
    Json::Value field(Json::objectValue);
    field["index"] = index;
    BSTR text = nullptr;
    if (SUCCEEDED(element->GetTagName(&text))) field["tag"] = TakeBstr(text);
    // TakeBstr has freed the previous string, so the pointer is cleared before it is handed out
    // again.
    text = nullptr;
    if (SUCCEEDED(element->GetAttribute(TEXT("id"), &text))) field["id"] = TakeBstr(text);
    text = nullptr;
    if (SUCCEEDED(element->GetAttribute(TEXT("name"), &text))) field["name"] = TakeBstr(text);
    text = nullptr;
    if (SUCCEEDED(element->GetAttribute(TEXT("type"), &text))) field["type"] = TakeBstr(text);
    fields.append(field);
    // Pushed together with the field, so elements[i] belongs to fields[i] even where indexes were
    // skipped. ActOnLoginPage then works on these same objects without a second lookup.
    if (elements != nullptr) elements->push_back(element);
  }
  entry["fields"] = fields;
  return entry;
}

// The plug-in object. Each context has a subscriber in m_subscribers from OnContextCreated until
// OnContextDestroyed or Uninitialize, and all its aspects end in OnFrameworkEvent. That method
// records the event and, for a loaded top-level document, goes on to the login page, the surfaces
// and the changing page. The calls that add and remove subscribers are made without m_lock,
// because the event path takes that lock too and it is not recursive.
class CE2ePlugIn : public qv::CHostedObject, public IFeaturePlugIn {
 public:
  qv::Result QueryInterface(const GUID& id, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IFeaturePlugIn) {
      return qv::AnswerInterface(static_cast<IFeaturePlugIn*>(this), out);
    }
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  QV_HOSTED_OBJECT_REFCOUNT()
  using qv::CHostedObject::Initialize;

  HRESULT Initialize(IServiceRegistry* registry) override {
    if (registry == nullptr) return E_INVALIDARG;
    // A set registry also marks the plug-in as initialized: without it OnContextCreated fails and
    // Uninitialize does nothing.
    m_registry = registry;
    Record("initialize");
    return S_OK;
  }

  void Uninitialize() override {
    // The registry is released at the end of this method, so a repeated call returns here and
    // records nothing.
    if (!m_registry) return;
    Record("uninitialize");
    // The map is emptied under the lock and its subscribers are taken off afterwards.
    // RemoveSubscriber thus never runs under m_lock, which a handler may be waiting for in
    // FirstSurfacesOf or ActOnLoginPage.
    std::map<uint32_t, CTestSubscriber*> subscribers;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      subscribers.swap(m_subscribers);
    }
    for (auto& entry : subscribers) Unsubscribe(entry.second);
    if (m_listener != nullptr) {
      m_listener->Release();
      m_listener = nullptr;
    }
    // The registry goes last, because Unsubscribe looks up the events manager through it.
    m_registry.Release();
  }

  HRESULT OnContextCreated(uint32_t contextId) override {
    Json::Value entry(Json::objectValue);
    entry["context"] = contextId;
    // Written before the checks, so the record shows the context even when no events manager can
    // be had and the method fails.
    Record("contextCreated", entry);
    qv::CObjectPtr<qv::IObject> service;
    if (!m_registry || FAILED(m_registry->QueryService(IID_IEventsManager, service.Receive()))) return E_FAIL;
    CTestSubscriber* subscriber = CTestSubscriber::New();
    for (const auto& topic : kTopics) {
      // The lambda outlives this loop, so it captures copies. The name may stay a bare pointer, as
      // it points to a string literal.
      const char* name = topic.name;
      const GUID type = topic.topic;
      // The lambda holds `this` without a reference. The subscriber therefore has to be removed
      // before the plug-in is destroyed, which OnContextDestroyed and Uninitialize see to.
      subscriber->Add(new CTestAspect(contextId, type, 50, 0, nullptr, [this, contextId, type, name](IEvent* event) {
        OnFrameworkEvent(contextId, type, name, event);
      }));
    }
    {
      // The subscriber is stored before it is added. If AddSubscriber then fails, it is still in
      // the map, and OnContextDestroyed or Uninitialize releases it.
      std::lock_guard<std::mutex> guard(m_lock);
      m_subscribers[contextId] = subscriber;
    }
    return static_cast<IEventsManager*>(service.Get())->AddSubscriber(subscriber);
  }

  HRESULT OnContextDestroyed(uint32_t contextId) override {
    Json::Value entry(Json::objectValue);
    entry["context"] = contextId;
    Record("contextDestroyed", entry);
    CTestSubscriber* subscriber = nullptr;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      auto it = m_subscribers.find(contextId);
      // A context without a subscriber is no error: OnContextCreated may have failed before
      // storing one, or Uninitialize may have emptied the map.
      if (it == m_subscribers.end()) return S_OK;
      subscriber = it->second;
      m_subscribers.erase(it);
    }
    Unsubscribe(subscriber);
    return S_OK;
  }

 private:
  // Ends the plug-in's hold on a subscriber that the caller has already taken out of the map. The
  // release happens even if the events manager is no longer to be had.
  void Unsubscribe(CTestSubscriber* subscriber) {
    qv::CObjectPtr<qv::IObject> service;
    if (m_registry && SUCCEEDED(m_registry->QueryService(IID_IEventsManager, service.Receive()))) {
      static_cast<IEventsManager*>(service.Get())->RemoveSubscriber(subscriber);
    }
    subscriber->Release();
  }

  // Works for any event interface with a GetUrl that gives a BSTR. If the call fails, the entry
  // simply has no "url".
  template <class TEvent>
  static void Url(TEvent* event, Json::Value& entry) {
    BSTR url = nullptr;
    if (SUCCEEDED(event->GetUrl(&url))) entry["url"] = TakeBstr(url);
  }

  // Every aspect calls this. The topic's GUID is also the id of the event's own interface, so each
  // branch queries the event with the topic itself. A branch only adds fields: if the query fails,
  // the event is still recorded with its topic and context.
  void OnFrameworkEvent(uint32_t contextId, const GUID& topic, const char* name, IEvent* event) {
    Json::Value entry(Json::objectValue);
    entry["topic"] = name;
    entry["context"] = contextId;
    qv::CObjectPtr<qv::IObject> document;
    // Only the DOMContentLoaded branch changes this, and only that topic is acted on below.
    bool topLevel = true;
    if (topic == EventTopic::DOMContentLoaded) {
      qv::CObjectPtr<IDOMContentLoadedEvent> loaded;
      if (qv::Succeeded(event->QueryInterface(topic, loaded.ReceiveVoid())) && loaded) {
        Url(loaded.Get(), entry);
        loaded->GetTopLevel(&topLevel);
        entry["topLevel"] = topLevel;
        // The document comes as a plain object and may be null. It is queried for IDOMDocument
        // after the branches, in one place for both topics that give one.
        loaded->GetDocument(document.Receive());
      }
    } else if (topic == EventTopic::NavigationComplete) {
      qv::CObjectPtr<INavigationCompleteEvent> complete;
      if (qv::Succeeded(event->QueryInterface(topic, complete.ReceiveVoid())) && complete) {
        Url(complete.Get(), entry);
        complete->GetDocument(document.Receive());
      }
    } else if (topic == EventTopic::NavigationBegin) {
      qv::CObjectPtr<INavigationBeginEvent> begin;
      if (qv::Succeeded(event->QueryInterface(topic, begin.ReceiveVoid())) && begin) Url(begin.Get(), entry);
    } else if (topic == EventTopic::NavigationRequest) {
      qv::CObjectPtr<INavigationRequestEvent> request;
      if (qv::Succeeded(event->QueryInterface(topic, request.ReceiveVoid())) && request) Url(request.Get(), entry);
    } else if (topic == EventTopic::NavigationDocument) {
      qv::CObjectPtr<INavigationDocumentEvent> navigation;
      if (qv::Succeeded(event->QueryInterface(topic, navigation.ReceiveVoid())) && navigation) {
        Url(navigation.Get(), entry);
      }
    } else if (topic == EventTopic::Tab) {
      qv::CObjectPtr<ITabEvent> tab;
      if (qv::Succeeded(event->QueryInterface(topic, tab.ReceiveVoid())) && tab) {
        uint32_t number = 0;
        tab->GetKind(&number);
        entry["kind"] = number;
        tab->GetValue(&number);
        entry["value"] = number;
      }
    } else if (topic == EventTopic::FormSubmit) {
      qv::CObjectPtr<IFormSubmitEvent> submit;
      if (qv::Succeeded(event->QueryInterface(topic, submit.ReceiveVoid())) && submit) {
        qv::WString text;
        // The length is passed along, so a null character inside the form's text does not cut it
        // short.
        if (SUCCEEDED(submit->GetText(&text))) entry["text"] = Narrow(text.data(), text.size());
      }
    }
    qv::CObjectPtr<IDOMDocument> page;
    std::vector<qv::CObjectPtr<IDOMElement>> elements;
    if (document && qv::Succeeded(document->QueryInterface(IID_IDOMDocument, page.ReceiveVoid())) && page) {
      entry["document"] = Describe(page.Get(), &elements);
    }
    // Recorded before the page is acted on, so the event's line precedes the lines that the
    // actions write from here.
    Record("event", entry);
    // NavigationComplete gives a document too, but that one is only described. Acting on it as
    // well would fill the fields twice for one load, and documents in subframes are left alone.
    if (page && topic == EventTopic::DOMContentLoaded && topLevel) {
      // The order of the two tests matters. FirstSurfacesOf marks the context as done, so if it
      // were asked first, any other page loaded before the login page would use up the context's
      // one showing.
      if (ActOnLoginPage(page.Get(), elements) && FirstSurfacesOf(contextId)) {
        BSTR url = nullptr;
        // A login page address ending in "/login.html?case=bench" turns the benchmark on; without
        // that text the surfaces are shown with single reads only.
        const bool bench = SUCCEEDED(page->GetUrl(&url)) && TakeBstr(url).find("case=bench") != std::string::npos;
        e2e::ShowSurfaces(m_registry, contextId, bench);
      }
      ActOnChangingPage(page.Get());
    }
  }

  // A tab's surfaces are shown once, however often its documents load.
  bool FirstSurfacesOf(uint32_t contextId) {
    std::lock_guard<std::mutex> guard(m_lock);
    // insert reports true only if the id was not yet in the set: the first call for context 7
    // gives true, later ones false.
    return m_surfaced.insert(contextId).second;
  }

  // The page that changes after its load: the module asks the extension to watch it and analyse it.
  void ActOnChangingPage(IDOMDocument* document) {
    BSTR url = nullptr;
    if (FAILED(document->GetUrl(&url))) return;
    // Looked for anywhere in the address, so host, port and query do not matter.
    if (TakeBstr(url).find("/dynamic.html") == std::string::npos) return;
    uint64_t frameId = 0;
    document->GetFrameId(&frameId);
    Json::Value entry(Json::objectValue);
    // Both calls are made whatever the first one returns, and each result is recorded under its
    // own key.
    entry["addAjaxEventListener"] = HexResult(document->AddAjaxEventListener(frameId));
    entry["performAnalysis"] = HexResult(document->PerformAnalysis(frameId));
    Record("changingPageActions", entry);
  }

  // The login page: both fields filled, a listener on the button. False for any other page.
  bool ActOnLoginPage(IDOMDocument* document, const std::vector<qv::CObjectPtr<IDOMElement>>& elements) {
    BSTR url = nullptr;
    if (FAILED(document->GetUrl(&url))) return false;
    if (TakeBstr(url).find("/login.html") == std::string::npos) return false;
    Json::Value entry(Json::objectValue);
    // The elements are those Describe collected, in snapshot order. A field the page does not have
    // leaves its key out of "loginActions", which differs from a key with a failure code.
    for (const auto& element : elements) {
      BSTR text = nullptr;
      if (FAILED(element->GetAttribute(TEXT("id"), &text))) continue;
      const std::string id = TakeBstr(text);
      if (id == "username") {
        entry["fillUser"] = HexResult(element->FillText(FILL_USER));
      } else if (id == "password") {
        entry["fillPassword"] = HexResult(element->FillText(FILL_PASSWORD));
      } else if (id == "signin") {
        entry["addEventListener"] = HexResult(element->AddEventListener(0));
      }
    }
    {
      // One listener serves the login pages of all contexts. It is made at the first of them and
      // kept until Uninitialize, and the lock keeps two contexts from each making one.
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_listener == nullptr) m_listener = CPageListener::New();
    }
    entry["addDomEventListener"] = HexResult(document->AddDomEventListener(m_listener));
    Record("loginActions", entry);
    // True says that this was the login page, not that the actions succeeded; their results are
    // only in the record.
    return true;
  }

  qv::CObjectPtr<IServiceRegistry> m_registry;
  // Guards m_subscribers, m_surfaced and the creation of m_listener.
  std::mutex m_lock;
  // The pointers are bare, but each stands for a reference that Unsubscribe gives back. An entry
  // must not be erased without that call.
  std::map<uint32_t, CTestSubscriber*> m_subscribers;
  // Contexts whose surfaces were shown. OnContextDestroyed does not take ids out.
  std::set<uint32_t> m_surfaced;
  CPageListener* m_listener = nullptr;
};

const qvsib::ObjectEntry ENTRIES[] = {qvsib::MakeEntry<CE2ePlugIn>(CLSID_E2ePlugIn)};

}  // namespace

// Gives the module's object table to the shared module code. The table is built at the first call
// and counts ENTRIES by its size, so a further class needs only a further entry there.
const qvsib::ObjectTable& qvsib::GetObjectTable() {
  static const ObjectTable table{ENTRIES, sizeof(ENTRIES) / sizeof(ENTRIES[0])};
  return table;
}
