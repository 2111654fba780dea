// The plug-in's object, its start-up pass and Stop, over a real channel.
#include "PluginTestSupport.h"

namespace plugintest {
namespace {

constexpr GUID kOtherId = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

using Plugin = PluginFixture;

TEST_F(Plugin, QueryInterfaceTable) {
  MakePlugin();
  EXPECT_EQ(m_plugin->QueryInterface(qv::PRIMARY_INTERFACE_ID, nullptr), qv::Result::InvalidArgument);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(m_plugin->QueryInterface(kOtherId, &out), qv::Result::NoInterface);
  EXPECT_EQ(out, nullptr);
  for (const GUID& id : {qv::PRIMARY_INTERFACE_ID, CLSID_UserSessionChromePlugin}) {
    IServicePlugin* face = nullptr;
    ASSERT_EQ(m_plugin->QueryInterface(id, reinterpret_cast<void**>(&face)), qv::Result::Ok);
    EXPECT_EQ(face, m_face);
    face->Release();
  }
  EXPECT_EQ(m_face->NoOp(), S_OK);
}

TEST_F(Plugin, StopWithoutStartTwiceThenNoStart) {
  MakePlugin();
  EXPECT_EQ(m_face->Stop(), S_OK);
  EXPECT_EQ(m_face->Stop(), S_OK);
  // One pass per object: a stopped plug-in is not brought back.
  EXPECT_EQ(m_face->Start(), E_FAIL);
  EXPECT_TRUE(m_recorder.Order().empty());
}

TEST_F(Plugin, ReconnectReachesHostsThatConnectedDuringThePass) {
  CHost* host = StartWithHost();
  std::string text;
  bool onlyPayload = false;
  ASSERT_TRUE(host->WaitFor(0, text, &onlyPayload));
  EXPECT_EQ(text, "{\"callerId\":\"servicePluginReconnect\"}\n");
  EXPECT_TRUE(onlyPayload);
  // The dispatcher and the proxy were wired before any host heard of the plug-in.
  const std::vector<std::string> expected{"getBroker", "createScriptManager", "initializeScriptManager",
                                          "getScriptProxy", "setSender"};
  EXPECT_EQ(m_recorder.Order(), expected);
  EXPECT_EQ(m_face->Stop(), S_OK);
}

TEST_F(Plugin, StopRightAfterStartWaitsForThePassThenUndoesItInOrder) {
  MakePlugin();
  m_recorder.brokerGate.Close();
  ASSERT_EQ(m_face->Start(), S_OK);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_EQ(m_face->Stop(), S_OK);
    stopped = true;
  });
  ASSERT_TRUE(m_recorder.brokerGate.WaitUntilReached());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped.load());
  m_recorder.brokerGate.Open();
  stopper.join();
  const std::vector<std::string> expected{"getBroker",
                                          "createScriptManager",
                                          "initializeScriptManager",
                                          "getScriptProxy",
                                          "setSender",
                                          "shutdown",
                                          "uninitializeScriptManager",
                                          "setSender:null"};
  EXPECT_EQ(m_recorder.Order(), expected);
  // The channel went with it: nobody can connect any more.
  CObjectPtr<qv::IIpcClientChannel> client;
  EXPECT_EQ(m_manager->OpenClientChannel(m_name.c_str(), client.Receive()), qv::IPC_E_NO_SERVER);
}

TEST_F(Plugin, OpenFailureMakesNoScriptManager) {
  CObjectPtr<qv::IIpcServerChannel> other;
  ASSERT_EQ(m_manager->CreateServerChannel(m_name.c_str(), other.Receive()), S_OK);
  ASSERT_EQ(other->Open(), S_OK);
  MakePlugin();
  ASSERT_EQ(m_face->Start(), S_OK);
  EXPECT_EQ(m_face->Stop(), S_OK);
  // The model the broker loaded goes with Stop, though the pass never finished.
  EXPECT_EQ(m_recorder.Order(), (std::vector<std::string>{"getBroker", "shutdown"}));
  EXPECT_EQ(m_plugin->Send(HostMessage("{}"), nullptr), E_FAIL);
  other->Close();
}

TEST_F(Plugin, NoBrokerEndsThePassBeforeTheChannel) {
  MakePlugin();
  UserSessionSeam seam = RecordingSeam();
  seam.getBroker = nullptr;  // as in the module before the browser model lands
  m_plugin->SetSeam(seam);
  ASSERT_EQ(m_face->Start(), S_OK);
  EXPECT_EQ(m_face->Stop(), S_OK);
  EXPECT_TRUE(m_recorder.Order().empty());
}

TEST_F(Plugin, ReleaseWithoutStopEndsEverything) {
  CHost* host = StartWithHost();
  ReleasePlugin();  // the destructor runs the Stop path
  const std::vector<std::string> order = m_recorder.Order();
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[order.size() - 3], "shutdown");
  EXPECT_EQ(order.back(), "setSender:null");
  // The host's connection is gone with the channel; the client learns of it on its own thread.
  const DWORD start = GetTickCount();
  HRESULT room = host->channel->WaitForRoom(kBoundMs);
  while (room != HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED) && GetTickCount() - start < static_cast<DWORD>(kBoundMs)) {
    Sleep(10);
    room = host->channel->WaitForRoom(kBoundMs);
  }
  EXPECT_EQ(room, HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED));
}

// Greetings, messages and sends from other threads while Stop runs: nothing crashes, nothing is
// dispatched after Stop returned, and every send after it fails.
TEST_F(Plugin, TrafficDuringStop) {
  CHost* host = StartWithHost();
  Post(host, "{\"messageName\":\"m\",\"windowId\":7}");
  ASSERT_TRUE(m_recorder.WaitForDispatches(1));
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!done) {
        if (t == 0) m_plugin->OnChannelMessage(TEXT("endpoint"), HostMessage("nmhhello"), nullptr);
        if (t == 1)
          m_plugin->OnChannelMessage(TEXT("endpoint"), HostMessage("{\"messageName\":\"m\",\"windowId\":7}"), nullptr);
        if (t == 2) {
          CObjectPtr<qv::IKeyValueCollection> reply;
          NativeHostMessage::Create(3, 7, "{\"a\":1}\n", reply.Receive());
          m_plugin->Send(reply, nullptr);
        }
        if (t == 3) host->channel->Post(CMDID_NATIVEHOST_FROMEXTENSION, HostMessage("{\"messageName\":\"m\",\"windowId\":7}"));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(m_face->Stop(), S_OK);
  const size_t afterStop = m_recorder.DispatchCount();
  CObjectPtr<qv::IKeyValueCollection> reply;
  ASSERT_EQ(NativeHostMessage::Create(3, 7, "{\"a\":1}\n", reply.Receive()), S_OK);
  EXPECT_EQ(m_plugin->Send(reply, nullptr), E_FAIL);
  EXPECT_EQ(
      m_plugin->OnChannelMessage(TEXT("endpoint"), HostMessage("{\"messageName\":\"m\",\"windowId\":7}"), nullptr),
      E_ABORT);
  done = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(m_recorder.DispatchCount(), afterStop);
}

}  // namespace
}  // namespace plugintest
