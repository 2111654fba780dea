// What the plug-in takes from the hosts, the routes it keeps and the way back.
#include "PluginTestSupport.h"
#include "qvWString.h"

namespace plugintest {
namespace {

using Intake = PluginFixture;

struct IntakeCase {
  const char* label;
  std::string payload;
  int64_t kind;  // -1: no key 4
  HRESULT result;
  bool dispatched;
  bool greeting;
  uint32_t routeKind;
  uint32_t routeWindow;
};

std::string WithWindow(const std::string& windowId) {
  return "{\"messageName\":\"m\",\"windowId\":" + windowId + "}";
}

TEST_F(Intake, Table) {
  StartWithHost();
  const std::string nested = std::string(10000, '[') + std::string(10000, ']');
  const std::string big = "{\"messageName\":\"m\",\"windowId\":9,\"s\":\"" + std::string(1 << 20, 'x') + "\"}";
  const std::vector<IntakeCase> cases = {
      {"hello", "nmhhello", 3, S_OK, false, true, 0, 0},
      {"goodbye", "goodbye", 3, S_OK, false, true, 0, 0},
      {"hello prefix", "nmhhelloX", 3, S_OK, false, true, 0, 0},
      {"goodbye prefix", "goodbye!", 3, S_OK, false, true, 0, 0},
      {"Goodbye", "Goodbye", 3, E_FAIL, false, false, 0, 0},
      {"greeting without kind", "nmhhello", -1, E_FAIL, false, false, 0, 0},
      {"array", "[]", 3, E_FAIL, false, false, 0, 0},
      {"number", "5", 3, E_FAIL, false, false, 0, 0},
      {"empty object", "{}", 3, E_FAIL, false, false, 0, 0},
      {"negative", WithWindow("-1"), 3, E_INVALIDARG, false, false, 0, 0},
      {"text", WithWindow("\"3\""), 3, E_INVALIDARG, false, false, 0, 0},
      {"null", WithWindow("null"), 3, S_OK, true, false, 3, 0},
      {"true", WithWindow("true"), 3, S_OK, true, false, 3, 1},
      {"real", WithWindow("2.7"), 3, S_OK, true, false, 3, 2},
      {"largest", WithWindow("4294967295"), 3, S_OK, true, false, 3, 4294967295u},
      {"too large", WithWindow("4294967296"), 3, E_INVALIDARG, false, false, 0, 0},
      {"no windowId", "{\"messageName\":\"m\"}", 3, E_INVALIDARG, false, false, 0, 0},
      {"kind 5", WithWindow("11"), 5, S_OK, true, false, 5, 11},
      {"deep nesting", nested, 3, E_FAIL, false, false, 0, 0},
      {"invalid UTF-8", "{\"messageName\":\"m\xff\",\"windowId\":1}", 3, E_FAIL, false, false, 0, 0},
      {"1 MB string", big, 3, S_OK, true, false, 3, 9},
  };
  for (const IntakeCase& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t before = m_recorder.DispatchCount();
    const size_t resetsBefore = m_recorder.Order().size();
    EXPECT_EQ(m_plugin->OnChannelMessage(TEXT("hostA"), HostMessage(c.payload, c.kind), nullptr), c.result);
    if (c.dispatched) {
      ASSERT_TRUE(m_recorder.WaitForDispatches(before + 1));
      qv::WString endpoint;
      EXPECT_TRUE(m_plugin->FindRoute(c.routeKind, c.routeWindow, endpoint));
      EXPECT_EQ(endpoint, TEXT("hostA"));
    } else {
      // Refusals happen before anything is queued.
      EXPECT_EQ(m_recorder.DispatchCount(), before);
    }
    const std::vector<std::string> order = m_recorder.Order();
    if (c.greeting) {
      ASSERT_EQ(order.size(), resetsBefore + 2);
      EXPECT_EQ(order[resetsBefore], "removeAllBrowsers:3");
      EXPECT_EQ(order[resetsBefore + 1], "clearDomEventListeners");
    } else {
      EXPECT_EQ(order.size(), resetsBefore);
    }
  }
  EXPECT_EQ(m_plugin->OnChannelMessage(TEXT("hostA"), nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(m_plugin->OnChannelMessage(nullptr, HostMessage(WithWindow("1")), nullptr), E_OUTOFMEMORY);
  EXPECT_EQ(m_plugin->OnChannelMessage(TEXT(""), HostMessage(WithWindow("1")), nullptr), E_OUTOFMEMORY);
}

TEST_F(Intake, RoutesFollowTheLatestHostAndGoWithItsGreeting) {
  CHost* a = StartWithHost();
  CHost* b = Connect();
  Post(a, WithWindow("4"));
  ASSERT_TRUE(m_recorder.WaitForDispatches(1));
  qv::WString ofA;
  ASSERT_TRUE(m_plugin->FindRoute(3, 4, ofA));
  ASSERT_FALSE(ofA.empty());
  Post(b, WithWindow("4"));
  ASSERT_TRUE(m_recorder.WaitForDispatches(2));
  qv::WString ofB;
  ASSERT_TRUE(m_plugin->FindRoute(3, 4, ofB));
  EXPECT_NE(ofB, ofA);

  // A's goodbye keeps B's route; B's own removes it. Greetings come in order behind the messages.
  Post(a, "goodbye");
  ASSERT_TRUE(m_recorder.WaitForNote("removeAllBrowsers:3"));
  qv::WString now;
  ASSERT_TRUE(m_plugin->FindRoute(3, 4, now));
  EXPECT_EQ(now, ofB);

  // The way back goes to B only.
  CObjectPtr<qv::IKeyValueCollection> reply;
  ASSERT_EQ(NativeHostMessage::Create(3, 4, "{\"r\":1}\n", reply.Receive()), S_OK);
  EXPECT_EQ(m_plugin->Send(reply, nullptr), S_OK);
  std::string text;
  ASSERT_TRUE(b->WaitFor(0, text));
  EXPECT_EQ(text, "{\"r\":1}\n");
  EXPECT_EQ(a->Count(), 1u);  // only the reconnect

  ASSERT_TRUE(m_plugin->OnChannelMessage(ofB.c_str(), HostMessage("goodbye"), nullptr) == S_OK);
  ASSERT_TRUE(m_plugin->FindRoute(3, 4, now));
  EXPECT_TRUE(now.empty());
  EXPECT_EQ(m_face->Stop(), S_OK);
}

TEST_F(Intake, SendTable) {
  StartWithHost();
  ASSERT_EQ(m_plugin->OnChannelMessage(TEXT("hostA"), HostMessage(WithWindow("4")), nullptr), S_OK);
  ASSERT_TRUE(m_recorder.WaitForDispatches(1));
  struct SendCase {
    const char* label;
    uint32_t kind;
    uint32_t window;
    HRESULT result;
  };
  for (const SendCase& c : {SendCase{"window 0", 3, 0, E_INVALIDARG}, SendCase{"kind 0", 0, 4, E_INVALIDARG},
                            SendCase{"no route", 3, 5, E_INVALIDARG}}) {
    SCOPED_TRACE(c.label);
    CObjectPtr<qv::IKeyValueCollection> message;
    ASSERT_EQ(NativeHostMessage::Create(c.kind, c.window, "{}\n", message.Receive()), S_OK);
    EXPECT_EQ(m_plugin->Send(message, nullptr), c.result);
  }
  CObjectPtr<qv::IString> notCollection;
  notCollection.Attach(qv::CStringImpl::CreateA("x"));
  EXPECT_EQ(m_plugin->Send(notCollection, nullptr), E_INVALIDARG);
  EXPECT_EQ(m_face->Stop(), S_OK);
  CObjectPtr<qv::IKeyValueCollection> message;
  ASSERT_EQ(NativeHostMessage::Create(3, 4, "{}\n", message.Receive()), S_OK);
  EXPECT_EQ(m_plugin->Send(message, nullptr), E_FAIL);
}

// Every worker waits for a page answer; the answers still get through, since they are dispatched
// on the delivering thread and never queue behind the workers.
TEST_F(Intake, TenWaitingWorkersEachGetTheirAnswer) {
  CHost* host = StartWithHost();
  for (int i = 0; i < 10; ++i) Post(host, "{\"messageName\":\"slow\",\"windowId\":1,\"want\":10}");
  for (int i = 0; i < 10; ++i) Post(host, "{\"messageName\":\"collectURLsResponse\",\"windowId\":1}");
  ASSERT_TRUE(m_recorder.WaitForDispatches(20));
  EXPECT_EQ(m_recorder.slowDone.load(), 10);
  EXPECT_EQ(m_face->Stop(), S_OK);
}

TEST_F(Intake, HtmlEventOnlyFromTheWindowsHostAndRecordsNoRoute) {
  StartWithHost();
  const std::string event = "{\"messageName\":\"chromeHtmlMessage\",\"method_name\":\"HtmlEvent\",\"windowId\":6}";
  EXPECT_EQ(m_plugin->OnChannelMessage(TEXT("hostA"), HostMessage(event), nullptr), S_OK);
  ASSERT_EQ(m_plugin->OnChannelMessage(TEXT("hostA"), HostMessage(WithWindow("8")), nullptr), S_OK);
  ASSERT_TRUE(m_recorder.WaitForDispatches(1));
  qv::WString route;
  ASSERT_TRUE(m_plugin->FindRoute(3, 6, route));
  EXPECT_TRUE(route.empty());
  // Window 6 now served by host B: its event from B passes, one from A does not.
  ASSERT_EQ(m_plugin->OnChannelMessage(TEXT("hostB"), HostMessage(WithWindow("6")), nullptr), S_OK);
  ASSERT_TRUE(m_recorder.WaitForDispatches(2));
  EXPECT_EQ(m_plugin->OnChannelMessage(TEXT("hostA"), HostMessage(event), nullptr), S_OK);
  EXPECT_EQ(m_plugin->OnChannelMessage(TEXT("hostB"), HostMessage(event), nullptr), S_OK);
  ASSERT_TRUE(m_recorder.WaitForDispatches(3));
  m_face->Stop();
  EXPECT_EQ(m_recorder.DispatchCount(), 3u);
  ASSERT_TRUE(m_plugin->FindRoute(3, 6, route));
  EXPECT_EQ(route, TEXT("hostB"));
}

TEST_F(Intake, QueueAndRoutesAreBounded) {
  StartWithHost();
  // Every worker is held, so what follows waits in the pool.
  m_recorder.dispatchGate.Close();
  const std::string gated = "{\"messageName\":\"gated\",\"windowId\":1}";
  HRESULT last = S_OK;
  size_t accepted = 0;
  while (accepted <= UserSessionChromePlugin::MAX_QUEUED_MESSAGES) {
    last = m_plugin->OnChannelMessage(TEXT("hostA"), HostMessage(gated), nullptr);
    if (FAILED(last)) break;
    ++accepted;
  }
  EXPECT_EQ(last, HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA));
  EXPECT_EQ(accepted, UserSessionChromePlugin::MAX_QUEUED_MESSAGES);
  m_recorder.dispatchGate.Open();
  ASSERT_TRUE(m_recorder.WaitForDispatches(accepted));
  // Room again once they ran.
  EXPECT_EQ(m_plugin->OnChannelMessage(TEXT("hostA"), HostMessage(gated), nullptr), S_OK);
  ASSERT_TRUE(m_recorder.WaitForDispatches(accepted + 1));

  for (uint32_t w = 100; w < 100 + UserSessionChromePlugin::MAX_ROUTES + 1; ++w) m_plugin->AddRoute(7, w, TEXT("h"));
  EXPECT_EQ(m_plugin->RouteCount(), UserSessionChromePlugin::MAX_ROUTES);
  qv::WString route;
  ASSERT_TRUE(m_plugin->FindRoute(3, 1, route));
  EXPECT_TRUE(route.empty());  // the least recently set went first
  ASSERT_TRUE(m_plugin->FindRoute(7, 100 + UserSessionChromePlugin::MAX_ROUTES, route));
  EXPECT_EQ(route, TEXT("h"));
  EXPECT_EQ(m_face->Stop(), S_OK);
}

}  // namespace
}  // namespace plugintest
