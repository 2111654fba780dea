// The extension's settings, search-URL, statistics and ping requests through the dispatcher, on a
// private installation with the real settings library, the product's usage-statistics component
// and the companion's statistics server.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "BridgeTestSupport.h"
#include "CompanionTestSupport.h"
#include "FakeComponent.h"
#include "JsonText.h"
#include "NoTabModel.h"
#include "ScriptManager.h"
#include "StatsServerClient.h"
#include "qvInstanceFactory.h"
#include "qvNewObject.h"
#include "qvPrivilege.h"

namespace {

using bridge_test::CFakeHostResolver;
using bridge_test::CScriptedSender;
using producttest::CCompanionFixture;
using qv::CObjectPtr;

// A text that does not parse only marks the test as failed; the caller goes on with whatever
// ParseMessage left in the value.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_EQ(JsonText::ParseMessage(text, value), S_OK) << text;
  return value;
}

// Mostly streamed into checks as their failure text; gtest evaluates that part only when the check
// fails, so a passing run does not pay for it.
std::string Text(const Json::Value& value) {
  std::string text;
  EXPECT_EQ(JsonText::Write(value, text), S_OK);
  return text;
}

// What the usage-statistics stand-in was given, one line per event: "id sub flag1 flag2 k=v ...".
std::mutex g_eventsLock;
// Global because the factory creates the recording component through a static function and the
// test holds no pointer to it. It outlives each test, so SetUp empties it; take g_eventsLock for
// every access.
std::vector<std::string> g_events;

// Keeps the low byte of each character, so it is exact for ASCII only, which is enough for the
// ping keys and the user's SID. The text must not be null and must end with a zero.
std::string Narrow(const WCHAR* text) {
  std::string out;
  for (; *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

class CRecordingUsageStatsBody : public qv::IUsageStats {
 public:
  // Names and values are parallel arrays of `count` entries, joined in the order given. Event 12,
  // sub 3, flags 0 and 1 with a=1 and b=2 becomes "12 3 0 1 a=1 b=2". The line is built before the
  // lock is taken, so the lock covers the append alone.
  HRESULT SubmitEvent(uint32_t eventId, uint32_t subId, uint8_t flag1, uint8_t flag2, uint32_t count,
                      const WCHAR* const* names, const WCHAR* const* values) override {
    std::string line = std::to_string(eventId) + " " + std::to_string(subId) + " " + std::to_string(flag1) + " " +
                       std::to_string(flag2);
    for (uint32_t i = 0; i < count; ++i) line += " " + Narrow(names[i]) + "=" + Narrow(values[i]);
    std::lock_guard<std::mutex> guard(g_eventsLock);
    g_events.push_back(line);
    return S_OK;
  }
};
using CRecordingUsageStats = bridge_test::CFakeComponent<CRecordingUsageStatsBody>;

// This class's Start makes the dispatcher and hides the base's Start, which brings up the
// companion server. Tests that need both call the base's by its qualified name, and call it first.
class ExtensionRequests : public CCompanionFixture {
 protected:
  void SetUp() override {
    producttest::CCompanionFixture::SetUp();
    qv::IInstanceFactory* factory = qv::GetInstanceFactory();
    ASSERT_NE(factory, nullptr);
    // Registered before any dispatcher exists, so that each test's dispatcher finds the fake
    // resolver whenever it asks the factory for one.
    factory->RegisterCreateFunction(qv::CLSID_HostResolver, &CFakeHostResolver::Create);
    std::lock_guard<std::mutex> guard(g_eventsLock);
    g_events.clear();
  }
  void TearDown() override {
    // The dispatcher goes first, while the components it may hold are still registered and the
    // base fixture still stands.
    m_manager.Release();
    // SetUp may have failed for want of a factory, and TearDown runs even then, hence the check.
    // The statistics class is unregistered only if Start registered it; left in place, it would
    // serve later tests that expect the product's component.
    if (qv::IInstanceFactory* factory = qv::GetInstanceFactory()) {
      factory->Unregister(qv::CLSID_HostResolver);
      if (m_recording) factory->Unregister(qv::CLSID_UsageStats);
    }
    producttest::CCompanionFixture::TearDown();
  }

  // The dispatcher; with `recording`, its statistics component is the recording stand-in, else
  // the product's. A null sender leaves it without one.
  void Start(bool recording = false, INativeHostSender* sender = nullptr, bool withSender = true) {
    // The flag keeps a second Start in one test from registering twice. Registration comes before
    // the dispatcher is made, so the dispatcher cannot pick up the product's component first.
    if (recording && !m_recording) {
      qv::GetInstanceFactory()->RegisterCreateFunction(qv::CLSID_UsageStats, &CRecordingUsageStats::Create);
      m_recording = true;
    }
    m_manager.Attach(qv::NewCountedObject([]() -> ScriptManager* { return new bridge_test::CScriptManagerWithoutTabModel(); }));
    ASSERT_TRUE(m_manager);
    // Only `withSender` false passes null. A null `sender` with `withSender` true means m_sender,
    // the one LastReply and the reply counts look at.
    ASSERT_EQ(m_manager->Initialize(withSender ? (sender != nullptr ? sender : &m_sender) : nullptr), S_OK);
  }
  // Calls the handler directly instead of going through OnMessage, so the test sees the handler's
  // own HRESULT and "messageName" plays no part in the choice. Any kind other than the three
  // compared here, such as "urls", ends at the search-URL handler.
  HRESULT Settings(const char* kind, const std::string& text) {
    Json::Value message = Parse(text);
    const std::string name = kind;
    if (name == "get") return m_manager->HandleQvSettingsGet(BROWSER_KIND_CHROME, message);
    if (name == "set") return m_manager->HandleQvSettingsSet(BROWSER_KIND_CHROME, message);
    if (name == "increment") return m_manager->HandleQvSettingsIncrement(BROWSER_KIND_CHROME, message);
    return m_manager->HandleGet_SitelumeSearchURLs(BROWSER_KIND_CHROME, message);
  }
  // With nothing sent, the check fails without ending the test and a null value comes back, so
  // back() is never called on an empty list.
  Json::Value LastReply() {
    std::vector<CScriptedSender::Sent> sent = m_sender.SentMessages();
    EXPECT_FALSE(sent.empty());
    return sent.empty() ? Json::Value() : sent.back().json;
  }
  // Returns a copy, so callers can examine the events without holding the lock.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(g_eventsLock);
    return g_events;
  }

  // Declared before m_manager and so destroyed after it: the dispatcher is given this object's
  // address.
  CScriptedSender m_sender;
  CObjectPtr<ScriptManager> m_manager;
  // True once Start has registered the recording component; tells TearDown to take it out again.
  bool m_recording = false;
};

// A bare JSON member, without braces or commas, to be spliced into a request. The raw string keeps
// both backslashes, which JSON reads as one, so the key is Dynamic\QEL\Settings\Extension.
constexpr const char* kKey = R"("key":"Dynamic\\QEL\\Settings\\Extension")";

}  // namespace

// Both requests go through OnMessage, so "messageName" selects the handler. "extra" is there only
// to show that a nested field comes back unchanged in the reply.
TEST_F(ExtensionRequests, SettingsSetThenGetAnswersTheWholeRequestWithResultAndErrorCode) {
  Start();
  Json::Value set = Parse(std::string(R"({"messageName":"qvSettingsSet","windowId":4,"tabId":9,"extra":[1,{"a":"b"}],)") +
                          kKey + R"(,"values":[{"name":"Greeting","value":"gr\u00fc\u00df"},{"name":"Count","value":7}]})");
  ASSERT_EQ(m_manager->OnMessage(set), S_OK);
  Json::Value reply = LastReply();
  EXPECT_EQ(m_sender.SentMessages().back().windowId, 4u);
  EXPECT_EQ(reply["messageName"], "qvSettingsSet");
  EXPECT_EQ(reply["windowId"], 4);
  EXPECT_EQ(reply["tabId"], 9);
  EXPECT_EQ(reply["extra"], Parse(R"([1,{"a":"b"}])"));
  EXPECT_EQ(reply["key"], "Dynamic\\QEL\\Settings\\Extension");
  EXPECT_EQ(reply["error_code"], true);

  // Each element names a value and its type by a default; "result" holds the values by name.
  Json::Value get = Parse(std::string(R"({"messageName":"qvSettingsGet","windowId":5,"tabId":9,)") + kKey +
                          R"(,"values":[{"name":"Greeting","value":""},{"name":"Count","value":0}]})");
  ASSERT_EQ(m_manager->OnMessage(get), S_OK);
  reply = LastReply();
  EXPECT_EQ(reply["error_code"], true);
  EXPECT_EQ(m_sender.SentMessages().back().windowId, 5u);
  // The request spelled the two letters as JSON escapes; they come back as UTF-8, two bytes each.
  EXPECT_EQ(reply["result"]["Greeting"], "gr\xC3\xBC\xC3\x9F") << Text(reply);
  // JsonCpp compares types as well as values, so a stored text "7" would fail here.
  EXPECT_EQ(reply["result"]["Count"], 7) << Text(reply);
}

TEST_F(ExtensionRequests, SettingsRequestsAnswerOrStayUnansweredAsTheirFieldsSay) {
  Start();
  struct Case {
    const char* kind;
    // Members without the outer braces; the loop adds those and a "messageName".
    std::string fields;
    // The codes differ by cause: a "tabId" given as text yields E_OUTOFMEMORY, while a negative
    // one, or a missing or null "windowId", yields E_INVALIDARG.
    HRESULT handler;
    int replies;      // replies sent by this request
    bool errorCode;   // the reply's "error_code", when one went out
  } cases[] = {
      // Window 0: the work is done, but the reply cannot go out.
      {"set", std::string(R"("windowId":0,"tabId":1,)") + kKey + R"(,"values":[{"name":"Zero","value":1}])",
       E_INVALIDARG, 0, false},
      {"get", std::string(R"("windowId":1,"tabId":-1,)") + kKey, E_INVALIDARG, 0, false},
      {"get", std::string(R"("windowId":1,"tabId":"3",)") + kKey, E_OUTOFMEMORY, 0, false},
      {"get", std::string(R"("tabId":3,)") + kKey, E_INVALIDARG, 0, false},
      {"get", std::string(R"("windowId":null,"tabId":3,)") + kKey, E_INVALIDARG, 0, false},
      // A refused key still answers, with "error_code" false, and counts as handled.
      {"get", R"("windowId":2,"tabId":3,"key":"Dynamic\\QEL\\Settings\\")", S_OK, 1, false},
      {"get", R"("windowId":2,"tabId":3,"key":"Other\\Root")", S_OK, 1, false},
      {"get", R"("windowId":2,"tabId":3)", S_OK, 1, false},
      {"set", std::string(R"("windowId":2,"tabId":3,)") + kKey, S_OK, 1, false},
      {"increment", std::string(R"("windowId":2,"tabId":3,"name":"Hits",)") + kKey, S_OK, 1, true},
      {"increment", std::string(R"("windowId":2,"tabId":3,"name":"Hits","value":5,)") + kKey, S_OK, 1, true},
      {"increment", std::string(R"("windowId":2,"tabId":3,)") + kKey, S_OK, 1, false},
  };
  for (const Case& c : cases) {
    // The sender keeps the replies of all earlier rows, so each row is judged by the difference.
    // The rows also share one settings store, which the read after the loop relies on.
    const size_t before = m_sender.SentCount();
    const std::string text = std::string(R"({"messageName":"x",)") + c.fields + "}";
    EXPECT_EQ(Settings(c.kind, text), c.handler) << c.kind << " " << text;
    EXPECT_EQ(m_sender.SentCount() - before, static_cast<size_t>(c.replies)) << text;
    if (c.replies == 1) {
      EXPECT_EQ(LastReply()["error_code"], c.errorCode) << text;
    }
  }
  // The write of window 0 was done; "Hits" counted 1 (no "value") and then 5.
  ASSERT_EQ(Settings("get", std::string(R"({"windowId":3,"tabId":1,)") + kKey +
                                R"(,"values":[{"name":"Zero","value":0},{"name":"Hits","value":0}]})"),
            S_OK);
  // Zero reads 1 rather than the default 0 given in the request, which proves the write. Hits is 1
  // + 5 = 6, so the increment without a "name" added nothing to it.
  const Json::Value reply = LastReply();
  EXPECT_EQ(reply["result"]["Zero"], 1) << Text(reply);
  EXPECT_EQ(reply["result"]["Hits"], 6) << Text(reply);
}

TEST_F(ExtensionRequests, WithoutASenderNothingIsAnswered) {
  Start(false, nullptr, false);
  // Window, tab and key are all valid here, so the missing sender is the only reason left for the
  // error.
  EXPECT_EQ(Settings("get", std::string(R"({"windowId":2,"tabId":3,)") + kKey + "}"), E_POINTER);
  // The search URLs have no sender check: the send's own failure is the answer.
  EXPECT_EQ(Settings("urls", R"({"windowId":2,"tabId":3})"), E_UNEXPECTED);
}

TEST_F(ExtensionRequests, SearchUrlsAnswerTheRequestWithTheFormDataHostsOutcome) {
  Start();
  Json::Value message = Parse(R"({"messageName":"Get_SitelumeSearchURLs","windowId":6,"tabId":1,"n":2})");
  EXPECT_EQ(m_manager->OnMessage(message), S_OK);
  Json::Value reply = LastReply();
  EXPECT_EQ(reply["messageName"], "Get_SitelumeSearchURLs");
  EXPECT_EQ(reply["n"], 2);
  // The outcome depends on the machine, so either value is accepted and "result" is examined only
  // on success. The type check is fatal because asBool below throws on a value it cannot convert.
  ASSERT_TRUE(reply["error_code"].isBool());
  if (reply["error_code"].asBool()) {
    EXPECT_TRUE(reply["result"].isArray());
  }
  EXPECT_EQ(Settings("urls", R"({"windowId":6,"tabId":-2})"), E_INVALIDARG);
  EXPECT_EQ(Settings("urls", R"({"windowId":0,"tabId":1})"), E_INVALIDARG);
}

TEST_F(ExtensionRequests, WriteStatsRecordsTodaysCounterForTheUserAndRefusesOtherActions) {
  ASSERT_TRUE(producttest::CCompanionFixture::Start({"--stats"}));
  Start();
  struct Case {
    const char* fields;
    HRESULT result;
  } cases[] = {
      {R"("statsKey":"clicks","statsValue":3,"statsAction":1)", S_OK},
      {R"("statsKey":"clicks","statsValue":4,"statsAction":1)", S_OK},
      {R"("statsKey":"clicks","statsValue":1,"statsAction":0)", S_OK},
      {R"("statsKey":"clicks","statsValue":50,"statsAction":2)", E_INVALIDARG},
      {R"("statsKey":"clicks","statsValue":60,"statsAction":-1)", E_INVALIDARG},
      {R"("statsValue":70,"statsAction":1)", E_INVALIDARG},
      {R"("statsKey":"clicks","statsAction":1)", E_INVALIDARG},
      {R"("statsKey":"clicks","statsValue":80)", E_INVALIDARG},
      {R"("statsKey":"clicks","statsValue":"9","statsAction":1)", E_INVALIDARG},
  };
  for (const Case& c : cases) {
    // Called directly to see the exact code: a refusal is E_INVALIDARG here but E_FAIL once it
    // comes back through OnMessage below.
    EXPECT_EQ(m_manager->GetStats().WriteStats(Parse(std::string("{") + c.fields + "}")), c.result) << c.fields;
  }
  // Through the table: a success is true, a refusal false; nothing goes to the extension.
  Json::Value message = Parse(R"({"messageName":"writeStats","statsKey":"views","statsValue":2,"statsAction":0})");
  EXPECT_EQ(m_manager->OnMessage(message), S_OK);
  message = Parse(R"({"messageName":"writeStats","statsKey":"views","statsValue":2,"statsAction":5})");
  EXPECT_EQ(m_manager->OnMessage(message), E_FAIL);
  EXPECT_EQ(m_sender.SentCount(), 0u);

  uint32_t today = 0;
  ASSERT_EQ(StatsDataStoreHelper::GetToday(&today), S_OK);
  CStringW sid;
  ASSERT_TRUE(qv::GetProcessUserSidString(sid));
  const std::string source = Narrow(sid.GetString());
  // The server is stopped before its dump is read, so the counters can no longer change.
  EXPECT_EQ(producttest::CCompanionFixture::Stop(), 0);
  const std::string dump = Dump();
  const std::string date = std::to_string(today);
  // Fields are the user's SID, key, day, action and total. Action 1 added 3 + 4 = 7; action 0 is
  // counted apart and holds 1.
  EXPECT_NE(dump.find("counter\t" + source + "\tclicks\t" + date + "\t1\t7\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("counter\t" + source + "\tclicks\t" + date + "\t0\t1\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("counter\t" + source + "\tviews\t" + date + "\t0\t2\n"), std::string::npos) << dump;
  // Each refused row used a value that no accepted total equals. The tab and line end around it
  // match a whole last field, so a hit would show which refused row was recorded.
  for (const char* refused : {"\t50\n", "\t60\n", "\t70\n", "\t80\n", "\t9\n"}) {
    EXPECT_EQ(dump.find(refused), std::string::npos) << refused << dump;
  }
}

TEST_F(ExtensionRequests, SendPingSubmitsEachEntryInOrderWithItsDefaultsOrRefusesTheWholePing) {
  Start(true);
  struct Case {
    const char* fields;
    HRESULT result;
    const char* event;  // the submitted event, or null for none
  } cases[] = {
      {R"("pingModuleId":12,"pingErrorId":3,"pingAsync":false,"pingData":[{"pingKey":"a","pingValue":"1"},)"
       R"({"pingKey":"b","pingValue":"2"},{"pingKey":"c","pingValue":"3"}])",
       S_OK, "12 3 0 1 a=1 b=2 c=3"},
      {R"("pingModuleId":7,"pingData":[{"pingKey":"k","pingValue":"v"}])", S_OK, "7 0 1 1 k=v"},
      {R"("pingModuleId":7,"pingData":[])", E_INVALIDARG, nullptr},
      {R"("pingModuleId":7,"pingData":{"pingKey":"k","pingValue":"v"})", E_INVALIDARG, nullptr},
      {R"("pingModuleId":7)", E_INVALIDARG, nullptr},
      {R"("pingData":[{"pingKey":"k","pingValue":"v"}])", E_INVALIDARG, nullptr},
      {R"("pingModuleId":7,"pingData":[{"pingKey":"k","pingValue":"v"},{"pingKey":"only"}])", E_INVALIDARG, nullptr},
      {R"("pingModuleId":7,"pingData":[{"pingKey":"k","pingValue":"v"},5])", E_INVALIDARG, nullptr},
  };
  for (const Case& c : cases) {
    const size_t before = Events().size();
    // The first two rows show the defaults: without "pingErrorId" the sub id is 0, and without
    // "pingAsync" the first flag is 1, where an explicit false gives 0. The last two rows start
    // with a valid entry and still submit nothing, so a ping is never sent in part.
    EXPECT_EQ(m_manager->GetStats().SendPing(Parse(std::string("{") + c.fields + "}")), c.result) << c.fields;
    const std::vector<std::string> events = Events();
    // Fatal, because back() below needs the new event to be there; otherwise it would read an
    // earlier row's event or an empty list.
    ASSERT_EQ(events.size(), before + (c.event != nullptr ? 1 : 0)) << c.fields;
    if (c.event != nullptr) {
      EXPECT_EQ(events.back(), c.event);
    }
  }
  Json::Value message =
      Parse(R"({"messageName":"sendPing","pingModuleId":1,"pingData":[{"pingKey":"x","pingValue":"y"}]})");
  EXPECT_EQ(m_manager->OnMessage(message), S_OK);
  EXPECT_EQ(m_sender.SentCount(), 0u);
}

TEST_F(ExtensionRequests, SendPingReachesTheStatisticsServerThroughTheProductsComponent) {
  ASSERT_TRUE(producttest::CCompanionFixture::Start({"--stats"}));
  // Started without recording, so the ping passes through the product's own component to the
  // server started above.
  Start();
  Json::Value message = Parse(
      R"({"messageName":"sendPing","pingModuleId":41,"pingErrorId":2,)"
      R"("pingData":[{"pingKey":"first","pingValue":"one"},{"pingKey":"second","pingValue":"two"}]})");
  EXPECT_EQ(m_manager->OnMessage(message), S_OK);
  // Nothing waits between the ping and this stop, so the event must have reached the journal by
  // the time Stop returns.
  EXPECT_EQ(producttest::CCompanionFixture::Stop(), 0);
  const std::string dump = Dump();
  // The journal line carries the module id, the error id and the pairs in request order; the two
  // flags are not part of it.
  EXPECT_NE(dump.find("journal\tstats\tevent 41 2 first=one second=two\n"), std::string::npos) << dump;
}
