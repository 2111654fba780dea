/*
 * Runs a framework host against plug-ins listed in registry keys and checks which of them load, in
 * what order, and what the context operations return. A test writes its keys with AddPlugIn, calls
 * Start, then creates and activates contexts; activation is what loads the plug-ins. Their calls
 * arrive at CFixtureControl, which Start puts into the host's service registry, and are kept as
 * strings such as B:Initialize or A:Created:1 until Take empties the list. Load results are read
 * with Lookup by key name.
 */
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FixtureControl.h"
#include "EventSources.h"
#include "FrameworkHostImpl.h"
#include "IFrameworkEvents.h"
#include "PublisherImpl.h"
#include "ServiceRegistryImpl.h"
#include "FrameworkRuntimeSrvc.h"
#include "FrameworkTestEnvironment.h"
#include "FrameworkTestSupport.h"
#include "IRulesEngineSrvc.h"
#include "IThreadCallback.h"
#include "qvRegistry.h"
#include "qvWString.h"

namespace {

// Names an object by its CLSID, not by its registry key: index 2 gives C even where the key is
// called Three. An id outside the eight gives default.
std::string Letter(const GUID& id) {
  for (int i = 0; i < 8; ++i) {
    if (id == fixture::CLSID_PlugIns[i]) return std::string(1, static_cast<char>('A' + i));
  }
  return "default";
}

class CFixtureControl : public qv::CHostedObject, public fixture::IFixtureControl {
 public:
  qv::Result QueryInterface(const GUID& id, void** out) override {
    return QueryInterfaceSelf(static_cast<fixture::IFixtureControl*>(this), id, out);
  }
  QV_HOSTED_OBJECT_REFCOUNT()
  HRESULT InitializeAnswer(const GUID& id) override {
    // An object without an entry initializes with S_OK; tests add an entry to make one refuse.
    auto it = m_answers.find(Letter(id));
    return it == m_answers.end() ? S_OK : it->second;
  }
  void Journal(const GUID& id, const char* call, uint32_t contextId) override {
    std::lock_guard<std::mutex> guard(m_lock);
    std::string entry = Letter(id) + ":" + call;
    // Calls outside a context drop the number: A:Initialize, but A:Created:1 for context 1.
    if (contextId != NO_CONTEXT) entry += ":" + std::to_string(contextId);
    m_journal.push_back(entry);
  }
  uint32_t Priority(const GUID&) override { return 10; }
  // Only passes the event to the test's handler; the Event entries in the journal come through
  // Journal.
  void OnEvent(const GUID&, uint32_t, const GUID& topic, IEvent* event) override {
    if (m_onEvent) m_onEvent(topic, event);
  }
  std::function<void(const GUID&, IEvent*)> m_onEvent;

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Empties the list under the lock, so each Take returns just what came since the one before.
    return std::exchange(m_journal, {});
  }
  std::map<std::string, HRESULT> m_answers;

 private:
  std::mutex m_lock;
  std::vector<std::string> m_journal;
};

class FrameworkHost : public CFrameworkEnvironment {
 protected:
  void SetUp() override {
    CFrameworkEnvironment::SetUp();
    m_control.Attach(new CFixtureControl());
    m_control->AddRef();
    m_host = static_cast<IFrameworkHost*>(new CFrameworkHostImpl());
  }
  void TearDown() override {
    // A test may already have uninitialized the host; the second call returns S_OK. The control is
    // released after the host, since plug-ins still write their Uninitialize entries to it.
    m_host->Uninitialize();
    m_host.Release();
    m_control.Release();
    CFrameworkEnvironment::TearDown();
  }
  // One plug-in of the list: priority (0: none), Path64 and CLSID ("" leaves the value out).
  void AddPlugIn(const qv::WString& name, DWORD priority, const qv::WString& path, const qv::WString& clsid) {
    qv::CRegistry key;
    ASSERT_TRUE(key.Open(HKEY_LOCAL_MACHINE, (Root() + TEXT("\\Browser Framework\\FeaturePlugIns\\") + name).c_str(),
                         KEY_ALL_ACCESS | KEY_WOW64_32KEY, TRUE));
    if (priority != 0) {
      ASSERT_TRUE(key.SetDWORDValue(TEXT("Priority"), priority));
    }
    if (!path.empty()) {
      ASSERT_TRUE(key.SetStringValue(TEXT("Path64"), path.c_str()));
    }
    if (!clsid.empty()) {
      ASSERT_TRUE(key.SetStringValue(TEXT("CLSID"), clsid.c_str()));
    }
  }
  static qv::WString Clsid(int index) {
    WCHAR text[40];
    // A GUID in braces takes 38 characters and the terminating null, so 40 is enough.
    StringFromGUID2(fixture::CLSID_PlugIns[index], text, 40);
    return text;
  }
  static qv::WString PlugInPath() { return TEXT("%QVROOTX64%\\qvFixturePlugIn.dll"); }
  void Start() {
    ASSERT_EQ(m_host->Initialize(3), S_OK);
    ASSERT_EQ(m_host->GetServiceRegistry(m_registry.Receive()), S_OK);
    // The registry can be had only after Initialize, and the plug-ins load only at activation, so
    // the control goes in between.
    ASSERT_EQ(m_registry->Register(fixture::IID_IFixtureControl, static_cast<fixture::IFixtureControl*>(m_control.Get())),
              S_OK);
  }
  HRESULT Lookup(const WCHAR* name, uint32_t* value) {
    qv::CObjectPtr<qv::IObject> service;
    EXPECT_EQ(m_registry->QueryService(IID_IFrameworkRuntimeSrvc, service.Receive()), S_OK);
    // On S_OK value holds the load result of the key with that name; E_FAIL means none was
    // recorded.
    return static_cast<IFrameworkRuntimeSrvc*>(service.Get())->LookupName(name, value);
  }
  bool EngineRegistered(uint32_t contextId) {
    qv::CObjectPtr<qv::IObject> engine;
    // The reference taken by the query goes at return, so asking does not keep the engine alive.
    return m_registry->QueryServiceForContext(contextId, IID_IRulesEngineSrvc, engine.Receive()) == S_OK;
  }

  qv::CObjectPtr<CFixtureControl> m_control;
  qv::CObjectPtr<IFrameworkHost> m_host;
  qv::CObjectPtr<IServiceRegistry> m_registry;
};

TEST_F(FrameworkHost, HostOperationsTable) {
  // A made-up address shows that the failing call leaves the out pointer as it was.
  IServiceRegistry* untouched = reinterpret_cast<IServiceRegistry*>(0x10);
  EXPECT_EQ(m_host->GetServiceRegistry(&untouched), E_FAIL);
  EXPECT_EQ(untouched, reinterpret_cast<IServiceRegistry*>(0x10));
  EXPECT_EQ(m_host->CreateContext(1), E_FAIL);
  Start();
  EXPECT_EQ(m_host->Initialize(3), E_FAIL);  // a second Initialize is refused
  EXPECT_EQ(m_host->CreateContext(NO_CONTEXT), E_FAIL);
  EXPECT_EQ(m_host->CreateContext(5), S_OK);
  // Creating what exists and destroying what does not are both S_FALSE, not errors.
  EXPECT_EQ(m_host->CreateContext(5), S_FALSE);
  EXPECT_EQ(m_host->DestroyContext(6), S_FALSE);
  // An absent context activated as primary fails, and is primary all the same.
  EXPECT_EQ(m_host->ActivateContext(9, true), E_FAIL);
  qv::CObjectPtr<qv::IObject> service;
  ASSERT_EQ(m_registry->QueryService(IID_IFrameworkRuntimeSrvc, service.Receive()), S_OK);
  bool primary = false;
  static_cast<IFrameworkRuntimeSrvc*>(service.Get())->IsPrimaryContext(9, &primary);
  EXPECT_TRUE(primary);
  uint32_t count = 0;
  static_cast<IFrameworkRuntimeSrvc*>(service.Get())->GetContextCount(&count);
  EXPECT_EQ(count, 1u);
  // The second activation keeps the first engine.
  ASSERT_EQ(m_host->ActivateContext(5, false), S_OK);
  qv::CObjectPtr<qv::IObject> first;
  ASSERT_EQ(m_registry->QueryServiceForContext(5, IID_IRulesEngineSrvc, first.Receive()), S_OK);
  EXPECT_EQ(m_host->ActivateContext(5, false), E_FAIL);
  qv::CObjectPtr<qv::IObject> still;
  ASSERT_EQ(m_registry->QueryServiceForContext(5, IID_IRulesEngineSrvc, still.Receive()), S_OK);
  EXPECT_EQ(first.Get(), still.Get());
  EXPECT_EQ(m_host->DeactivateContext(5), S_OK);
  EXPECT_FALSE(EngineRegistered(5));
  EXPECT_EQ(m_host->DestroyContext(5), S_OK);
}

// Higher priority loads first: 90, 60, 50, 50, 40, 10. G and F share 50 and the later key G goes
// first; C, written without a Priority, lands after them and before E at 40.
TEST_F(FrameworkHost, PlugInsLoadByPriorityAndUnloadInReverse) {
  AddPlugIn(TEXT("A"), 10, PlugInPath(), Clsid(0));
  AddPlugIn(TEXT("B"), 90, PlugInPath(), Clsid(1));
  AddPlugIn(TEXT("C"), 0, PlugInPath(), Clsid(2));
  AddPlugIn(TEXT("D"), 60, PlugInPath(), Clsid(3));
  AddPlugIn(TEXT("E"), 40, PlugInPath(), Clsid(4));
  AddPlugIn(TEXT("F"), 50, PlugInPath(), Clsid(5));
  AddPlugIn(TEXT("G"), 50, PlugInPath(), Clsid(6));
  Start();
  ASSERT_EQ(m_host->CreateContext(1), S_OK);
  ASSERT_EQ(m_host->ActivateContext(1, true), S_OK);
  const std::vector<std::string> loaded = m_control->Take();
  // All objects are initialized before the first hears of the context, and both rounds keep the
  // same order.
  EXPECT_EQ(loaded, (std::vector<std::string>{"B:Initialize", "D:Initialize", "G:Initialize", "F:Initialize",
                                               "C:Initialize", "E:Initialize", "A:Initialize", "B:Created:1",
                                               "D:Created:1", "G:Created:1", "F:Created:1", "C:Created:1",
                                               "E:Created:1", "A:Created:1"}));
  uint32_t status = 1;
  EXPECT_EQ(Lookup(TEXT("B"), &status), S_OK);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(m_host->DeactivateContext(1), S_OK);
  EXPECT_EQ(m_host->DestroyContext(1), S_OK);
  m_control->Take();
  EXPECT_EQ(m_host->Uninitialize(), S_OK);
  EXPECT_EQ(m_control->Take(),
            (std::vector<std::string>{"A:Uninitialize", "E:Uninitialize", "C:Uninitialize", "F:Uninitialize",
                                      "G:Uninitialize", "D:Uninitialize", "B:Uninitialize"}));
}

TEST_F(FrameworkHost, RefusalsEndOrSkipAsTheLoaderSays) {
  // Priorities decide the order: a S_FALSE, a missing Path64, a bad CLSID and a missing CLSID
  // (the default object) are passed by; E_ABORT ends the pass.
  m_control->m_answers["A"] = S_FALSE;
  // C belongs to the key Three; its E_ABORT at 70 keeps Four at 60 from being tried.
  m_control->m_answers["C"] = E_ABORT;
  AddPlugIn(TEXT("One"), 90, PlugInPath(), Clsid(0));
  AddPlugIn(TEXT("NoPath"), 85, TEXT(""), Clsid(1));
  AddPlugIn(TEXT("BadClsid"), 80, PlugInPath(), TEXT("{not-a-clsid}"));
  AddPlugIn(TEXT("DefaultObject"), 75, PlugInPath(), TEXT(""));
  AddPlugIn(TEXT("Three"), 70, PlugInPath(), Clsid(2));
  AddPlugIn(TEXT("Four"), 60, PlugInPath(), Clsid(3));
  Start();
  const size_t before = Reports();
  ASSERT_EQ(m_host->CreateContext(1), S_OK);
  ASSERT_EQ(m_host->ActivateContext(1, false), S_OK);
  // An object that answers S_FALSE or E_ABORT is uninitialized at once and hears of no context. So
  // A and C show two entries each, and only default, which accepted, is told of context 1.
  EXPECT_EQ(m_control->Take(), (std::vector<std::string>{"A:Initialize", "A:Uninitialize", "default:Initialize",
                                                          "C:Initialize", "C:Uninitialize", "default:Created:1"}));
  uint32_t status = 0;
  EXPECT_EQ(Lookup(TEXT("ONE"), &status), S_OK);
  EXPECT_EQ(status, static_cast<uint32_t>(S_FALSE));
  EXPECT_EQ(Lookup(TEXT("badclsid"), &status), S_OK);
  EXPECT_EQ(status, static_cast<uint32_t>(E_FAIL));
  EXPECT_EQ(Lookup(TEXT("three"), &status), S_OK);
  EXPECT_EQ(status, static_cast<uint32_t>(E_ABORT));
  EXPECT_EQ(Lookup(TEXT("four"), &status), E_FAIL);  // never tried
  // A key without Path64 leaves no result, just like one never reached.
  EXPECT_EQ(Lookup(TEXT("nopath"), &status), E_FAIL);
  EXPECT_GE(Reports(), before + 1);             // the bad CLSID
  EXPECT_EQ(m_host->DeactivateContext(1), S_OK);
  EXPECT_EQ(m_host->DestroyContext(1), S_OK);
}

TEST_F(FrameworkHost, EmptyPathEndsThePassAndUntrustedCopyIsRefused) {
  AddPlugIn(TEXT("Untrusted"), 90, TEXT("%QVROOTX64%\\qvFixturePlugInUntrusted.dll"), Clsid(0));
  AddPlugIn(TEXT("Unexpanded"), 80, TEXT("%NO_SUCH_MACRO%\\qvFixturePlugIn.dll"), Clsid(1));
  AddPlugIn(TEXT("Good"), 70, PlugInPath(), Clsid(2));
  AddPlugIn(TEXT("Empty"), 60, TEXT("%EMPTYMACRO%"), Clsid(3));
  AddPlugIn(TEXT("Late"), 50, PlugInPath(), Clsid(4));
  ASSERT_TRUE(m_map.SetStringValue(TEXT("EMPTYMACRO"), TEXT("")));
  const size_t before = Reports();
  Start();
  ASSERT_EQ(m_host->CreateContext(1), S_OK);
  ASSERT_EQ(m_host->ActivateContext(1, false), S_OK);
  const auto journal = m_control->Take();
  // The failures at 90 and 80 are passed by and Good at 70 loads as C; Empty at 60 ends the pass,
  // so Late at 50 has no result below.
  EXPECT_EQ(journal, (std::vector<std::string>{"C:Initialize", "C:Created:1"}));
  uint32_t status = 0;
  EXPECT_EQ(Lookup(TEXT("untrusted"), &status), S_OK);
  EXPECT_EQ(status, static_cast<uint32_t>(E_FAIL));
  EXPECT_EQ(Lookup(TEXT("unexpanded"), &status), S_OK);  // the raw path was tried
  EXPECT_EQ(status, static_cast<uint32_t>(E_FAIL));
  EXPECT_EQ(Lookup(TEXT("late"), &status), E_FAIL);
  // The failed expansion and the two failed creations are reported.
  EXPECT_GE(Reports(), before + 3);
  EXPECT_EQ(m_host->DeactivateContext(1), S_OK);
  EXPECT_EQ(m_host->DestroyContext(1), S_OK);
}

TEST_F(FrameworkHost, LoadIsRetriedAtEachActivationWhileNoneLoaded) {
  m_control->m_answers["A"] = S_FALSE;
  AddPlugIn(TEXT("A"), 50, PlugInPath(), Clsid(0));
  Start();
  ASSERT_EQ(m_host->CreateContext(1), S_OK);
  ASSERT_EQ(m_host->ActivateContext(1, false), S_OK);
  ASSERT_EQ(m_host->CreateContext(2), S_OK);
  // The object now accepts; since the first pass loaded nothing, activating context 2 runs the
  // pass again.
  m_control->m_answers["A"] = S_OK;
  ASSERT_EQ(m_host->ActivateContext(2, false), S_OK);
  // The first two entries are the refused try, the last two the accepted one. Only context 2 is
  // announced, not the already active 1.
  EXPECT_EQ(m_control->Take(), (std::vector<std::string>{"A:Initialize", "A:Uninitialize", "A:Initialize",
                                                          "A:Created:2"}));
  // Context 1 was activated while none was loaded: the loader does not know it, its engine stays.
  EXPECT_EQ(m_host->DeactivateContext(1), E_FAIL);
  EXPECT_TRUE(EngineRegistered(1));
  EXPECT_EQ(m_host->DestroyContext(1), S_OK);
  // Destroying the context removes the engine that the failed DeactivateContext left.
  EXPECT_FALSE(EngineRegistered(1));
  EXPECT_EQ(m_host->DeactivateContext(2), S_OK);
  EXPECT_EQ(m_host->DestroyContext(2), S_OK);
}

class CNoopTarget : public qv::CHostedObject, public IThreadCallbackTarget {
 public:
  qv::Result QueryInterface(const GUID& id, void** out) override {
    return QueryInterfaceSelf(static_cast<IThreadCallbackTarget*>(this), id, out);
  }
  QV_HOSTED_OBJECT_REFCOUNT()
  HRESULT Execute(uint64_t, uint64_t) override { return S_OK; }
};

TEST_F(FrameworkHost, UninitializeWithTwoOpenContexts) {
  AddPlugIn(TEXT("A"), 50, PlugInPath(), Clsid(0));
  Start();
  ASSERT_EQ(m_host->CreateContext(1), S_OK);
  ASSERT_EQ(m_host->ActivateContext(1, false), S_OK);
  ASSERT_EQ(m_host->CreateContext(2), S_OK);
  ASSERT_EQ(m_host->ActivateContext(2, false), S_OK);
  qv::CObjectPtr<qv::IObject> service;
  ASSERT_EQ(m_registry->QueryService(IID_IThreadCallback, service.Receive()), S_OK);
  // Keeps the callback service past the host's shutdown, to see how it answers then.
  qv::CObjectPtr<IThreadCallback> callbacks(static_cast<IThreadCallback*>(service.Get()));
  m_control->Take();
  EXPECT_EQ(m_host->Uninitialize(), S_OK);
  // Uninitialize closes the open contexts itself, 1 then 2, before it uninitializes the plug-in,
  // which so sees its contexts end first.
  EXPECT_EQ(m_control->Take(), (std::vector<std::string>{"A:Destroyed:1", "A:Destroyed:2", "A:Uninitialize"}));
  // m_registry still holds the registry, which the host no longer hands out.
  EXPECT_FALSE(EngineRegistered(1));
  qv::CObjectPtr<CNoopTarget> target;
  target.Attach(new CNoopTarget());
  target->AddRef();
  uint32_t cookie = 0;
  // The service outlives the host but refuses new registrations and calls with E_ABORT.
  EXPECT_EQ(callbacks->RegisterThread(1, &cookie), E_ABORT);
  EXPECT_EQ(callbacks->Invoke(1, target, 0, 0, false), E_ABORT);
  EXPECT_EQ(m_host->Uninitialize(), S_OK);
  IServiceRegistry* none = nullptr;
  EXPECT_EQ(m_host->GetServiceRegistry(&none), E_FAIL);
  EXPECT_EQ(m_host->CreateContext(3), E_FAIL);
}

// Builds a registry in which another object already holds the events manager's id, so the host's
// own registration of it must fail.
HRESULT RegistryWithEventsManagerTaken(IServiceRegistry** out) {
  HRESULT hr = CServiceRegistryImpl::Create(out);
  if (SUCCEEDED(hr)) {
    qv::CObjectPtr<CTestObject> squatter;
    squatter.Attach(CTestObject::New());
    (*out)->Register(IID_IEventsManager, squatter);
  }
  return hr;
}

TEST_F(FrameworkHost, FailingEventsManagerStepLeavesContextOperationsRefused) {
  CFrameworkHostImpl::SetRegistryCreatorForTest(&RegistryWithEventsManagerTaken);
  const size_t before = Reports();
  EXPECT_EQ(m_host->Initialize(3), E_FAIL);
  // The creator is static and would carry over into later tests, so it is reset before any check
  // that could end this one.
  CFrameworkHostImpl::SetRegistryCreatorForTest(nullptr);
  EXPECT_EQ(Reports(), before + 1);
  // What was built stays: the registry and the runtime settings service.
  ASSERT_EQ(m_host->GetServiceRegistry(m_registry.Receive()), S_OK);
  qv::CObjectPtr<qv::IObject> runtime;
  EXPECT_EQ(m_registry->QueryService(IID_IFrameworkRuntimeSrvc, runtime.Receive()), S_OK);
  // All four context operations are refused; on a complete host, destroying an unknown context
  // gives S_FALSE instead.
  EXPECT_EQ(m_host->CreateContext(1), E_FAIL);
  EXPECT_EQ(m_host->ActivateContext(1, false), E_FAIL);
  EXPECT_EQ(m_host->DeactivateContext(1), E_FAIL);
  EXPECT_EQ(m_host->DestroyContext(1), E_FAIL);
  runtime.Release();
  m_registry.Release();
  EXPECT_EQ(m_host->Uninitialize(), S_OK);
}

TEST_F(FrameworkHost, PlugInsHearTheirContextsEventsAndAnswer) {
  AddPlugIn(TEXT("A"), 50, PlugInPath(), Clsid(0));
  // Runs when a plug-in passes an event on; only the confirm event gets an answer.
  m_control->m_onEvent = [](const GUID& topic, IEvent* event) {
    if (topic == EventTopic::NavigationConfirm) {
      qv::CObjectPtr<INavigationConfirmEvent> confirm;
      if (qv::Succeeded(confirm.QueryFrom(event, EventTopic::NavigationConfirm))) confirm->SetCancel(true);
    }
  };
  Start();
  ASSERT_EQ(m_host->CreateContext(4), S_OK);
  CTabNavigationEventSource source;
  ASSERT_EQ(source.Register(m_registry, 4), S_OK);
  // The source registers before the activation that loads the plug-in, and its events still reach
  // it.
  ASSERT_EQ(m_host->ActivateContext(4, true), S_OK);
  bool cancel = false;
  EXPECT_EQ(source.FireNavigationConfirm(TEXT("https://a.test/"), &cancel), S_OK);
  EXPECT_TRUE(cancel);
  EXPECT_EQ(source.FireNavigationBegin(TEXT("https://a.test/")), S_OK);
  const auto journal = m_control->Take();
  // Both the confirm and the begin event reach A, though only the first is answered.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "A:Event:4"), 2);
  EXPECT_EQ(DetachPublisher(source.GetPublisher(), m_registry), S_OK);
  EXPECT_EQ(m_host->DeactivateContext(4), S_OK);
  EXPECT_EQ(m_host->DestroyContext(4), S_OK);
}

}  // namespace
