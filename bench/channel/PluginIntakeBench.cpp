// Extension messages per second into the user-session plug-in: a client channel posts 256-byte
// JSON messages, which go through the plug-in's delivery, the parse, the route and the pool to a
// dispatcher that only counts. Baseline: the same client posting to a server channel whose handler
// only counts. Both run in one process on the release installation.
#include <benchmark/benchmark.h>

#include <qvplatform/config.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "BenchFolder.h"
#include "JScriptProxy.h"
#include "UserSessionChromePlugin.h"
#include "qvIpc.h"
#include "qvKeyValueCollection.h"
#include "qvSiloInfo.h"
#include "qvSiblingModule.h"
#include "qvStringObject.h"
#include "qvWString.h"

namespace {

constexpr int64_t BATCH = 2000;

// What the pool's workers or the baseline handler have seen; the driver is woken only when the
// count reaches its target, so that counting costs both sides the same.
std::atomic<int64_t> g_count{0};
std::atomic<int64_t> g_target{-1};
std::mutex g_lock;
std::condition_variable g_changed;

void Count() {
  if (g_count.fetch_add(1, std::memory_order_acq_rel) + 1 == g_target.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_changed.notify_all();
  }
}

bool WaitForCount(int64_t count) {
  std::unique_lock<std::mutex> guard(g_lock);
  return g_changed.wait_for(guard, std::chrono::seconds(60), [&] { return g_count.load() >= count; });
}

class CPlainObject : public qv::IObject {
 public:
  qv::Result QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override {
    const uint64_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

 private:
  virtual ~CPlainObject() = default;
  std::atomic<uint64_t> m_refs{0};
};

qv::IObject* MakePlain(qv::IModuleLifetimeMgr*) {
  qv::IObject* object = new CPlainObject();
  object->AddRef();
  return object;
}

// The plug-in's seam with a dispatcher that only counts and nothing behind the model.
UserSessionSeam CountingSeam() {
  UserSessionSeam seam;
  seam.getBroker = &MakePlain;
  seam.createScriptManager = &MakePlain;
  seam.initializeScriptManager = [](qv::IObject*, INativeHostSender*) { return S_OK; };
  seam.dispatch = [](qv::IObject*, Json::Value&) {
    Count();
    return S_OK;
  };
  seam.getScriptProxy = [](qv::IModuleLifetimeMgr* host) { return JScriptProxy::GetInstance(host); };
  seam.setSender = [](JScriptProxy* proxy, INativeHostSender* sender, qv::IObject* uiThread) {
    proxy->SetSender(sender, uiThread, 0);
  };
  return seam;
}

class CCountingHandler : public qv::IIpcMessageHandler {
 public:
  qv::Result QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint64_t AddRef() override { return 1; }
  uint64_t Release() override { return 1; }
  HRESULT OnMessage(void*, const WCHAR*, qv::IObject*, qv::IObject**) override {
    Count();
    return S_OK;
  }
};

// The process stands where the release installation's service host stands.
struct CSetting {
  CSetting() {
    const std::string root = QV_INSTALL_ROOT;
    qvp::SetConfigFolder(qvp::ConfigKey::Root, root);
    qvp::SetConfigFolder(qvp::ConfigKey::RegistryDir, root + "/registry");
    data = benchsupport::MakeRunFolder("qv_bench_intake");
    if (data.empty()) {
      std::fprintf(stderr, "set-up: no run folder\n");
      std::exit(1);
    }
    std::filesystem::create_directories(data + "/run");
    std::filesystem::permissions(data + "/run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    qvp::SetConfigFolder(qvp::ConfigKey::DataDir, data);
    qvp::SetDriveFolder('C', root);
    setenv("QV_IPC_DIR", (data + "/run").c_str(), 1);
    qv::CSiloInfo::SetModulePathForTest(TEXT("C:\\bin\\qvSvcChromiumPlugin.dll"));
  }
  ~CSetting() {
    std::error_code ignored;
    std::filesystem::remove_all(data, ignored);
  }
  std::string data;
};

CSetting& Setting() {
  static CSetting setting;
  return setting;
}

qv::CObjectPtr<qv::IIpcManager> Manager() {
  Setting();
  static qv::CObjectPtr<qv::IIpcManager> manager = [] {
    const std::string path = std::string(QV_INSTALL_ROOT) + "/bin/qvIPC.dll";
    const qv::WString dll(path.begin(), path.end());
    HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    auto getFactory =
        reinterpret_cast<qv::Result (*)(const GUID&, qv::IObject**)>(GetProcAddress(module, "GetFactory"));
    qv::CObjectPtr<qv::IObject> factory;
    qv::CObjectPtr<qv::IIpcManager> made;
    if (getFactory != nullptr && qv::Succeeded(getFactory(qv::IID_IIpcManager, factory.Receive()))) {
      static_cast<qv::IObjectFactory*>(factory.Get())->CreateInstance(qv::IID_IIpcManager, made.ReceiveVoid());
    }
    return made;
  }();
  return manager;
}

qv::CObjectPtr<qv::IKeyValueCollection> Message() {
  std::string text = "{\"messageName\":\"bench\",\"windowId\":1,\"data\":\"";
  while (text.size() < 254) text += 'x';
  text += "\"}";
  qv::CObjectPtr<qv::IKeyValueCollection> message;
  message.Attach(qv::CKeyValueCollectionImpl::Create());
  qv::CObjectPtr<qv::IString> payload;
  payload.Attach(qv::CStringImpl::CreateA(text.c_str()));
  message->SetObject(NativeHostMessageKey::Payload, payload);
  message->SetDWORD(NativeHostMessageKey::BrowserKind, BROWSER_KIND_CHROME);
  return message;
}

qv::CObjectPtr<qv::IIpcClientChannel> Connect(const qv::WString& name) {
  qv::CObjectPtr<qv::IIpcClientChannel> client;
  for (int attempt = 0; attempt < 2000 && !client; ++attempt) {
    if (FAILED(Manager()->OpenClientChannel(name.c_str(), client.Receive()))) {
      client.Release();
      usleep(5000);
    }
  }
  return client;
}

// Posts BATCH messages and waits until all were counted.
bool Drive(benchmark::State& state, qv::IIpcClientChannel* client) {
  qv::CObjectPtr<qv::IKeyValueCollection> message = Message();
  for (auto _ : state) {
    const int64_t target = g_count.load() + BATCH;
    g_target.store(target, std::memory_order_release);
    for (int64_t i = 0; i < BATCH; ++i) {
      while (FAILED(client->Post(CMDID_NATIVEHOST_FROMEXTENSION, message))) client->WaitForRoom(1000);
    }
    if (!WaitForCount(target)) {
      state.SkipWithError("messages were lost");
      return false;
    }
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
  return true;
}

void IntakeOurs(benchmark::State& state) {
  if (!Manager()) {
    state.SkipWithError("qvIPC cannot be loaded");
    return;
  }
  auto* plugin = new UserSessionChromePlugin();
  plugin->SetSeam(CountingSeam());
  IServicePlugin* face = nullptr;
  if (qv::Failed(plugin->QueryInterface(qv::PRIMARY_INTERFACE_ID, reinterpret_cast<void**>(&face))) ||
      qv::Failed(plugin->Initialize()) || FAILED(face->Start())) {
    state.SkipWithError("the plug-in did not start");
    if (face != nullptr) face->Release();
    return;
  }
  qv::CObjectPtr<qv::IIpcClientChannel> client = Connect(UserSessionChromePlugin::ChannelName());
  if (!client) {
    state.SkipWithError("no channel");
  } else {
    // The reconnect notice says the pass is through; nothing is counted before that.
    usleep(200000);
    // Each message is read, vouched for and handed to the pool; the baseline only counts it.
    if (Drive(state, client)) state.counters["goal"] = 2.0;
    client->Close();
  }
  face->Stop();
  face->Release();
}

void IntakeBaseline(benchmark::State& state) {
  if (!Manager()) {
    state.SkipWithError("qvIPC cannot be loaded");
    return;
  }
  static CCountingHandler handler;
  qv::CObjectPtr<qv::IIpcServerChannel> server;
  if (FAILED(Manager()->CreateServerChannel(TEXT("bench_plugin_intake"), server.Receive())) || !server) {
    state.SkipWithError("set-up: no server channel");
    return;
  }
  server->RegisterHandler(CMDID_NATIVEHOST_FROMEXTENSION, &handler, nullptr);
  // Another server of the name (a running service host) would take the benchmark's traffic.
  if (FAILED(server->Open())) {
    state.SkipWithError("set-up: the server channel cannot be offered (is its name taken?)");
    return;
  }
  qv::CObjectPtr<qv::IIpcClientChannel> client = Connect(TEXT("bench_plugin_intake"));
  if (!client) {
    state.SkipWithError("no channel");
  } else {
    Drive(state, client);
    client->Close();
  }
  server->Close();
}

}  // namespace

BENCHMARK(IntakeOurs)->Name("plugin/intake/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(IntakeBaseline)->Name("plugin/intake/baseline")->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
