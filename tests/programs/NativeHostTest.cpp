// qvNativeHost from a copy of a fresh installation, through its pipes, against a test server of
// the user-session channel: greeting, relay both ways, the browser's limits, bad input, goodbye,
// reconnection and its notice, bad origins and a library the installation does not trust.
#include <atomic>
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

namespace {

using namespace programs;
using qv::CObjectPtr;

constexpr const char* kOrigin = "chrome-extension://bgiloekmnhdpcfajbgiokemnlhdpcjaf/";
constexpr const char* kNotice = "{\"callerId\":\"servicePluginReconnect\"}";

struct Received {
  qv::WString sender;
  std::string text;
  uint32_t kind = 0;
};

// Records what the hosts post on the channel.
class CRecorder : public qv::IIpcMessageHandler {
 public:
  qv::Result QueryInterface(const GUID& id, void** out) override {
    if (id == qv::PRIMARY_INTERFACE_ID || id == qv::IID_IIpcMessageHandler) return qv::AnswerInterface(this, out);
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override {
    uint64_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  // While closed, the delivery of every frame but the greetings waits (the service is slow).
  void CloseGate() { m_gateOpen = false; }
  void OpenGate() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_gateOpen = true;
    m_changed.notify_all();
  }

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
    if (r.text != "nmhhello")
      m_changed.wait_for(guard, std::chrono::milliseconds(kBoundMs), [&] { return m_gateOpen.load(); });
    m_received.push_back(r);
    m_changed.notify_all();
    return S_OK;
  }
  // The n-th message (from 0), waiting for it within the bound.
  bool WaitFor(size_t n, Received& out) {
    std::unique_lock<std::mutex> guard(m_lock);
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
  virtual ~CRecorder() = default;
  std::atomic<uint64_t> m_refs{0};
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Received> m_received;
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
    setenv("QV_IPC_DIR", (Root() / "data" / "run").c_str(), 1);
    ASSERT_TRUE(m_library.IsLoaded());
    ASSERT_EQ(m_library.Create(qv::IID_IIpcManager, qv::IID_IIpcManager, m_manager), qv::Result::Ok);
    CStringW sid;
    ASSERT_TRUE(qv::GetProcessUserSidString(sid));
    m_channelName = qv::WString(TEXT("IPCChannel_NativeHost_QVSvcUserSession")) + sid.GetString();
  }
  void TearDown() override {
    CloseServer();
    m_manager.Release();
    EXPECT_EQ(m_library.GetObjectCount(), 0u);
  }

  void OpenServer() {
    m_recorder = new CRecorder;
    ASSERT_EQ(m_manager->CreateServerChannel(m_channelName.c_str(), m_server.Receive()), S_OK);
    ASSERT_EQ(m_server->RegisterHandler(CMDID_NATIVEHOST_FROMEXTENSION, m_recorder, nullptr), S_OK);
    ASSERT_EQ(m_server->Open(), S_OK);
  }
  void CloseServer() {
    if (m_server) m_server->Close();
    m_server.Release();
  }
  std::unique_ptr<CChild> StartHost(std::vector<std::string> arguments = {kOrigin}, const fs::path& root = Root()) {
    return std::make_unique<CChild>(root / "bin" / "qvNativeHost", arguments, m_traces.Path() / "trace.txt");
  }
  std::string Traces() { return ReadWhole(m_traces.Path() / "trace.txt"); }
  bool WaitForTrace(const std::string& text) {
    for (int k = 0; k < kBoundMs / 10; ++k) {
      if (Traces().find(text) != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  }
  // The host's greeting as the n-th message; its endpoint name.
  qv::WString ExpectGreeting(size_t n = 0) {
    Received r;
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

  static CFolder* s_folder;
  CFolder m_traces;
  qvtest::CSiblingLibrary m_library{QVIPC_PATH};
  CObjectPtr<qv::IIpcManager> m_manager;
  CObjectPtr<qv::IIpcServerChannel> m_server;
  CObjectPtr<CRecorder> m_recorder;
  qv::WString m_channelName;
};

CFolder* NativeHost::s_folder = nullptr;

// A JSON object text of exactly `size` bytes.
std::string ObjectOfSize(size_t size) { return "{\"p\":\"" + std::string(size - 8, 'x') + "\"}"; }

}  // namespace

TEST_F(NativeHost, GreetsRelaysBothWaysAndSaysGoodbyeWhenItsInputEnds) {
  OpenServer();
  auto host = StartHost({kOrigin, "--parent-window=0"});  // Chromium's other switches are not ours
  const qv::WString endpoint = ExpectGreeting();
  const std::string message = "{\"messageName\":\"chromeSetId\",\"windowId\":7,\"text\":\"gr\xC3\xBC\xC3\x9F\"}";
  ASSERT_TRUE(host->WriteFrame(message));
  Received r;
  ASSERT_TRUE(m_recorder->WaitFor(1, r));
  EXPECT_EQ(r.text, message);
  EXPECT_EQ(r.kind, 3u);
  ASSERT_EQ(SendToHost(endpoint, "{\"answer\":1}\n"), S_OK);
  std::string frame;
  ASSERT_TRUE(host->ReadFrame(frame));
  EXPECT_EQ(frame, "{\"answer\":1}\n");
  host->CloseInput();
  ASSERT_TRUE(m_recorder->WaitFor(2, r));
  EXPECT_EQ(r.text, "goodbye");
  EXPECT_EQ(r.kind, 3u);
  EXPECT_EQ(host->WaitForExit(), 0);
}

TEST_F(NativeHost, WritesOneMebibyteToTheBrowserAndDropsAnythingLonger) {
  OpenServer();
  auto host = StartHost();
  const qv::WString endpoint = ExpectGreeting();
  ASSERT_EQ(SendToHost(endpoint, ObjectOfSize(1048576)), S_OK);
  ASSERT_EQ(SendToHost(endpoint, ObjectOfSize(1048577)), S_OK);
  ASSERT_EQ(SendToHost(endpoint, "[1]"), S_OK);  // no object: dropped too
  ASSERT_EQ(SendToHost(endpoint, "{\"after\":true}"), S_OK);
  std::string frame;
  ASSERT_TRUE(host->ReadFrame(frame));
  EXPECT_EQ(frame.size(), 1048576u);
  ASSERT_TRUE(host->ReadFrame(frame));
  EXPECT_EQ(frame, "{\"after\":true}");
  EXPECT_NE(Traces().find("at most 1048576"), std::string::npos);
  host->CloseInput();
  EXPECT_EQ(host->WaitForExit(), 0);
}

TEST_F(NativeHost, DropsBadFramesFromTheBrowserAndStaysUp) {
  OpenServer();
  auto host = StartHost();
  ExpectGreeting();
  const std::vector<std::string> bad = {
      "",                                  // empty
      "not json",                          // no JSON at all
      "[1,2]",                             // not an object
      "\"text\"",                          // not an object
      "nmhhello",                          // no greeting can come from the browser
      "goodbye",                           //
      "{\"a\":1} {\"b\":2}",               // something after the value
      "{\"a\":\"\xFF\"}",                  // not UTF-8
      "{\"a\":\"\xC0\xAF\"}",              // an overlong form
      "{\"a\":\"\xED\xA0\x80\"}",          // an encoded surrogate
      std::string("{\"a\":\"b\0c\"}", 11),  // a zero byte the channel's string would cut
      std::string(1000, '[') + std::string(1000, ']'),  // deeper than the reader goes
  };
  for (const std::string& frame : bad) ASSERT_TRUE(host->WriteFrame(frame));
  // Longer than the host takes: read to its end and dropped, and the stream stays in step.
  ASSERT_TRUE(host->WriteFrame(std::string(8u * 1024u * 1024u + 1, ' ')));
  ASSERT_TRUE(host->WriteFrame("{\"good\":1}"));
  Received r;
  ASSERT_TRUE(m_recorder->WaitFor(1, r));
  EXPECT_EQ(r.text, "{\"good\":1}");
  EXPECT_TRUE(WaitForTrace("at most 8388608 are taken"));
  EXPECT_NE(Traces().find("no JSON object in UTF-8"), std::string::npos);
  host->CloseInput();
  ASSERT_TRUE(m_recorder->WaitFor(2, r));
  EXPECT_EQ(r.text, "goodbye");
  EXPECT_EQ(m_recorder->Count(), 3u);
  EXPECT_EQ(host->WaitForExit(), 0);
}

TEST_F(NativeHost, AServiceThatStallsLosesNoFrameAndKeepsTheirOrder) {
  OpenServer();
  m_recorder->CloseGate();
  auto host = StartHost();
  ExpectGreeting();
  // More than a connection queues: whatever the channel cannot take yet, the host waits for.
  constexpr int kFrames = 200;
  std::thread writer([&] {
    for (int k = 0; k < kFrames; ++k) host->WriteFrame("{\"n\":" + std::to_string(k) + ",\"p\":\"" + std::string(64000, 'x') + "\"}");
  });
  usleep(500000);
  m_recorder->OpenGate();
  writer.join();
  Received r;
  ASSERT_TRUE(m_recorder->WaitFor(kFrames, r));
  for (int k = 0; k < kFrames; ++k) {
    ASSERT_TRUE(m_recorder->WaitFor(1 + k, r));
    ASSERT_EQ(r.text.compare(0, 5 + std::to_string(k).size(), "{\"n\":" + std::to_string(k)), 0) << k;
  }
  EXPECT_EQ(Traces().find("dropped"), std::string::npos);
  host->CloseInput();
  EXPECT_EQ(host->WaitForExit(), 0);
}

TEST_F(NativeHost, ABrowserSlowToReadGetsEveryFrameWholeAndInOrder) {
  OpenServer();
  auto host = StartHost();
  const qv::WString endpoint = ExpectGreeting();
  // Far more than the pipe holds, large frames among small ones, all sent before anything is read.
  constexpr int kFrames = 120;
  auto text = [](int k) {
    return "{\"n\":" + std::to_string(k) + ",\"p\":\"" + std::string(k % 3 == 0 ? 60000 : 10 * k, 'x') + "\"}";
  };
  for (int k = 0; k < kFrames; ++k) ASSERT_EQ(SendToHost(endpoint, text(k)), S_OK) << k;
  std::string frame;
  for (int k = 0; k < kFrames; ++k) {
    ASSERT_TRUE(host->ReadFrame(frame)) << k;
    ASSERT_EQ(frame, text(k)) << k;
  }
  host->CloseInput();
  EXPECT_EQ(host->WaitForExit(), 0);
  EXPECT_EQ(Traces().find("dropped"), std::string::npos);
}

TEST_F(NativeHost, SigtermEndsTheHostWhileTheBrowserReadsNothing) {
  OpenServer();
  auto host = StartHost();
  const qv::WString endpoint = ExpectGreeting();
  // More than the host queues: a delivery waits for room as well as the writing.
  const std::string big = ObjectOfSize(1000000);
  for (int k = 0; k < 10; ++k) ASSERT_EQ(SendToHost(endpoint, big), S_OK) << k;
  host->Signal(SIGTERM);
  Received r;
  ASSERT_TRUE(m_recorder->WaitFor(1, r));
  EXPECT_EQ(r.text, "goodbye");
  EXPECT_EQ(host->WaitForExit(), 0);
}

TEST_F(NativeHost, InputEndingInsideAFrameEndsTheHostWithGoodbye) {
  OpenServer();
  auto host = StartHost();
  ExpectGreeting();
  std::string partial = CChild::Frame(std::string(100, 'x')).substr(0, 14);
  ASSERT_TRUE(host->WriteRaw(partial));
  host->CloseInput();
  Received r;
  ASSERT_TRUE(m_recorder->WaitFor(1, r));
  EXPECT_EQ(r.text, "goodbye");
  EXPECT_EQ(host->WaitForExit(), 0);
}

TEST_F(NativeHost, SigtermAndSigintSayGoodbyeAndEndWithZero) {
  struct {
    int signal;
    bool browserWasSlow;  // the host's thread that waits for room in standard output was made
  } const cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}};
  for (const auto& c : cases) {
    OpenServer();
    auto host = StartHost();
    const qv::WString endpoint = ExpectGreeting();
    if (c.browserWasSlow) {
      // More than the pipe holds before anything is read, then all of it read.
      const std::string big = ObjectOfSize(300000);
      for (int k = 0; k < 3; ++k) ASSERT_EQ(SendToHost(endpoint, big), S_OK) << k;
      std::string frame;
      for (int k = 0; k < 3; ++k) ASSERT_TRUE(host->ReadFrame(frame)) << k;
    }
    host->Signal(c.signal);  // standard input stays open, as Chromium leaves it before SIGTERM
    Received r;
    ASSERT_TRUE(m_recorder->WaitFor(1, r)) << c.signal << " " << c.browserWasSlow;
    EXPECT_EQ(r.text, "goodbye");
    EXPECT_EQ(host->WaitForExit(), 0) << c.signal << " " << c.browserWasSlow;
    CloseServer();
  }
}

TEST_F(NativeHost, GreetsAServerThatComesLaterOrAgainAndAsksForWhatWasDropped) {
  auto host = StartHost();  // before any server: it keeps trying
  ASSERT_TRUE(WaitForTrace("is not there yet"));
  OpenServer();
  ExpectGreeting();
  EXPECT_EQ(Traces().find("servicePluginReconnect"), std::string::npos);

  // The service restarts; a frame that comes while it is away is dropped.
  CloseServer();
  ASSERT_TRUE(WaitForTrace("the service closed the connection"));
  ASSERT_TRUE(host->WriteFrame("{\"lost\":1}"));
  ASSERT_TRUE(WaitForTrace("no service is connected"));
  OpenServer();
  const qv::WString endpoint = ExpectGreeting();
  std::string frame;
  ASSERT_TRUE(host->ReadFrame(frame));
  EXPECT_EQ(frame, kNotice);  // written by the host itself, after the greeting
  ASSERT_TRUE(host->WriteFrame("{\"again\":1}"));
  Received r;
  ASSERT_TRUE(m_recorder->WaitFor(1, r));
  EXPECT_EQ(r.text, "{\"again\":1}");
  EXPECT_EQ(r.sender, endpoint);
  host->CloseInput();
  EXPECT_EQ(host->WaitForExit(), 0);
}

TEST_F(NativeHost, RefusesToRunWithoutAValidCallerOrigin) {
  OpenServer();
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {},
           {"--parent-window=0"},
           {"chrome-extension://bgiloekmnhdpcfajbgiokemnlhdpcja/"},
           {"chrome-extension://bgiloekmnhdpcfajbgiokemnlhdpcjaq/"},
           {"chrome-extension://BGILOEKMNHDPCFAJBGIOKEMNLHDPCJAF/"},
           {"chrome-extension://bgiloekmnhdpcfajbgiokemnlhdpcjaf"},
           {"https://bgiloekmnhdpcfajbgiokemnlhdpcjaf/"}}) {
    auto host = StartHost(arguments);
    EXPECT_EQ(host->WaitForExit(), 1) << (arguments.empty() ? std::string("(none)") : arguments[0]);
  }
  EXPECT_NE(Traces().find("without a caller origin"), std::string::npos);
  EXPECT_EQ(m_recorder->Count(), 0u);
}

TEST_F(NativeHost, AnInterProcessLibraryTheInstallationDoesNotTrustIsNotLoaded) {
  OpenServer();
  const fs::path untrusted = m_traces.Path() / "untrusted";
  // Its programs and configuration; the data folder holds the live sockets.
  fs::create_directories(untrusted);
  for (const char* part : {"bin", "registry"}) fs::copy(Root() / part, untrusted / part, fs::copy_options::recursive);
  fs::create_directory(untrusted / "data");
  fs::permissions(untrusted / "data", fs::perms::owner_all, fs::perm_options::replace);
  std::string trust = ReadWhole(untrusted / "bin" / "trust.lst");
  std::string kept;
  std::istringstream lines(trust);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("qvIPC.so") == std::string::npos) kept += line + "\n";
  }
  { std::ofstream(untrusted / "bin" / "trust.lst", std::ios::trunc) << kept; }
  auto host = StartHost({kOrigin}, untrusted);
  EXPECT_EQ(host->WaitForExit(), 1);
  EXPECT_NE(Traces().find("cannot be had"), std::string::npos);
  EXPECT_EQ(m_recorder->Count(), 0u);
}
