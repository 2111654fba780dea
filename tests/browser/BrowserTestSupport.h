// The browser model on a private installation: the real framework host made through the module's
// factory, a recording site for documents and surfaces, and a subscriber that journals the tab's
// events in order.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../framework/FrameworkTestSupport.h"
#include "../product/ProductTestSupport.h"
#include "BrowserInstance.h"
#include "BrowserModelSite.h"
#include "IFrameworkEvents.h"
#include "ModuleObjectFactory.h"
#include "PluginManager.h"
#include "TabInstance.h"
#include "TabThreadCache.h"
#include "dom/IDOMDocument.h"
#include "TLK_FeatureManager.h"
#include "qvKeyValueCollection.h"
#include "qvModuleState.h"
#include "qvStringObject.h"
#include "qvWString.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace browsertest {

// A page document that keeps its ids and the requests posted through it.
class CTestDocument : public qv::CHostedObject, public IDOMDocument {
 public:
  // The document comes back with one reference, which belongs to the caller. A null snapshot is
  // kept as an empty text.
  static CTestDocument* New(uint64_t windowId, uint64_t frameId, uint64_t tabId, const WCHAR* snapshot) {
    auto* document = new CTestDocument();
    document->m_windowId = windowId;
    document->m_frameId = frameId;
    document->m_tabId = tabId;
    document->m_snapshot = snapshot != nullptr ? snapshot : TEXT("");
    document->AddRef();
    return document;
  }
  qv::Result QueryInterface(const GUID& id, void** out) override {
    // The object has more than one base, so the cast fixes which interface pointer is handed out;
    // QueryInterfaceSelf deals with the other ids.
    if (id == IID_IDOMDocument) return qv::AnswerInterface(static_cast<IDOMDocument*>(this), out);
    return QueryInterfaceSelf(static_cast<IDOMDocument*>(this), id, out);
  }
  QV_HOSTED_OBJECT_REFCOUNT()
  HRESULT PostRequest(qv::IKeyValueCollection* request) override {
    // Posts may come from another thread than the one that calls Posted, so the list is touched
    // only under the lock.
    std::lock_guard<std::mutex> guard(m_lock);
    std::string text;
    qv::CObjectPtr<qv::IObject> body;
    request->GetObject(2, body.Receive());
    qv::CObjectPtr<qv::IString> string;
    // A body that is missing, is no string or has no narrow text is recorded as an empty text, so
    // Posted still holds one entry per request.
    if (body && qv::Succeeded(string.QueryFrom(body, qv::IID_IString)) && string->GetStringA() != nullptr) {
      text = string->GetStringA();
    }
    m_posted.push_back(text);
    // Both start at 0 because the results of GetDWORD are not checked. Only the numbers of the
    // latest post are kept, unlike the texts.
    uint32_t window = 0, kind = 0;
    request->GetDWORD(3, &window);
    request->GetDWORD(4, &kind);
    m_postedWindow = window;
    m_postedKind = kind;
    return S_OK;
  }
  HRESULT GetTabId(uint64_t* out) override { *out = m_tabId; return S_OK; }
  HRESULT SetTabId(uint64_t id) override { m_tabId = id; return S_OK; }
  HRESULT GetWindowId(uint64_t* out) override { *out = m_windowId; return S_OK; }
  HRESULT SetWindowId(uint64_t id) override { m_windowId = id; return S_OK; }
  HRESULT GetFrameId(uint64_t* out) override { *out = m_frameId; return S_OK; }
  HRESULT SetFrameId(uint64_t id) override { m_frameId = id; return S_OK; }
  HRESULT LoadJson(const WCHAR* json) override { m_snapshot = json; return S_OK; }
  // From here on the methods answer E_NOTIMPL and leave their out parameters untouched, so a
  // caller has to look at the result before it uses them. A test that needs one of them must give
  // it a body first.
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT Reserved10() override { return E_NOTIMPL; }
  HRESULT GetUrl(BSTR* out) override { return E_NOTIMPL; }
  HRESULT GetTitle(BSTR* out) override { return E_NOTIMPL; }
  HRESULT Reserved13() override { return E_NOTIMPL; }
  HRESULT Reserved14() override { return E_NOTIMPL; }
  HRESULT Reserved15(void* pointer) override { return E_NOTIMPL; }
  HRESULT GetElementFromJson(IDOMElement** out) override { return E_NOTIMPL; }
  HRESULT GetReferrer(BSTR* out) override { return E_NOTIMPL; }
  HRESULT Reserved18() override { return E_NOTIMPL; }
  HRESULT IsReady(bool* out) override { return E_NOTIMPL; }
  HRESULT GetElements(const WCHAR* functionName, VARIANT* args, uint32_t argCount) override { return E_NOTIMPL; }
  HRESULT Reserved21() override { return E_NOTIMPL; }
  HRESULT Reserved22() override { return E_NOTIMPL; }
  HRESULT CreateEvent(uint32_t type, IDOMEvent** out) override { return E_NOTIMPL; }
  HRESULT Reserved24() override { return E_NOTIMPL; }
  HRESULT Reserved25() override { return E_NOTIMPL; }
  HRESULT GetElementsEx(const WCHAR* functionName, VARIANT* args, uint32_t argCount, IDOMElementCollection** out) override { return E_NOTIMPL; }
  HRESULT Reserved27() override { return E_NOTIMPL; }
  HRESULT SetUrl(const WCHAR* value) override { return E_NOTIMPL; }
  HRESULT HasHtmlElementById(const WCHAR* id, uint32_t tabId) override { return E_NOTIMPL; }
  HRESULT SetHtmlElementInnerHtml(const WCHAR* id, uint32_t tabId, const WCHAR* html) override { return E_NOTIMPL; }
  HRESULT SetHtmlElementText(const WCHAR* id, uint32_t tabId, const WCHAR* text) override { return E_NOTIMPL; }
  HRESULT SetHtmlElementAttribute(const WCHAR* id, uint32_t tabId, const WCHAR* name, const WCHAR* value) override { return E_NOTIMPL; }
  HRESULT SendRequest(const char* utf8Json, uint32_t timeoutMs, qv::IKeyValueCollection** reply) override { return E_NOTIMPL; }
  HRESULT AddDomEventListener(IDomEventListener* listener) override { return E_NOTIMPL; }
  HRESULT SetReferrer(const WCHAR* value) override { return E_NOTIMPL; }
  HRESULT SetTitle(const WCHAR* value) override { return E_NOTIMPL; }
  HRESULT SetReadyState(const WCHAR* value) override { return E_NOTIMPL; }
  HRESULT PerformAnalysis(uint64_t frameId) override { return E_NOTIMPL; }
  HRESULT AddAjaxEventListener(uint64_t frameId) override { return E_NOTIMPL; }

  // Returns a copy, so the caller can walk through it while further posts arrive.
  std::vector<std::string> Posted() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_posted;
  }
  uint64_t m_windowId = 0, m_frameId = 0, m_tabId = 0;
  qv::WString m_snapshot;
  uint32_t m_postedWindow = 0, m_postedKind = 0;

 private:
  std::mutex m_lock;
  std::vector<std::string> m_posted;
};

// A surface that journals what the tab asks of it.
class CTestSurface : public qv::CHostedObject, public ITabToolbarHost, public ITabInfoBar {
 public:
  // The journal, the lock and the name are borrowed and must outlive the surface. Toolbars and
  // info bars made by the fixture share one journal and one lock, which puts their calls in a
  // single order.
  explicit CTestSurface(std::vector<std::string>* journal, std::mutex* lock, const char* name)
      : m_journal(journal), m_lock(lock), m_name(name) {}
  qv::Result QueryInterface(const GUID& id, void** out) override {
    return QueryInterfaceSelf(static_cast<ITabToolbarHost*>(this), id, out);
  }
  // One pair of overrides serves both interfaces, so a reference taken through either counts on
  // the same object.
  uint64_t AddRef() override { return CHostedObject::AddRef(); }
  uint64_t Release() override { return CHostedObject::Release(); }
  void Uninitialize() override { Note("Uninitialize"); }
  HRESULT OnNavigate(const WCHAR*) override { Note("OnNavigate"); return S_OK; }
  HRESULT Show() override { Note("Show"); return S_OK; }
  HRESULT ShowToolbar(bool show) override { Note(show ? "ShowToolbar(1)" : "ShowToolbar(0)"); return S_OK; }
  HRESULT ShowSitelumePopup() override { Note("Popup"); return S_OK; }
  void PostScriptEvent(qv::IKeyValueCollection*) override { Note("ScriptEvent"); }
  // The call is journaled even when m_initResult makes it fail, so a test can see that it was
  // tried.
  HRESULT Initialize(TabInstance*) override { Note("Initialize"); return m_initResult; }
  void MarkForReshow() override { Note("MarkForReshow"); }
  HRESULT Refresh() override { Note("Refresh"); return S_OK; }

  HRESULT m_initResult = S_OK;

 private:
  void Note(const char* what) {
    // The lock is a plain std::mutex that cannot be taken twice by one thread, so no surface
    // method may be called while it is held.
    std::lock_guard<std::mutex> guard(*m_lock);
    m_journal->push_back(std::string(m_name) + "." + what);
  }
  std::vector<std::string>* m_journal;
  std::mutex* m_lock;
  const char* m_name;
};

// What the process keeps once made (the feature manager), so that the
// live-object count of a test shows only what the test made.
inline void WarmUpProcessCaches() {
  // The answer is not needed; the call is made for what it leaves behind in the process.
  tlk::IsFeatureAvailable();
}

// The module's factory as the module exports it.
inline qv::Result ModuleFactory(const GUID& objectId, qv::IObject** out) {
  // Any other class id is refused, and out is then left as it was.
  if (objectId != CLSID_FrameworkHost) return qv::Result::InvalidArgument;
  auto* factory = new CModuleObjectFactory(&CModuleObjectFactory::CreateInstanceFrameworkHost);
  // This reference passes to the caller along with the pointer.
  factory->AddRef();
  *out = static_cast<qv::IHostedObjectFactory*>(factory);
  return qv::Result::Ok;
}

// One journal line per event the subscriber saw: "tab 2/1" (kind/value), "NavigationBegin" ...
class CJournal {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_lines.push_back(line);
  }
  // Returns the lines so far and empties the journal, so a test can check one step at a time:
  // after a Take that gave "Begin", the next one holds only what came later. Peek leaves the lines
  // in place.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::string> lines;
    lines.swap(m_lines);
    return lines;
  }
  std::vector<std::string> Peek() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lines;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_lines;
};

struct TopicName {
  GUID topic;
  const char* name;
};
// The names are more than labels: Subscribe picks out "tab" by its name and compares the others
// with m_cancelAt, where "Confirm", "Request" and "Response" can be cancelled. A name changed only
// here would silently switch that off.
inline const TopicName TOPICS[] = {
    {EventTopic::NavigationBegin, "Begin"},       {EventTopic::NavigationConfirm, "Confirm"},
    {EventTopic::NavigationRequest, "Request"},   {EventTopic::NavigationResponse, "Response"},
    {EventTopic::NavigationDocument, "Document"}, {EventTopic::NavigationComplete, "Complete"},
    {EventTopic::FrameLoaded, "FrameLoaded"},     {EventTopic::DOMContentLoaded, "DOMContentLoaded"},
    {EventTopic::Tab, "tab"},                     {EventTopic::GuidedFlow, "guided"},
};

// Sets up the process-wide hooks (factory, site, stop bound) and then gets the manager from the
// broker and the events manager from its service registry. Tests open tabs with Tab, listen with
// Subscribe and read the surface calls with SurfaceJournal. TearDown undoes this in a fixed order
// and then compares the live-object count with the one from SetUp, so a test that keeps a tab or
// another counted object beyond its body fails there.
class CBrowserFixture : public producttest::CProductFixture {
 public:
  static constexpr DWORD STOP_BOUND_MS = 30000;

 protected:
  void SetUp() override {
    producttest::CProductFixture::SetUp();
    // The inter-process library beside the module, as in an installation.
    CopyModuleIn("qvIPC");
    WarmUpProcessCaches();
    Settings();
    // Taken after the warm-up, so that what the process keeps is not counted as a leak, and before
    // the site and the manager exist, so that whatever they leave behind is.
    m_liveAtStart = qv::GetLiveObjectCount();
    PluginManager::SetFactoryForTest(&ModuleFactory);
    TabInstance::ResetFirstTabForTest();
    // A tab thread ends within the product's bound on an idle machine; on a loaded one (many
    // tests under Wine, one server for all) it may take longer, which is no fault.
    TabInstance::SetStopTimeoutForTest(STOP_BOUND_MS);
    // The hooks above and the site are in place before the broker and the manager are fetched.
    InstallSite();
    m_broker = PluginManagerBroker::GetInstance(nullptr);
    ASSERT_NE(m_broker, nullptr);
    ASSERT_EQ(m_broker->GetPluginManager(m_manager.Receive()), S_OK);
    qv::CObjectPtr<IServiceRegistry> registry;
    ASSERT_EQ(m_manager->GetServiceRegistry(registry.Receive()), S_OK);
    qv::CObjectPtr<qv::IObject> events;
    ASSERT_EQ(registry->QueryService(IID_IEventsManager, events.Receive()), S_OK);
    ASSERT_TRUE(qv::Succeeded(m_events.QueryFrom(events, IID_IEventsManager)));
  }

  void TearDown() override {
    // Unsubscribing comes first, while the events manager is still held, so the shutdown below is
    // not journaled.
    for (CTestSubscriber* subscriber : m_subscribers) {
      EXPECT_EQ(m_events->RemoveSubscriber(subscriber), S_OK);
    }
    m_events.Release();
    // SetUp may have stopped at a failed assertion, so the manager and the broker can still be
    // null here.
    if (m_manager) m_manager->Shutdown();

    m_manager.Release();
    if (m_broker != nullptr) m_broker->Release();
    m_broker = nullptr;
    // Gives up the fixture's own references, which it kept past RemoveSubscriber and the shutdown.
    for (CTestSubscriber* subscriber : m_subscribers) subscriber->Release();
    m_subscribers.clear();
    EXPECT_FALSE(PluginManagerBroker::HasInstanceForTest());
    // The installed callbacks hold a pointer to this fixture, so an empty site must replace them
    // before it is gone. The factory and the stop bound are static too and would otherwise carry
    // over to the next test.
    SetBrowserModelSite(BrowserModelSite{});
    PluginManager::SetFactoryForTest(nullptr);
    TabInstance::SetStopTimeoutForTest(2000);
    EXPECT_EQ(TabInstance::GetDetachedThreadCountForTest(), 0u);
    EXPECT_EQ(CTabThreadCache::Get().GetWaitingCountForTest(), 0u);  // the shutdown ended them
    // The list keeps documents alive, so it has to be emptied before the live objects are counted.
    m_documents.clear();
    EXPECT_EQ(qv::GetLiveObjectCount(), m_liveAtStart);
    producttest::CProductFixture::TearDown();
  }

  // m_withSurfaces is read once, here, so changing it later has no effect until InstallSite runs
  // again. m_makeDocuments and m_infoBarInit are read inside the callbacks and count from the next
  // call on.
  void InstallSite() {
    BrowserModelSite site;
    site.CreateDocument = [this](uint32_t, TabInstance*, uint32_t windowId, uint64_t frameId, uint32_t creationId,
                                 const WCHAR* snapshot, IDOMDocument** out) -> HRESULT {
      if (!m_makeDocuments) return E_FAIL;
      // The creation id is what the document later reports as its tab id.
      CTestDocument* document = CTestDocument::New(windowId, frameId, creationId, snapshot);
      *out = document;
      // The callback may run on a tab thread, so the list is guarded.
      std::lock_guard<std::mutex> guard(m_siteLock);
      m_documents.push_back(document);
      return S_OK;
    };
    if (m_withSurfaces) {
      site.CreateToolbarHost = [this](TabInstance* tab, uint32_t, ITabToolbarHost** out) -> HRESULT {
        // Journals the thread that makes the toolbar, such as "toolbar on tab thread". Note takes
        // m_siteLock itself, so the callback must not hold it here.
        Note("toolbar on " + ThreadName(tab));
        auto* host = new CTestSurface(&m_surfaceJournal, &m_siteLock, "toolbar");
        host->AddRef();
        *out = host;
        return S_OK;
      };
      site.CreateInfoBar = [this](uint32_t, ITabInfoBar** out) -> HRESULT {
        auto* bar = new CTestSurface(&m_surfaceJournal, &m_siteLock, "infobar");
        // Copied into the bar before it is handed out, so a later change affects only bars made
        // after it.
        bar->m_initResult = m_infoBarInit;
        bar->AddRef();
        *out = bar;
        return S_OK;
      };
    }
    site.IsToolbarVisible = [](uint32_t, uint32_t) { return true; };
    SetBrowserModelSite(site);
  }

  std::string ThreadName(TabInstance* tab) {
    // Compares with the calling thread, so it has to be called on the thread whose name is wanted.
    return tab->GetTabThreadId() == GetCurrentThreadId() ? "tab thread" : "other thread";
  }
  void Note(const std::string& line) {
    std::lock_guard<std::mutex> guard(m_siteLock);
    m_surfaceJournal.push_back(line);
  }
  // Empties the journal as it returns it, so each call shows only what happened since the one
  // before.
  std::vector<std::string> SurfaceJournal() {
    std::lock_guard<std::mutex> guard(m_siteLock);
    std::vector<std::string> lines;
    lines.swap(m_surfaceJournal);
    return lines;
  }

  // Journals every event of the context, "tab K/V" for tab events.
  void Subscribe(uint32_t contextId, CJournal* journal) {
    CTestSubscriber* subscriber = CTestSubscriber::New();
    for (const TopicName& topic : TOPICS) {
      std::string name = topic.name;
      // The journal is held as a bare pointer and the subscription lasts until TearDown, so the
      // journal must live as long as events can still arrive. The name is copied into the
      // callback.
      subscriber->Add(new CTestAspect(contextId, topic.topic, 1, 0, nullptr, [journal, name, this](IEvent* event) {
        if (name == "tab") {
          uint32_t kind = 0, value = 0;
          // Nothing is checked at run time: the cast holds because this aspect listens to the Tab
          // topic only. The casts below rest on their topics in the same way.
          auto* raw = static_cast<ITabEvent*>(static_cast<IEvent*>(event));
          raw->GetKind(&kind);
          raw->GetValue(&value);
          journal->Add("tab " + std::to_string(kind) + "/" + std::to_string(value));
        } else {
          journal->Add(name);
          // The line is journaled before the cancel, so a cancelled step still shows: with
          // m_cancelAt set to "Request", the journal has "Request" and the request is cancelled. A
          // name without a cancel, such as "Begin", changes nothing.
          if (name == m_cancelAt) {
            if (name == "Confirm") static_cast<INavigationConfirmEvent*>(event)->SetCancel(true);
            if (name == "Request") static_cast<INavigationRequestEvent*>(event)->SetCancel(true);
            if (name == "Response") static_cast<INavigationResponseEvent*>(event)->SetCancel(true);
          }
        }
      }));
    }
    ASSERT_EQ(m_events->AddSubscriber(subscriber), S_OK);
    // Listed only after AddSubscriber succeeded, because TearDown expects each listed subscriber
    // to be removable.
    m_subscribers.push_back(subscriber);
  }

  qv::CObjectPtr<TabInstance> Tab(int32_t window, uint32_t id) {
    qv::CObjectPtr<TabInstance> tab;
    // A failure is recorded but does not stop the test, so the returned pointer may be empty.
    EXPECT_EQ(m_manager->GetOrCreateTab(window, id, tab.Receive()), S_OK);
    return tab;
  }

  uint32_t m_liveAtStart = 0;
  PluginManagerBroker* m_broker = nullptr;
  qv::CObjectPtr<PluginManager> m_manager;
  qv::CObjectPtr<IEventsManager> m_events;
  std::vector<CTestSubscriber*> m_subscribers;
  // Guards m_documents and m_surfaceJournal, which the site callbacks and the surfaces fill.
  std::mutex m_siteLock;
  std::vector<qv::CObjectPtr<CTestDocument>> m_documents;
  std::vector<std::string> m_surfaceJournal;
  bool m_makeDocuments = true;
  bool m_withSurfaces = true;
  HRESULT m_infoBarInit = S_OK;
  // Compared at each event, so a test may set it after Subscribe; while it is empty nothing is
  // cancelled.
  std::string m_cancelAt;
};

}  // namespace browsertest

#pragma GCC diagnostic pop
