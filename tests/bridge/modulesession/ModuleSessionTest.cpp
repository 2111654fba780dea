// The module of a fresh installation driven in this process through its exports, as the service
// host drives it: the plug-in starts, a native-messaging host's window and tab messages build the
// browser model, and after Stop and the last Release nothing of the module is left: no object, no
// thread, and the module unloads.
#include <qvplatform/config.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "IServicePlugin.h"
#include "NativeHostMessage.h"
#include "ProgramTestSupport.h"
#include "SiblingLibrary.h"
#include "qvIpc.h"
#include "qvKeyValueCollection.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvObjectFactory.h"
#include "qvPrivilege.h"
#include "qvStringObject.h"
#include "qvWString.h"
#include "../../support/InstallationCopy.h"
#include "../../support/LoadedModules.h"
#include "../../support/TestIpcHandler.h"
#include "../../support/ThreadCount.h"

namespace {

using namespace programs;
using qv::CObjectPtr;

typedef qv::Result (*GetFactoryFn)(const GUID&, qv::IObject**);
typedef uint32_t (*GetObjectCountFn)();

using testsupport::ThreadCount;

// A native-messaging host's end of the channel: keeps the text of every message the module sends.
class CHostEnd : public qvtest::CTestIpcHandler {
 public:
  HRESULT OnMessage(void*, const WCHAR*, qv::IObject* message, qv::IObject**) override {
    std::string text;
    CObjectPtr<qv::IKeyValueCollection> kv;
    CObjectPtr<qv::IObject> payload;
    CObjectPtr<qv::IString> string;
    if (qv::Succeeded(kv.QueryFrom(message, qv::IID_IKeyValueCollection)) &&
        kv->GetObject(NativeHostMessageKey::Payload, payload.Receive()) &&
        qv::Succeeded(string.QueryFrom(payload, qv::IID_IString)) && string->GetStringA() != nullptr)
      text = string->GetStringA();
    std::lock_guard<std::mutex> guard(m_lock);
    m_texts.push_back(text);
    m_changed.notify_all();
    return S_OK;
  }
  // Waits for a message holding `part` ("": any message).
  bool WaitFor(const std::string& part) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(kBoundMs), [&] {
      for (const std::string& text : m_texts)
        if (text.find(part) != std::string::npos) return true;
      return false;
    });
  }

 private:
  ~CHostEnd() override = default;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_texts;
};

class ModuleSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_folder = new CFolder;
    ASSERT_TRUE(testsupport::InstallCopy(s_folder->Path() / "made", Root()));
    // This process stands where the installation's service host stands.
    qvp::SetConfigFolder(qvp::ConfigKey::Root, Root().string());
    qvp::SetConfigFolder(qvp::ConfigKey::RegistryDir, (Root() / "registry").string());
    qvp::SetConfigFolder(qvp::ConfigKey::DataDir, (Root() / "data").string());
    qvp::SetDriveFolder('C', Root().string());
    fs::create_directories(s_folder->Path() / "run");
    fs::permissions(s_folder->Path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    SetTestVariable("QV_IPC_DIR", (s_folder->Path() / "run").string());
  }
  static void TearDownTestSuite() {
    testsupport::ReleaseModulesBelow(s_folder->Path());
    delete s_folder;
    s_folder = nullptr;
  }
  static fs::path Root() { return s_folder->Path() / "copy"; }

  static CFolder* s_folder;
};

CFolder* ModuleSession::s_folder = nullptr;

CObjectPtr<qv::IKeyValueCollection> HostMessage(const std::string& text) {
  CObjectPtr<qv::IKeyValueCollection> message;
  message.Attach(qv::CKeyValueCollectionImpl::Create());
  CObjectPtr<qv::IString> payload;
  payload.Attach(qv::CStringImpl::CreateA(text.c_str()));
  message->SetObject(NativeHostMessageKey::Payload, payload);
  message->SetDWORD(NativeHostMessageKey::BrowserKind, BROWSER_KIND_CHROME);
  return message;
}

// The module of the installation loaded through its exports, its plug-in started and a
// native-messaging host connected to its channel.
struct CSession {
  HMODULE module = nullptr;
  GetObjectCountFn getObjectCount = nullptr;
  CObjectPtr<qv::IIpcManager> manager;
  CObjectPtr<IServicePlugin> plugin;
  CObjectPtr<qv::IIpcClientChannel> client;
  CObjectPtr<CHostEnd> end;
};

void LoadModule(const fs::path& root, CSession& session) {
  // Named as the service host names it; the loader maps the name onto the module's file.
  const std::string file = (root / "bin" / "qvSvcChromiumPlugin.dll").string();
  const qv::WString path(file.begin(), file.end());
  session.module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(session.module, nullptr);
  session.getObjectCount = reinterpret_cast<GetObjectCountFn>(GetProcAddress(session.module, "GetObjectCount"));
  ASSERT_NE(session.getObjectCount, nullptr);
}

// Starts the plug-in; the host connects once the channel is offered, greets, and gets the
// reconnect notice.
void StartAndConnect(CSession& session) {
  auto getFactory = reinterpret_cast<GetFactoryFn>(GetProcAddress(session.module, "GetFactory"));
  ASSERT_NE(getFactory, nullptr);
  {
    CObjectPtr<qv::IObject> object;
    ASSERT_EQ(getFactory(CLSID_UserSessionChromePlugin, object.Receive()), qv::Result::Ok);
    CObjectPtr<qv::IHostedObjectFactory> factory;
    ASSERT_EQ(factory.QueryFrom(object, qv::IID_IHostedObjectFactory), qv::Result::Ok);
    ASSERT_EQ(factory->CreateInstance(CLSID_UserSessionChromePlugin, session.plugin.ReceiveVoid(),
                                      qv::GetModuleLifetimeMgr()),
              qv::Result::Ok);
  }
  ASSERT_EQ(session.plugin->Start(), S_OK);
  CStringW sid;
  ASSERT_TRUE(qv::GetProcessUserSidString(sid));
  const qv::WString channelName = qv::WString(TEXT("IPCChannel_NativeHost_QVSvcUserSession")) + sid.GetString();
  session.end.Attach(new CHostEnd());
  session.end->AddRef();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (SUCCEEDED(session.manager->OpenClientChannel(channelName.c_str(), session.client.Receive())) && session.client)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(session.client);
  ASSERT_EQ(session.client->RegisterHandler(CMDID_NATIVEHOST_TOEXTENSION, session.end, nullptr), S_OK);
  ASSERT_EQ(session.client->Post(CMDID_NATIVEHOST_FROMEXTENSION, HostMessage("nmhhello")), S_OK);
  ASSERT_TRUE(session.end->WaitFor(""));
}

// Stop, the host's end closed and the last Release: no object is left and the module unloads.
void StopAndUnload(CSession& session) {
  EXPECT_EQ(session.plugin->Stop(), S_OK);
  session.client->Close();
  session.client.Release();
  session.plugin.Release();
  for (int k = 0; k < kBoundMs / 10 && session.getObjectCount() != 0; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(session.getObjectCount(), 0u);
  ASSERT_TRUE(FreeLibrary(session.module));
  WCHAR name[MAX_PATH];
  EXPECT_EQ(GetModuleFileNameW(session.module, name, MAX_PATH), 0u);  // unloaded
}

}  // namespace

TEST_F(ModuleSession, WindowsAndTabsGoWithStopAndTheModuleUnloadsWithNoObjectOrThreadLeft) {
  qvtest::CSiblingLibrary ipc((Root() / "bin" / ("qvIPC" QV_MODULE_SUFFIX)).string());
  ASSERT_TRUE(ipc.IsLoaded());
  CSession session;
  ASSERT_EQ(ipc.Create(qv::IID_IIpcManager, qv::IID_IIpcManager, session.manager), qv::Result::Ok);
  ASSERT_NO_FATAL_FAILURE(LoadModule(Root(), session));
  // A sanitizer's own helper thread comes with the process's first thread start: started here so
  // that it is counted before, not taken for one the module left.
  std::thread([] {}).join();
  const size_t threadsBefore = ThreadCount();
  ASSERT_NO_FATAL_FAILURE(StartAndConnect(session));

  // Two windows with three tabs, each tab with its thread, hidden window and framework context.
  const size_t objectsBefore = session.getObjectCount();
  const size_t threadsRunning = ThreadCount();
  for (const char* text : {
           R"({"messageName":"chromeSetId","windowId":7,"tabId":11,"incognito":false,"windowType":"normal"})",
           R"({"messageName":"chromeSetId","windowId":7,"tabId":12,"incognito":false,"windowType":"normal"})",
           R"({"messageName":"chromeSetId","windowId":8,"tabId":21,"incognito":true,"windowType":"popup"})",
       }) {
    ASSERT_EQ(session.client->Post(CMDID_NATIVEHOST_FROMEXTENSION, HostMessage(text)), S_OK);
  }
  // Three more tab threads run once the tabs stand.
  for (int k = 0; k < kBoundMs / 10 && ThreadCount() < threadsRunning + 3; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(ThreadCount(), threadsRunning + 3);
  EXPECT_GT(session.getObjectCount(), objectsBefore);

  ASSERT_NO_FATAL_FAILURE(StopAndUnload(session));
  session.manager.Release();
  // The module's threads (start-up, pool, UI, tabs) are gone; the channel's end here went too.
  for (int k = 0; k < kBoundMs / 10 && ThreadCount() > threadsBefore; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ThreadCount(), threadsBefore);
}

// LeakSanitizer's check of what is unreachable now; absent from builds without it.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

// Each load of the module, a request that reaches the product's language and resource files, and
// an unload leave nothing behind: what the module keeps for itself goes when it unloads.
TEST_F(ModuleSession, EachLoadAskAndUnloadLeavesNoMemoryBehind) {
  qvtest::CSiblingLibrary ipc((Root() / "bin" / ("qvIPC" QV_MODULE_SUFFIX)).string());
  ASSERT_TRUE(ipc.IsLoaded());
  CObjectPtr<qv::IIpcManager> manager;
  ASSERT_EQ(ipc.Create(qv::IID_IIpcManager, qv::IID_IIpcManager, manager), qv::Result::Ok);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    CSession session;
    session.manager = manager;
    ASSERT_NO_FATAL_FAILURE(LoadModule(Root(), session));
    ASSERT_NO_FATAL_FAILURE(StartAndConnect(session));
    ASSERT_EQ(
        session.client->Post(CMDID_NATIVEHOST_FROMEXTENSION,
                             HostMessage(R"({"messageName":"productInfo","windowId":5,"tabId":9,"callerId":"leak"})")),
        S_OK);
    EXPECT_TRUE(session.end->WaitFor("\"leak\""));
    ASSERT_NO_FATAL_FAILURE(StopAndUnload(session));
  }
  manager.Release();
  if (__lsan_do_recoverable_leak_check != nullptr) {
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
  }
}
