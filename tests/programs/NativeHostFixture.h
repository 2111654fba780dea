// qvNativeHost from a copy of a fresh installation, through its pipes, against a test server of
// the user-session channel that records what the hosts post on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "NativeHostMessage.h"
#include "ProgramTestSupport.h"
#include "SiblingLibrary.h"
#include "qvIpc.h"
#include "qvKeyValueCollection.h"
#include "qvPrivilege.h"
#include "qvStringObject.h"
#include "qvWString.h"
#include "../support/TestIpcHandler.h"

namespace programs {

using qv::CObjectPtr;

// Runs the host as a child process on real pipes and plays the service's end of its channel inside
// the test process. One installation and its copy serve the whole suite, while the library,
// manager, server and recorder belong to a single test. Messages pass from the server's handler
// into the recorder's list, where the test waits for them by index. OpenServer has to come before
// ExpectGreeting and SendToHost, which use the recorder and server it makes.
inline constexpr const char* kOrigin = "chrome-extension://bgiloekmnhdpcfajbgiokemnlhdpcjaf/";
inline constexpr const char* kNotice = "{\"callerId\":\"servicePluginReconnect\"}";

struct Received {
  qv::WString sender;
  std::string text;
  uint32_t kind = 0;
};

// Records what the hosts post on the channel.
class CRecorder : public qvtest::CTestIpcHandler {
 public:
  // While closed, the delivery of every frame but the greetings waits (the service is slow).
  void CloseGate() { m_gateOpen = false; }
  void OpenGate() {
    // The lock keeps the change from falling between a waiter's test of the gate and its sleep,
    // where the notification would be lost and the wait would last its full bound.
    std::lock_guard<std::mutex> guard(m_lock);
    m_gateOpen = true;
    m_changed.notify_all();
  }

  // A message without the expected interface or payload is still recorded, with empty text, so it
  // counts toward the indexes.
  HRESULT OnMessage(void*, const WCHAR* sender, qv::IObject* message, qv::IObject**) override {
    Received r;
    r.sender = sender != nullptr ? sender : TEXT("");
    CObjectPtr<qv::IKeyValueCollection> kv;
    CObjectPtr<qv::IObject> payload;
    CObjectPtr<qv::IString> text;
    if (qv::Succeeded(kv.QueryFrom(message, qv::IID_IKeyValueCollection))) {
      kv->GetDWORD(NativeHostMessageKey::BrowserKind, &r.kind);
      if (kv->GetObject(NativeHostMessageKey::Payload, payload.Receive()) &&
          qv::Succeeded(text.QueryFrom(payload, qv::IID_IString)))
        r.text = text->GetStringA();
    }
    std::unique_lock<std::mutex> guard(m_lock);
    // The wait gives up the lock, so OpenGate, Count and WaitFor can go on meanwhile. It is
    // bounded too: a gate left closed delays a message by about kBoundMs, then it is recorded
    // anyway.
    if (r.text != "nmhhello")
      m_changed.wait_for(guard, std::chrono::milliseconds(kBoundMs), [&] { return m_gateOpen.load(); });
    m_received.push_back(r);
    m_changed.notify_all();
    return S_OK;
  }
  // The n-th message (from 0), waiting for it within the bound.
  bool WaitFor(size_t n, Received& out) {
    std::unique_lock<std::mutex> guard(m_lock);
    // Messages are never removed, so an index stays valid: 0 is the first message since
    // OpenServer, and n = 1 needs a size of at least 2.
    if (!m_changed.wait_for(guard, std::chrono::milliseconds(kBoundMs), [&] { return m_received.size() > n; }))
      return false;
    out = m_received[n];
    return true;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_received.size();
  }

 private:
  ~CRecorder() override = default;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Received> m_received;
  // Atomic because CloseGate writes it without the lock.
  std::atomic<bool> m_gateOpen{true};
};

class NativeHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_folder = new CFolder;
    const fs::path made = s_folder->Path() / "made";
    ASSERT_EQ(RunInstall(made), 0);
    // The host runs from a copy: the installation is relocatable.
    fs::copy(made, Root(), fs::copy_options::recursive);
  }
  static void TearDownTestSuite() {
    delete s_folder;
    s_folder = nullptr;
  }
  static fs::path Root() { return s_folder->Path() / "copy"; }

  void SetUp() override {
    // The host finds its run folder by the platform's default, in the installation's data folder.
    SetTestVariable("QV_IPC_DIR", (Root() / "data" / "run").string());
    ASSERT_TRUE(m_library.IsLoaded());
    ASSERT_EQ(m_library.Create(qv::IID_IIpcManager, qv::IID_IIpcManager, m_manager), qv::Result::Ok);
    CStringW sid;
    ASSERT_TRUE(qv::GetProcessUserSidString(sid));
    m_channelName = qv::WString(TEXT("IPCChannel_NativeHost_QVSvcUserSession")) + sid.GetString();
  }
  // The server goes before the manager that made it, and both before the count, which must be zero
  // once the test's references are gone.
  void TearDown() override {
    CloseServer();
    m_manager.Release();
    EXPECT_EQ(m_library.GetObjectCount(), 0u);
  }

  void OpenServer() {
    // A new recorder each time starts the indexes at 0 again, so the greeting after a reconnection
    // is message 0 too.
    m_recorder = new CRecorder;
    ASSERT_EQ(m_manager->CreateServerChannel(m_channelName.c_str(), m_server.Receive()), S_OK);
    // Registered before Open, so that a host already trying to connect cannot deliver its greeting
    // before there is a handler.
    ASSERT_EQ(m_server->RegisterHandler(CMDID_NATIVEHOST_FROMEXTENSION, m_recorder, nullptr), S_OK);
    ASSERT_EQ(m_server->Open(), S_OK);
  }
  void CloseServer() {
    if (m_server) m_server->Close();
    m_server.Release();
  }
  std::unique_ptr<CChild> StartHost(std::vector<std::string> arguments = {kOrigin}, const fs::path& root = Root()) {
    return std::make_unique<CChild>(ProgramFile(root / "bin", "qvNativeHost"), arguments,
                                    m_traces.Path() / "trace.txt");
  }
  std::string Traces() { return ReadWhole(m_traces.Path() / "trace.txt"); }
  bool WaitForTrace(const std::string& text) {
    for (int k = 0; k < kBoundMs / 10; ++k) {
      if (Traces().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The host's greeting as the n-th message; its endpoint name.
  qv::WString ExpectGreeting(size_t n = 0) {
    Received r;
    // EXPECT, because ASSERT cannot return from a function with a value. On a timeout r stays
    // empty and so does the endpoint returned.
    EXPECT_TRUE(m_recorder->WaitFor(n, r));
    EXPECT_EQ(r.text, "nmhhello");
    EXPECT_EQ(r.kind, 3u);
    return r.sender;
  }
  HRESULT SendToHost(const qv::WString& endpoint, const std::string& text) {
    CObjectPtr<qv::IKeyValueCollection> message;
    message.Attach(qv::CKeyValueCollectionImpl::Create());
    CObjectPtr<qv::IString> payload;
    payload.Attach(qv::CStringImpl::CreateA(text.c_str()));
    message->SetObject(NativeHostMessageKey::Payload, payload);
    message->SetDWORD(NativeHostMessageKey::BrowserKind, 3);
    return m_server->Send(CMDID_NATIVEHOST_TOEXTENSION, endpoint.c_str(), message, nullptr);
  }

  static inline CFolder* s_folder = nullptr;
  CFolder m_traces;
  // Declared before the interface pointers: members are destroyed in reverse order, so the
  // pointers let go while the library object still exists.
  qvtest::CSiblingLibrary m_library{QVIPC_PATH};
  CObjectPtr<qv::IIpcManager> m_manager;
  CObjectPtr<qv::IIpcServerChannel> m_server;
  CObjectPtr<CRecorder> m_recorder;
  qv::WString m_channelName;
};

// A JSON object text of exactly `size` bytes.
inline std::string ObjectOfSize(size_t size) { return "{\"p\":\"" + std::string(size - 8, 'x') + "\"}"; }

}  // namespace programs
