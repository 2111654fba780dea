// The plug-in's fixture: a private run folder, recording stand-ins behind the plug-in's seam, and
// client channels of the inter-process library that play the native-messaging hosts.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
#include "HostingTestSupport.h"
#include "JScriptProxy.h"
#include "NativeHostMessage.h"
#include "SiblingLibrary.h"
#include "UserSessionChromePlugin.h"
#include "qvIpc.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvKeyValueCollection.h"
#include "qvStringObject.h"
#include "qvWString.h"
#include "../../support/TestIpcHandler.h"

namespace plugintest {

using qv::CObjectPtr;
inline constexpr int kBoundMs = 20000;  // generous: the machine is shared

// A gate a stand-in waits at while it is closed.
class CGate {
 public:
  void Close() {
    std::lock_guard<std::mutex> g(m_lock);
    m_open = false;
  }
  void Open() {
    std::lock_guard<std::mutex> g(m_lock);
    m_open = true;
    m_changed.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> g(m_lock);
    m_waiting = true;
    m_changed.notify_all();
    m_changed.wait(g, [&] { return m_open; });
  }
  bool WaitUntilReached() {
    std::unique_lock<std::mutex> g(m_lock);
    return m_changed.wait_for(g, std::chrono::milliseconds(kBoundMs), [&] { return m_waiting; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_open = true;
  bool m_waiting = false;
};

// A counted object with nothing behind it: the broker and the dispatcher as the plug-in holds them.
class CPlainObject : public qv::IObject {
 public:
  qv::Result QueryInterface(const GUID& id, void** out) override {
    if (id == qv::PRIMARY_INTERFACE_ID) return qv::AnswerInterface(this, out);
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override {
    uint64_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

 private:
  virtual ~CPlainObject() = default;
  std::atomic<uint64_t> m_refs{0};
};

// What the stand-ins saw, in order; one recorder per test, reached through a global pointer since
// the seam holds plain functions.
class CRecorder {
 public:
  void Note(const std::string& what) {
    std::lock_guard<std::mutex> g(m_lock);
    m_order.push_back(what);
    m_changed.notify_all();
  }
  void Dispatched(const Json::Value& message) {
    std::lock_guard<std::mutex> g(m_lock);
    m_messages.push_back(message);
    m_changed.notify_all();
  }
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_order;
  }
  size_t DispatchCount() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_messages.size();
  }
  std::vector<Json::Value> Messages() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_messages;
  }
  bool WaitForDispatches(size_t count) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_changed.wait_for(g, std::chrono::milliseconds(kBoundMs), [&] { return m_messages.size() >= count; });
  }
  bool WaitForNote(const std::string& what) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_changed.wait_for(g, std::chrono::milliseconds(kBoundMs), [&] {
      for (const std::string& n : m_order)
        if (n == what) return true;
      return false;
    });
  }
  // Slow messages ("messageName" "slow") wait until this many answers arrived.
  void Answered() {
    std::lock_guard<std::mutex> g(m_lock);
    ++m_answers;
    m_changed.notify_all();
  }
  bool WaitForAnswers(int count) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_changed.wait_for(g, std::chrono::milliseconds(kBoundMs), [&] { return m_answers >= count; });
  }

  CGate brokerGate;
  CGate scriptManagerGate;
  CGate dispatchGate;
  std::atomic<int> slowWanted{0};
  std::atomic<int> slowDone{0};

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_order;
  std::vector<Json::Value> m_messages;
  int m_answers = 0;
};

inline CRecorder* g_recorder = nullptr;

inline UserSessionSeam RecordingSeam() {
  UserSessionSeam s;
  s.getBroker = [](qv::IModuleLifetimeMgr*) -> qv::IObject* {
    g_recorder->brokerGate.Pass();
    g_recorder->Note("getBroker");
    qv::IObject* broker = new CPlainObject();
    broker->AddRef();
    return broker;
  };
  s.shutdownPluginManager = [](qv::IObject*) { g_recorder->Note("shutdown"); };
  s.createScriptManager = [](qv::IModuleLifetimeMgr*) -> qv::IObject* {
    g_recorder->scriptManagerGate.Pass();
    g_recorder->Note("createScriptManager");
    qv::IObject* made = new CPlainObject();
    made->AddRef();
    return made;
  };
  s.initializeScriptManager = [](qv::IObject*, INativeHostSender* sender) {
    g_recorder->Note(sender != nullptr ? "initializeScriptManager" : "initializeScriptManager:null");
    return S_OK;
  };
  s.dispatch = [](qv::IObject*, Json::Value& message) {
    const std::string name = message.get("messageName", "").asString();
    if (name == "collectURLsResponse") {
      g_recorder->Answered();
    } else if (name == "slow") {
      // A worker that waits for a page answer.
      g_recorder->WaitForAnswers(message["want"].asInt());
      ++g_recorder->slowDone;
    } else if (name == "gated") {
      g_recorder->dispatchGate.Pass();
    }
    g_recorder->Dispatched(message);
    return S_OK;
  };
  // A page method's answer read from the pass: "tree" as its method is one the pass cannot tell.
  s.dispatchPlainAnswer = [](qv::IObject*, const JsonObjectScan::TopLevel& answer) -> HRESULT {
    const std::string method(answer.methodName.text);
    if (method == "tree") return S_FALSE;
    g_recorder->Note("plainAnswer:" + method);
    g_recorder->Answered();
    return S_OK;
  };
  s.removeAllBrowsers = [](qv::IObject*, BrowserKind kind) {
    g_recorder->Note("removeAllBrowsers:" + std::to_string(kind));
  };
  s.uninitializeScriptManager = [](qv::IObject*) { g_recorder->Note("uninitializeScriptManager"); };
  s.getScriptProxy = [](qv::IModuleLifetimeMgr* host) {
    g_recorder->Note("getScriptProxy");
    return JScriptProxy::GetInstance(host);
  };
  s.setSender = [](JScriptProxy* proxy, INativeHostSender* sender, qv::IObject* uiThread) {
    g_recorder->Note(sender != nullptr ? "setSender" : "setSender:null");
    proxy->SetSender(sender, uiThread, 0);
  };
  s.clearDomEventListeners = [](JScriptProxy* proxy) {
    g_recorder->Note("clearDomEventListeners");
    proxy->ClearDomEventListeners();
  };
  return s;
}

// The channels of this process in `folder`, which only the user may open. Pipes live in the
// system's namespace on Windows, where a channel's name is the machine's.
#if defined(_WIN32)
inline void UseRunFolder(const std::string&) {}
#else
inline void UseRunFolder(const std::string& folder) {
  setenv("QV_IPC_DIR", folder.c_str(), 1);
  chmod(folder.c_str(), 0700);
}
#endif

// A native-messaging host: a client channel that records what the module sends it.
class CHost : public qvtest::CTestIpcHandler {
 public:
  static CHost* Make() {
    CHost* h = new CHost();
    h->AddRef();
    return h;
  }
  HRESULT OnMessage(void*, const WCHAR*, qv::IObject* message, qv::IObject**) override {
    CObjectPtr<qv::IKeyValueCollection> kv;
    std::string text;
    bool onlyPayload = false;
    if (message != nullptr && qv::Succeeded(kv.QueryFrom(message, qv::IID_IKeyValueCollection))) {
      CObjectPtr<qv::IObject> payload;
      CObjectPtr<qv::IString> s;
      uint32_t unused = 0;
      if (kv->GetObject(NativeHostMessageKey::Payload, payload.Receive()) &&
          qv::Succeeded(s.QueryFrom(payload, qv::IID_IString)))
        text = s->GetStringA();
      onlyPayload = !kv->GetDWORD(NativeHostMessageKey::WindowId, &unused) &&
                    !kv->GetDWORD(NativeHostMessageKey::BrowserKind, &unused);
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_texts.push_back(text);
    m_onlyPayload.push_back(onlyPayload);
    m_changed.notify_all();
    return S_OK;
  }
  bool WaitFor(size_t n, std::string& text, bool* onlyPayload = nullptr, int boundMs = kBoundMs) {
    std::unique_lock<std::mutex> g(m_lock);
    if (!m_changed.wait_for(g, std::chrono::milliseconds(boundMs), [&] { return m_texts.size() > n; })) return false;
    text = m_texts[n];
    if (onlyPayload != nullptr) *onlyPayload = m_onlyPayload[n];
    return true;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_texts.size();
  }

  CObjectPtr<qv::IIpcClientChannel> channel;

 private:
  ~CHost() override = default;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_texts;
  std::vector<bool> m_onlyPayload;
};

// {2: text, 4: kind} as a host posts it; without key 4 when kind is negative.
inline CObjectPtr<qv::IKeyValueCollection> HostMessage(const std::string& text, int64_t kind = 3) {
  CObjectPtr<qv::IKeyValueCollection> kv;
  kv.Attach(qv::CKeyValueCollectionImpl::Create());
  CObjectPtr<qv::IString> s;
  s.Attach(qv::CStringImpl::CreateA(text.c_str()));
  kv->SetObject(NativeHostMessageKey::Payload, s);
  if (kind >= 0) kv->SetDWORD(NativeHostMessageKey::BrowserKind, static_cast<uint32_t>(kind));
  return kv;
}

class PluginFixture : public hosting::CInstallFixture {
 protected:
  void SetUp() override {
    hosting::CInstallFixture::SetUp();
    SetInstallDir(QV_BIN_DIR);
    UseRunFolder(m_runFolder.Path());
    g_recorder = &m_recorder;
    ASSERT_TRUE(m_library.IsLoaded());
    ASSERT_EQ(m_library.Create(qv::IID_IIpcManager, qv::IID_IIpcManager, m_manager), qv::Result::Ok);
    m_name = UserSessionChromePlugin::ChannelName();
    ASSERT_FALSE(m_name.empty());
    m_objectsAtStart = qv::GetUnloadBlockingObjectCount();
  }
  void TearDown() override {
    for (CHost* h : m_hosts) {
      if (h->channel) h->channel->Close();
      h->channel.Release();
      h->Release();
    }
    m_hosts.clear();
    ReleasePlugin();
    // Whatever a test did, the plug-in leaves no object of this code behind.
    EXPECT_EQ(qv::GetUnloadBlockingObjectCount(), m_objectsAtStart);
    m_manager.Release();
    g_recorder = nullptr;
    hosting::CInstallFixture::TearDown();
  }

  // A new plug-in with the recording seam, not yet started.
  void MakePlugin() {
    m_plugin = new UserSessionChromePlugin();
    m_plugin->SetSeam(RecordingSeam());
    ASSERT_EQ(m_plugin->QueryInterface(qv::PRIMARY_INTERFACE_ID, reinterpret_cast<void**>(&m_face)), qv::Result::Ok);
  }
  void ReleasePlugin() {
    if (m_face != nullptr) m_face->Release();
    m_face = nullptr;
    m_plugin = nullptr;
  }
  // A host that keeps trying until the channel is offered.
  CHost* Connect() {
    CHost* h = CHost::Make();
    m_hosts.push_back(h);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (SUCCEEDED(m_manager->OpenClientChannel(m_name.c_str(), h->channel.Receive())) && h->channel) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(h->channel);
    if (h->channel) {
      EXPECT_EQ(h->channel->RegisterHandler(CMDID_NATIVEHOST_TOEXTENSION, h, nullptr), S_OK);
    }
    return h;
  }
  // Starts the plug-in with a host that connects while the pass waits after Open; returns when
  // that host has the reconnect message, so the plug-in is initialised.
  CHost* StartWithHost() {
    MakePlugin();
    m_recorder.scriptManagerGate.Close();
    EXPECT_EQ(m_face->Start(), S_OK);
    EXPECT_TRUE(m_recorder.scriptManagerGate.WaitUntilReached());
    CHost* h = Connect();
    m_recorder.scriptManagerGate.Open();
    std::string text;
    EXPECT_TRUE(h->WaitFor(0, text));
    return h;
  }
  static void Post(CHost* h, const std::string& text, int64_t kind = 3) {
    ASSERT_EQ(h->channel->Post(CMDID_NATIVEHOST_FROMEXTENSION, HostMessage(text, kind)), S_OK);
  }

  qvtest::CTempFolder m_runFolder;
  qvtest::CSiblingLibrary m_library{QVIPC_PATH};
  CObjectPtr<qv::IIpcManager> m_manager;
  qv::WString m_name;
  CRecorder m_recorder;
  UserSessionChromePlugin* m_plugin = nullptr;
  IServicePlugin* m_face = nullptr;
  std::vector<CHost*> m_hosts;
  uint32_t m_objectsAtStart = 0;
};

}  // namespace plugintest
