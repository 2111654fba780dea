// What the plug-in takes from the hosts, the routes it keeps and the way back.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "PluginTestSupport.h"
#include "UserSessionChromePluginBlocks.h"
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

// The one pass that lets a message be parsed on its worker, or a page method's answer be read
// without its tree: sure only of what the reader takes, with the reader's window and as the
// reader's kind of message; everything else stays with the reader.
TEST(IntakeScan, SureOnlyOfPlainMessagesAndPageMethodAnswers) {
  using Intake = UserSessionChromePlugin::Intake;
  struct ScanCase {
    const char* text;
    Intake intake;
    uint32_t windowId;
  };
  const ScanCase cases[] = {
      {"{\"messageName\":\"m\",\"windowId\":7}", Intake::Worker, 7},
      {"{\"windowId\":4294967295,\"a\":[1,{\"b\":null}]}", Intake::Worker, 4294967295u},
      {"{\"windowId\":null}", Intake::Worker, 0},
      {"{\"windowId\":true}", Intake::Worker, 1},
      {"{\"windowId\":false}", Intake::Worker, 0},
      {"{\"messageName\":\"CHROMEHTMLMESSAGE\",\"method_name\":\"HtmlEvent\",\"windowId\":3}", Intake::Worker, 3},
      {"{\"messageName\":5,\"windowId\":3}", Intake::Worker, 3},
      {"{\"messageName\":\"m\",\"windowId\":7,\"s\":\"\u00e9\\n\"}", Intake::Worker, 7},
      // Page method answers are read on the delivering thread, from the pass.
      {"{\"messageName\":\"chromeHtmlMessage\",\"method_name\":\"GetElementText\",\"windowId\":2,\"text\":\"a\\n\"}",
       Intake::Answer, 2},
      {"{\"messageName\":\"chromeHtmlMessage\",\"method_name\":\"htmlevent\",\"windowId\":1}", Intake::Answer, 1},
      // The other answers are the reader's, on the delivering thread.
      {"{\"messageName\":\"collectURLsResponse\",\"windowId\":1}", Intake::Reader, 0},
      {"{\"messageName\":\"SetResultsResponse\",\"windowId\":1}", Intake::Reader, 0},
      {"{\"messageName\":\"chromeHtmlMessage\",\"windowId\":1}", Intake::Reader, 0},
      {"{\"messageName\":\"chromeHtmlMessage\",\"method_name\":[],\"windowId\":1}", Intake::Reader, 0},
      {"{\"messageName\":\"chromeHtmlMessage\",\"method_name\":\"Get\\u0045lementText\",\"windowId\":1}",
       Intake::Reader, 0},
      {"{\"messageName\":\"collectURLs\\u0052esponse\",\"windowId\":1}", Intake::Reader, 0},
      {"{\"messageName\":[\"collectURLsResponse\"],\"windowId\":1}", Intake::Reader, 0},
      // Windows the reader reads otherwise or refuses.
      {"{\"messageName\":\"m\"}", Intake::Reader, 0},
      {"{\"messageName\":\"chromeHtmlMessage\",\"method_name\":\"GetElementText\"}", Intake::Reader, 0},
      {"{\"windowId\":2.7}", Intake::Reader, 0},
      {"{\"windowId\":1e2}", Intake::Reader, 0},
      {"{\"windowId\":-0}", Intake::Reader, 0},
      {"{\"windowId\":4294967296}", Intake::Reader, 0},
      {"{\"windowId\":\"3\"}", Intake::Reader, 0},
      {"{\"windowId\":{}}", Intake::Reader, 0},
      // Texts the reader refuses.
      {"{}", Intake::Reader, 0},
      {"[1]", Intake::Reader, 0},
      {"{\"windowId\":1,\"windowId\":2}", Intake::Reader, 0},
      {"{\"windowId\":1}x", Intake::Reader, 0},
      {"{\"windowId\":1,\"s\":\"\xff\"}", Intake::Reader, 0},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t windowId = 99;
    JsonObjectScan::TopLevel top;
    EXPECT_EQ(UserSessionChromePlugin::ScanIntake(c.text, top, windowId), c.intake);
    if (c.intake == Intake::Reader) continue;
    EXPECT_EQ(windowId, c.windowId);
    Json::Value message;
    ASSERT_EQ(UserSessionChromePlugin::ParsePayload(c.text, message), S_OK);
    uint32_t read = 0;
    EXPECT_EQ(UserSessionChromePlugin::ReadWindowId(message, read), S_OK);
    EXPECT_EQ(read, windowId);
    EXPECT_EQ(UserSessionChromePlugin::IsAnswer(message), c.intake == Intake::Answer);
  }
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

// Every worker waits for a page answer; the answers still get through, since they are handed on
// on the delivering thread and never queue behind the workers: from the reader's tree, or, for
// page method answers, from the pass over their text.
TEST_F(Intake, TenWaitingWorkersEachGetTheirAnswer) {
  CHost* host = StartWithHost();
  for (int i = 0; i < 10; ++i) Post(host, "{\"messageName\":\"slow\",\"windowId\":1,\"want\":10}");
  for (int i = 0; i < 5; ++i) Post(host, "{\"messageName\":\"collectURLsResponse\",\"windowId\":1}");
  for (int i = 0; i < 5; ++i)
    Post(host, "{\"messageName\":\"chromeHtmlMessage\",\"method_name\":\"GetElementText\",\"windowId\":1}");
  ASSERT_TRUE(m_recorder.WaitForDispatches(15));
  EXPECT_EQ(m_recorder.slowDone.load(), 10);
  EXPECT_EQ(m_face->Stop(), S_OK);
  const std::vector<std::string> order = m_recorder.Order();
  EXPECT_EQ(std::count(order.begin(), order.end(), "plainAnswer:GetElementText"), 5);
}

// A page method's answer takes its route before it is handed on, as any answer; one that only the
// reader's tree can tell is parsed and dispatched instead, on the same thread.
TEST_F(Intake, PageMethodAnswersAreReadFromThePassOrElseFromTheTree) {
  StartWithHost();
  const size_t before = m_recorder.DispatchCount();
  EXPECT_EQ(
      m_plugin->OnChannelMessage(
          TEXT("hostA"),
          HostMessage("{\"messageName\":\"chromeHtmlMessage\",\"method_name\":\"GetElementText\",\"windowId\":9}"),
          nullptr),
      S_OK);
  EXPECT_TRUE(m_recorder.WaitForNote("plainAnswer:GetElementText"));
  qv::WString route;
  ASSERT_TRUE(m_plugin->FindRoute(3, 9, route));
  EXPECT_EQ(route, TEXT("hostA"));
  EXPECT_EQ(m_recorder.DispatchCount(), before);

  EXPECT_EQ(
      m_plugin->OnChannelMessage(
          TEXT("hostB"), HostMessage("{\"messageName\":\"chromeHtmlMessage\",\"method_name\":\"tree\",\"windowId\":9}"),
          nullptr),
      S_OK);
  ASSERT_EQ(m_recorder.DispatchCount(), before + 1) << "dispatched before the delivery returned";
  EXPECT_EQ(m_recorder.Messages().back()["method_name"].asString(), "tree");
  ASSERT_TRUE(m_plugin->FindRoute(3, 9, route));
  EXPECT_EQ(route, TEXT("hostB"));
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

// Waits, within the bound, until `ready` holds; the state is the intake's own, with no event to wait on.
template <class Ready>
bool Eventually(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A post that waits while the channel's outgoing queue is full, as a native-messaging host does.
void PostWaiting(CHost* h, const std::string& text) {
  for (;;) {
    const HRESULT hr = h->channel->Post(CMDID_NATIVEHOST_FROMEXTENSION, HostMessage(text));
    if (hr != HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA)) {
      ASSERT_EQ(hr, S_OK);
      return;
    }
    ASSERT_EQ(h->channel->WaitForRoom(kBoundMs), S_OK);
  }
}

TEST(IntakeShares, AHostPastItsPartWaitsWhileAnotherWaitsForItsOwn) {
  CIntakeShares shares(8, 100);
  const qv::WString a = TEXT("a"), b = TEXT("b");
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(shares.Reserve(a, 1));
  // The queue is full: b waits; a's release lets b in, not a.
  std::thread tb([&] { EXPECT_TRUE(shares.Reserve(b, 1)); });
  ASSERT_TRUE(Eventually([&] { return shares.Waiting() == 1; }));
  std::thread ta([&] { EXPECT_TRUE(shares.Reserve(a, 1)); });
  ASSERT_TRUE(Eventually([&] { return shares.Waiting() == 2; }));
  shares.Release(a, 1);
  tb.join();
  // a holds 7 of an equal part of 4: it waits until it holds less than that.
  for (int i = 0; i < 3; ++i) shares.Release(a, 1);
  EXPECT_EQ(shares.Waiting(), 1u);
  shares.Release(a, 1);
  ta.join();
  EXPECT_EQ(shares.QueuedMessages(), 5u);
  // A host with nothing queued may take more than its part of the bytes, as long as they fit.
  EXPECT_TRUE(shares.Reserve(TEXT("c"), 90));
  std::thread closed([&] { EXPECT_FALSE(shares.Reserve(TEXT("d"), 20)); });
  ASSERT_TRUE(Eventually([&] { return shares.Waiting() == 1; }));
  shares.Close();
  closed.join();
  EXPECT_FALSE(shares.Reserve(a, 1));
}

TEST(IntakeShares, TheEntryOfAHostThatRanDryServesTheNextHostUnderItsOwnName) {
  CIntakeShares shares(8, 100);
  const qv::WString* a = shares.Reserve(TEXT("a"), 1);
  ASSERT_NE(a, nullptr);
  shares.Release(*a, 1);
  const qv::WString* b = shares.Reserve(TEXT("b"), 2);
  const qv::WString* c = shares.Reserve(TEXT("c"), 3);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(*b, TEXT("b"));
  EXPECT_EQ(*c, TEXT("c"));
  shares.Release(*b, 2);
  EXPECT_EQ(*shares.Reserve(TEXT("b"), 1), TEXT("b"));
  EXPECT_EQ(shares.QueuedMessages(), 2u);
}

TEST(IntakeBlocks, ABlockGivenBackIsTakenAgainAndWhatIsKeptIsBounded) {
  constexpr size_t room = CIntakeBlocks::BLOCK_SIZE - 16;
  CIntakeBlocks blocks;
  void* small = blocks.Take(room);
  ASSERT_NE(small, nullptr);
  std::memset(small, 1, room);
  CIntakeBlocks::Give(small);
  EXPECT_EQ(blocks.Take(1), small);
  CIntakeBlocks::Give(small);
  // Larger than a block: its own allocation, freed when given back.
  void* large = blocks.Take(room + 1);
  ASSERT_NE(large, nullptr);
  std::memset(large, 1, room + 1);
  CIntakeBlocks::Give(large);
  EXPECT_EQ(blocks.Kept(), 1u);
  std::vector<void*> taken;
  for (size_t i = 0; i < CIntakeBlocks::MAX_KEPT + 10; ++i) taken.push_back(blocks.Take(16));
  EXPECT_EQ(std::set<void*>(taken.begin(), taken.end()).size(), taken.size());
  for (void* block : taken) CIntakeBlocks::Give(block);
  EXPECT_EQ(blocks.Kept(), CIntakeBlocks::MAX_KEPT);
}

// Workers give blocks back while the delivering thread takes them: no block is handed out twice.
TEST(IntakeBlocks, BlocksGivenBackByManyThreadsAreEachTakenOnce) {
  CIntakeBlocks blocks;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<uint64_t*> inUse;
  bool done = false;
  std::vector<std::thread> givers;
  std::atomic<int> wrong{0};
  for (int g = 0; g < 4; ++g) {
    givers.emplace_back([&] {
      for (;;) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return done || !inUse.empty(); });
        if (inUse.empty()) return;
        uint64_t* block = inUse.front();
        inUse.pop_front();
        guard.unlock();
        const uint64_t mark = block[0];
        if (block[1] != ~mark) ++wrong;
        block[1] = 0;
        CIntakeBlocks::Give(block);
      }
    });
  }
  for (uint64_t n = 0; n < 20000; ++n) {
    auto* block = static_cast<uint64_t*>(blocks.Take(64));
    ASSERT_NE(block, nullptr);
    block[0] = n;
    block[1] = ~n;
    std::lock_guard<std::mutex> guard(lock);
    inUse.push_back(block);
    changed.notify_one();
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    done = true;
    changed.notify_all();
  }
  for (auto& giver : givers) giver.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(blocks.Kept(), CIntakeBlocks::MAX_KEPT);
}

// Every worker held and the pool's queue filled by hostA: one more delivery from it, which waits.
class IntakeFull : public PluginFixture {
 protected:
  void FillAndDeliverOneMore() {
    StartWithHost();
    m_recorder.dispatchGate.Close();
    for (size_t i = 0; i < UserSessionChromePlugin::MAX_QUEUED_MESSAGES; ++i)
      ASSERT_EQ(m_plugin->OnChannelMessage(TEXT("hostA"), HostMessage(kGated), nullptr), S_OK);
    m_oneMore =
        std::thread([this] { m_late = m_plugin->OnChannelMessage(TEXT("hostA"), HostMessage(kGated), nullptr); });
    ASSERT_TRUE(Eventually([&] { return m_plugin->IntakeShares().Waiting() == 1; }));
  }
  void TearDown() override {
    m_recorder.dispatchGate.Open();
    if (m_oneMore.joinable()) m_oneMore.join();
    PluginFixture::TearDown();
  }

  static constexpr const char* kGated = "{\"messageName\":\"gated\",\"windowId\":1}";
  std::thread m_oneMore;
  HRESULT m_late = E_FAIL;
};

// The queue stays bounded without refusing: a host past its part waits until the pool caught up.
TEST_F(IntakeFull, QueueAndRoutesAreBounded) {
  FillAndDeliverOneMore();
  m_recorder.dispatchGate.Open();
  m_oneMore.join();
  EXPECT_EQ(m_late, S_OK);
  ASSERT_TRUE(m_recorder.WaitForDispatches(UserSessionChromePlugin::MAX_QUEUED_MESSAGES + 1));

  for (uint32_t w = 100; w < 100 + UserSessionChromePlugin::MAX_ROUTES + 1; ++w) m_plugin->AddRoute(7, w, TEXT("h"));
  EXPECT_EQ(m_plugin->RouteCount(), UserSessionChromePlugin::MAX_ROUTES);
  qv::WString route;
  ASSERT_TRUE(m_plugin->FindRoute(3, 1, route));
  EXPECT_TRUE(route.empty());  // the least recently set went first
  ASSERT_TRUE(m_plugin->FindRoute(7, 100 + UserSessionChromePlugin::MAX_ROUTES, route));
  EXPECT_EQ(route, TEXT("h"));
  EXPECT_EQ(m_face->Stop(), S_OK);
}

TEST_F(IntakeFull, AStopEndsADeliveryThatWaitsForRoom) {
  FillAndDeliverOneMore();
  std::thread stop([&] { EXPECT_EQ(m_face->Stop(), S_OK); });
  m_oneMore.join();
  EXPECT_EQ(m_late, E_ABORT);
  m_recorder.dispatchGate.Open();
  stop.join();
}

// One host floods while the pool is held; another host's writes get their part of the queue.
// Nothing of either is lost, and the quiet host is done long before the flood.
TEST_F(Intake, AFloodingHostLosesNothingAndAQuietHostIsServedBeforeTheFloodEnds) {
  CHost* flood = StartWithHost();
  CHost* quiet = Connect();
  constexpr int kFlood = 8000, kQuiet = 100;
  auto write = [](const char* host, int n) {
    return std::string("{\"messageName\":\"gated\",\"windowId\":1,\"host\":\"") + host +
           "\",\"n\":" + std::to_string(n) + "}";
  };
  m_recorder.dispatchGate.Close();
  std::thread flooder([&] {
    for (int i = 0; i < kFlood; ++i) PostWaiting(flood, write("flood", i));
  });
  // The flood holds the whole queue and its connection is no longer read.
  ASSERT_TRUE(Eventually([&] { return m_plugin->IntakeShares().Waiting() == 1; }));
  for (int i = 0; i < kQuiet; ++i) PostWaiting(quiet, write("quiet", i));
  ASSERT_TRUE(Eventually([&] { return m_plugin->IntakeShares().Waiting() == 2; }));
  m_recorder.dispatchGate.Open();
  flooder.join();
  ASSERT_TRUE(m_recorder.WaitForDispatches(kFlood + kQuiet));
  std::map<std::string, std::set<int>> seen;
  size_t lastQuiet = 0, lastFlood = 0, at = 0;
  for (const Json::Value& m : m_recorder.Messages()) {
    ++at;
    const std::string host = m.get("host", "").asString();
    if (host.empty()) continue;
    EXPECT_TRUE(seen[host].insert(m["n"].asInt()).second) << host << " twice";
    (host == "quiet" ? lastQuiet : lastFlood) = at;
  }
  EXPECT_EQ(seen["flood"].size(), static_cast<size_t>(kFlood));
  EXPECT_EQ(seen["quiet"].size(), static_cast<size_t>(kQuiet));
  EXPECT_LT(lastQuiet, lastFlood);
  EXPECT_EQ(m_face->Stop(), S_OK);
}

}  // namespace
}  // namespace plugintest
