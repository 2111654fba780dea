// The session's configuration answers on a private installation: registry readers, product
// settings through the framework and qvSet, and the "CHROMEDIR" command to the proxy channel.
#include "BrowserTestSupport.h"

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "BrControllerSrvcImpl.h"
#include "qvModuleLoader.h"
#include "qvPrivilege.h"
#include "qvIpc.h"
#include "qvStringConvert.h"
#include "qvWString.h"

using browsertest::CBrowserFixture;

namespace {

// Checks the configuration answers of a session's PluginManager and of a tab's controller after
// planting values in the registry or the runtime settings store. The fixture's m_manager is
// already loaded, while NewManager gives managers without Load, which shows what works before it
// and what a manager keeps for itself. Caches that outlast a manager are reset by hand to play a
// new process. For the one command that leaves over IPC, CProxyHandler takes the receiving end and
// passes the message to the test thread under a lock.
inline qv::WString FrameworkKey() { return producttest::SiloRoot() + TEXT("\\Browser Framework"); }

void SetDwordValue(const qv::WString& path, const WCHAR* name, DWORD value) {
  HKEY key = nullptr;
  // KEY_WOW64_32KEY picks the 32-bit registry view, so the value is seen by code that reads that
  // view. A failed ASSERT leaves only this helper, and the calling test runs on.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

qv::CObjectPtr<PluginManager> NewManager() {
  qv::CObjectPtr<PluginManager> manager;
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. Load
  // is left to the caller.
  EXPECT_TRUE(PluginManager::Create(manager.Receive(), nullptr));
  return manager;
}

// The proxy's side of the channel: keeps the last command's collection.
class CProxyHandler : public qv::CHostedObject, public qv::IIpcMessageHandler {
 public:
  qv::Result QueryInterface(const GUID& id, void** out) override {
    return QueryInterfaceSelf(static_cast<qv::IIpcMessageHandler*>(this), id, out);
  }
  QV_HOSTED_OBJECT_REFCOUNT()
  HRESULT OnMessage(void*, const WCHAR*, qv::IObject* message, qv::IObject** reply) override {
    // No reply is given, so the out pointer is cleared and the sender never reads a stale one.
    if (reply != nullptr) *reply = nullptr;
    std::lock_guard<std::mutex> guard(m_lock);
    // m_command keeps the collection beyond this call, and a later command takes the place of an
    // earlier one. Storing it under the lock means Wait either finds it at its first look or is
    // woken by the notification.
    m_command.QueryFrom(message, qv::IID_IKeyValueCollection);
    m_arrived.notify_all();
    return S_OK;
  }
  qv::CObjectPtr<qv::IKeyValueCollection> Wait() {
    std::unique_lock<std::mutex> lock(m_lock);
    // The predicate is tested before sleeping, so a command that came earlier is returned at once.
    // After 20 seconds without one the result is a null pointer, which the caller must check.
    m_arrived.wait_for(lock, std::chrono::seconds(20), [this] { return bool(m_command); });
    return m_command;
  }

 private:
  // Guards m_command, which the channel's callback writes and the test reads.
  std::mutex m_lock;
  std::condition_variable m_arrived;
  qv::CObjectPtr<qv::IKeyValueCollection> m_command;
};

qv::WString Text(qv::IKeyValueCollection* collection, uint64_t key) {
  WCHAR buffer[1024] = {};
  return collection->GetStringW(key, buffer, sizeof(buffer)) ? qv::WString(buffer) : TEXT("<none>");
}

}  // namespace

class BrowserConfig : public CBrowserFixture {};

TEST_F(BrowserConfig, ToolbarVisibleFromTheRegistry) {
  EXPECT_TRUE(NewManager()->GetToolbarVisibleSetting());  // no value: visible
  const struct {
    DWORD value;
    bool visible;
  } cases[] = {{0, false}, {1, true}, {2, false}};
  for (const auto& c : cases) {
    SetDwordValue(FrameworkKey(), TEXT("ToolbarVisible"), c.value);
    // Each round needs a new manager, since the one before has kept its answer.
    qv::CObjectPtr<PluginManager> manager = NewManager();
    EXPECT_EQ(manager->GetToolbarVisibleSetting(), c.visible) << c.value;
    // Writes a value with the opposite meaning after the first read: 0 becomes 1, 1 becomes 0 and
    // 2 becomes 1. A manager that read the registry again would now change its answer.
    SetDwordValue(FrameworkKey(), TEXT("ToolbarVisible"), 1 - (c.value & 1));
    EXPECT_EQ(manager->GetToolbarVisibleSetting(), c.visible) << "kept for the manager's life";
  }
}

TEST_F(BrowserConfig, ToolbarModeThroughTheRuntimeSettings) {
  EXPECT_FALSE(m_manager->IsToolbarModeOn());  // no key
  const struct {
    uint32_t value;
    bool on;
  } cases[] = {{1, true}, {2, false}, {0, false}};
  for (const auto& c : cases) {
    SetDword(TEXT("Dynamic\\QEL\\Settings\\InstOps"), TEXT("ToolbarMode"), c.value);
    // The same manager is asked in each round and follows the new value, so this setting is not
    // kept as ToolbarVisible is.
    EXPECT_EQ(m_manager->IsToolbarModeOn(), c.on) << c.value;
  }
  EXPECT_FALSE(NewManager()->IsToolbarModeOn());  // not loaded: no registry
}

// The SID is the first caller's: its thread's token when it impersonates, else the process's.
TEST_F(BrowserConfig, UserSidOfTheFirstCallersThreadTokenIsKept) {
  CStringW process;
  ASSERT_TRUE(qv::GetProcessUserSidString(process));
  const qv::WString processUser(process.GetString(), static_cast<size_t>(process.GetLength()));
  // The two users must differ, or the cases below could not tell the thread's token from the
  // process's.
  ASSERT_NE(processUser, TEXT("S-1-22-1-4242"));
  const struct {
    bool impersonates;
    const WCHAR* first;
  } cases[] = {{true, TEXT("S-1-22-1-4242")}, {false, processUser.c_str()}};
  for (const auto& c : cases) {
    qv::CObjectPtr<PluginManager> manager = NewManager();
    qv::WString sid;
    // Impersonation belongs to a thread, so the first call gets a thread of its own and the test's
    // thread keeps the process's identity.
    std::thread first([&] {
      if (c.impersonates) {
        ASSERT_TRUE(producttest::ImpersonateOtherUser(4242));
      }
      EXPECT_EQ(manager->GetUserSid(sid), S_OK);
      RevertToSelf();
    });
    first.join();
    EXPECT_EQ(sid, c.first);
    // Asked from the test's thread, which does not impersonate. In the first case a fresh lookup
    // would give the process's user, so S-1-22-1-4242 here proves that the first answer was kept.
    qv::WString later;
    EXPECT_EQ(manager->GetUserSid(later), S_OK);
    EXPECT_EQ(later, c.first);
  }
}

TEST_F(BrowserConfig, ExtensionIdFromTheRegistryOrTheDefault) {
  BSTR id = nullptr;
  ASSERT_EQ(m_manager->GetExtensionId(&id), S_OK);
  EXPECT_EQ(qv::WString(id), TEXT("bgiloekmnhdpcfajbgiokemnlhdpcjaf"));
  SysFreeString(id);
  EXPECT_EQ(m_manager->GetExtensionId(nullptr), E_POINTER);
  EXPECT_EQ(NewManager()->GetExtensionId(&id), E_FAIL);  // before Load

  // Written after the fixture's manager was loaded. The helper reads the new id, while the
  // controller's URL further down still carries the default one.
  HKEY chrome = CreateKey(FrameworkKey() + TEXT("\\Chrome"));
  SetString(chrome, TEXT("EXTENSIONID"), TEXT("abcdefabcdefabcdefabcdefabcdefab"));
  RegCloseKey(chrome);
  qv::WString read;
  ASSERT_EQ(zrSiloHelper::GetExtensionId(read), S_OK);
  EXPECT_EQ(read, TEXT("abcdefabcdefabcdefabcdefabcdefab"));

  // The controller builds its extension URL once; a page of it is reached below it.
  qv::CObjectPtr<TabInstance> tab = Tab(2, 20);
  BrControllerSrvcImpl* controller = tab->GetController();
  // Fails while the tab has had no navigation event; the same call succeeds after OnNavEvent
  // below.
  EXPECT_EQ(controller->NavigateToExtensionPage(nullptr, TEXT("chrome-extension://abc"), TEXT("//options.html"), false,
                                                false),
            E_FAIL);
  BSTR url = nullptr;
  ASSERT_EQ(controller->GetExtensionUrl(&url), S_OK);
  EXPECT_EQ(qv::WString(url), TEXT("chrome-extension://bgiloekmnhdpcfajbgiokemnlhdpcjaf"));
  SysFreeString(url);
  tab->OnNavEvent(TEXT("https://a.example/"), true, true, 1, 2, nullptr);
  auto posted = [&]() {
    qv::CObjectPtr<IDOMDocument> document;
    controller->GetDocument(document.Receive());
    return static_cast<browsertest::CTestDocument*>(document.Get())->Posted();
  };
  EXPECT_EQ(controller->NavigateToExtensionPage(nullptr, TEXT("chrome-extension://abc"), TEXT("//options.html"), false,
                                                false),
            S_OK);
  EXPECT_NE(posted().back().find("\"documentURL\":\"chrome-extension://abc/options.html\""), std::string::npos);
  // Without a base the page is used as it stands.
  EXPECT_EQ(controller->NavigateToExtensionPage(nullptr, nullptr, TEXT("options.html"), false, false), S_OK);
  EXPECT_NE(posted().back().find("\"documentURL\":\"options.html\""), std::string::npos);
  // In an incognito tab the call still returns S_OK, but the document is sent to about:blank
  // instead of the extension's page.
  tab->SetIncognito(true);
  EXPECT_EQ(
      controller->NavigateToExtensionPage(nullptr, TEXT("chrome-extension://abc"), TEXT("options.html"), false, false),
      S_OK);
  EXPECT_NE(posted().back().find("\"documentURL\":\"about:blank\""), std::string::npos);
}

TEST_F(BrowserConfig, FirstLaunchOnTheRealSettingsStore) {
  qv::CObjectPtr<TabInstance> tab = Tab(3, 30);
  BrControllerSrvcImpl* controller = tab->GetController();
  // Drops an answer that an earlier test in this process may have left.
  BrControllerSrvcImpl::ResetProcessCachesForTest();
  bool first = false;
  ASSERT_EQ(controller->GetBoolProperty(FirstLaunch, &first), S_OK);
  EXPECT_TRUE(first);  // absent: the first launch, and 0 is stored
  ASSERT_EQ(controller->IsFirstLaunch(&first), S_OK);
  EXPECT_TRUE(first);  // the same answer for the rest of the process
  BrControllerSrvcImpl::ResetProcessCachesForTest();  // a new process
  ASSERT_EQ(controller->IsFirstLaunch(&first), S_OK);
  EXPECT_FALSE(first);
  // Any stored value other than a first launch must survive the reading: 2 answers false and is
  // still 2 afterwards, not overwritten with 0.
  SetDword(TEXT("Dynamic\\QEL\\Settings\\Toolbar"), TEXT("FirstLaunch"), 2);
  BrControllerSrvcImpl::ResetProcessCachesForTest();
  ASSERT_EQ(controller->IsFirstLaunch(&first), S_OK);
  EXPECT_FALSE(first);
  qv::CObjectPtr<qv::ISettingsKey> key;
  ASSERT_EQ(Settings()->OpenKey(TEXT("Dynamic\\QEL\\Settings\\Toolbar"), key.Receive()), qv::Result::Ok);
  uint32_t stored = 0;
  ASSERT_EQ(key->GetDWORD(TEXT("FirstLaunch"), &stored), qv::Result::Ok);
  EXPECT_EQ(stored, 2u);
  BrControllerSrvcImpl::ResetProcessCachesForTest();
}

TEST_F(BrowserConfig, ChromeDirCommandReachesTheProxyChannel) {
  producttest::UseRunFolder(m_root + "/run");
  // With nobody listening the command fails and nothing else happens.
  EXPECT_TRUE(FAILED(m_manager->RegisterChromeDir()));

  qv::CModuleLoader library;
  ASSERT_EQ(library.LoadIpcLibrary(), qv::Result::Ok);
  qv::CObjectPtr<qv::IIpcManager> ipc;
  ASSERT_EQ(library.CreateObject(qv::IID_IIpcManager, qv::IID_IIpcManager, reinterpret_cast<void**>(ipc.Receive())),
            qv::Result::Ok);
  qv::CObjectPtr<qv::IIpcServerChannel> server;
  ASSERT_EQ(ipc->CreateServerChannel(TEXT("g_zrVistaProxyChannel"), server.Receive()), S_OK);
  qv::CObjectPtr<CProxyHandler> handler;
  handler.Attach(new CProxyHandler());
  handler->AddRef();
  constexpr GUID COMMAND = {0xEB088B21, 0xD600, 0x491D, {0xA2, 0xC5, 0xCA, 0xDD, 0xAA, 0x9D, 0xD4, 0xC4}};
  // The handler is registered before the channel opens, so no command can arrive while there is
  // nobody to take it.
  ASSERT_EQ(server->RegisterHandler(COMMAND, handler, nullptr), S_OK);
  ASSERT_EQ(server->Open(), S_OK);

  EXPECT_EQ(m_manager->RegisterChromeDir(), S_OK);
  qv::CObjectPtr<qv::IKeyValueCollection> command = handler->Wait();
  ASSERT_TRUE(command);
  // The fields go by number: 0 holds the command code, 4 the registry path, 5 the name and 6 the
  // folder.
  uint32_t code = 0;
  EXPECT_TRUE(command->GetDWORD(0, &code));
  EXPECT_EQ(code, 9u);
  EXPECT_EQ(Text(command, 4), producttest::SiloRoot() + TEXT("\\Quillon\\PathExpansionMap"));
  EXPECT_EQ(Text(command, 5), TEXT("CHROMEDIR"));
  WCHAR module[MAX_PATH] = {};
  GetModuleFileNameW(qv::GetCurrentModule(), module, MAX_PATH);
  qv::WString folder = module;
  // Cuts the module path at its last separator and drops the separator too, so "C:\app\tests.dll"
  // becomes "C:\app".
  folder.resize(folder.find_last_of(TEXT("\\/")));
  EXPECT_EQ(Text(command, 6), folder);
  server->Close();
  server.Release();
  ipc.Release();
  producttest::LeaveRunFolder();
}

TEST_F(BrowserConfig, BrowserVersionFromTheLoadedBrowserLibrary) {
  uint32_t major = 7, minor = 7;
  EXPECT_EQ(m_manager->GetBrowserVersion(&major, &minor), E_FAIL);  // not the host program's version
  EXPECT_EQ(NewManager()->GetBrowserVersion(&major, &minor), E_FAIL);  // not loaded: no browser kind
  const struct {
    const char* folder;
    HRESULT first;
    uint32_t major, minor;
  } cases[] = {{"chrome_full", S_OK, 120, 0}, {"chrome_single", E_FAIL, 120, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string path = std::string(QV_CHROME_FIXTURES) + "/" + c.folder + "/chrome.dll";
    HMODULE chrome = LoadLibraryW(producttest::Wide(path).c_str());
    ASSERT_NE(chrome, nullptr) << GetLastError();
    qv::CObjectPtr<PluginManager> manager;
    ASSERT_TRUE(PluginManager::Create(manager.Receive(), nullptr));
    ASSERT_EQ(manager->Load(), S_OK);
    // 7 is in neither fixture's version, so a 120 or 0 found later was written by the call.
    major = minor = 7;
    EXPECT_EQ(manager->GetBrowserVersion(&major, &minor), c.first);
    EXPECT_EQ(major, c.major);
    // A major that was found stays, so the next call answers from the cache.
    minor = 7;
    EXPECT_EQ(manager->GetBrowserVersion(&major, &minor), S_OK);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
    manager->Shutdown();
    // Unloaded before the next round, whose library has the same file name, so this test does not
    // hold both at once.
    FreeLibrary(chrome);
  }
}
