/*
 * Tests the dispatcher that sends each extension message to the handler registered under its name,
 * or to the script proxy if there is none. Initialize works in steps: broker, proxy, settings,
 * statistics, then the handler table. A failing step ends it and leaves the later ones undone, so
 * several tests break one step and check what still answers. The fixture puts fake components into
 * the shared instance factory before the manager is initialized and takes them out once it is
 * released. Replies are observed through a scripted sender.
 */
#include "ScriptManager.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "BridgeServicesTestSupport.h"
#include "BridgeTestSupport.h"
#include "NoTabModel.h"
#include "qvInstanceFactory.h"
#include "qvNewObject.h"

namespace {

using bridge_test::CFakeHostResolver;
using bridge_test::CFakeUsageStats;
using bridge_test::CScriptedSender;

Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_EQ(JsonText::ParseMessage(text, value), S_OK) << text;
  return value;
}

// A dispatcher with two rows of its own: "throwing" throws, "working" counts its calls and
// answers as it is told.
class CTestScriptManager : public bridge_test::CScriptManagerWithoutTabModel {
 public:
  std::atomic<int> m_working{0};
  std::atomic<bool> m_answer{true};

 protected:
  // Adds the test's rows first and then the regular ones through the base class, so both sets are
  // in the table. Being part of Initialize, it doesn't run when an earlier step fails, and
  // "working" is then unknown.
  HRESULT RegisterHandlers() override {
    InsertHandler("throwing", [](uint32_t, Json::Value&) -> bool { throw std::runtime_error("handler"); });
    InsertHandler("working", [this](uint32_t kind, Json::Value& message) {
      // OnMessage is given no browser kind, so this checks the one that the dispatcher passes on
      // by itself.
      EXPECT_EQ(kind, BROWSER_KIND_CHROME);
      EXPECT_TRUE(message.isObject());
      ++m_working;
      return m_answer.load();
    });
    InsertHResultHandler("hresult", [](uint32_t, Json::Value& message) -> HRESULT {
      // The message carries the HRESULT as a signed number, so failure codes arrive as negative
      // values.
      return static_cast<HRESULT>(message["hr"].asInt());
    });
    return ScriptManager::RegisterHandlers();
  }
};

// The dispatcher needs the product's settings store: the silo below gives it one.
class ScriptManagerTest : public CBridgeServicesFixture {
 protected:
  // Sets which fake components the shared factory can make. With both flags false it only removes
  // them, which is how TearDown uses it.
  static void RegisterComponents(bool statistics, bool resolver) {
    qv::IInstanceFactory* factory = qv::GetInstanceFactory();
    ASSERT_NE(factory, nullptr);
    // Both are removed first, so a test can call this again after SetUp and end up with just the
    // components it asks for.
    factory->Unregister(qv::CLSID_UsageStats);
    factory->Unregister(qv::CLSID_HostResolver);
    if (statistics) factory->RegisterCreateFunction(qv::CLSID_UsageStats, &CFakeUsageStats::Create);
    if (resolver) factory->RegisterCreateFunction(qv::CLSID_HostResolver, &CFakeHostResolver::Create);
  }
  void SetUp() override {
    if (m_withSettingsStore) CBridgeServicesFixture::SetUp();
    RegisterComponents(true, true);
    // Only creates the manager. Initialize is left to each test, so that it can change the
    // registered components beforehand.
    m_manager.Attach(qv::NewCountedObject([] { return new CTestScriptManager(); }));
    ASSERT_TRUE(m_manager);
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the manager goes first, while the components and the settings store
    // it may be using still exist.
    m_manager.Release();
    RegisterComponents(false, false);
    if (m_withSettingsStore) CBridgeServicesFixture::TearDown();
  }

  // Has to be set before SetUp reads it, which in a derived fixture means in the constructor.
  bool m_withSettingsStore = true;
  CScriptedSender m_sender;
  qv::CObjectPtr<CTestScriptManager> m_manager;
};

TEST_F(ScriptManagerTest, InitializeTakesProxyComponentsAndTable) {
  ASSERT_EQ(m_manager->Initialize(&m_sender), S_OK);
  EXPECT_NE(m_manager->GetScriptProxy(), nullptr);
  EXPECT_NE(m_manager->GetStats().GetComponent(), nullptr);
  EXPECT_NE(m_manager->GetHostNameResolver(), nullptr);
  EXPECT_EQ(m_manager->GetSender(), &m_sender);
  Json::Value message = Parse(R"({"messageName":"working","windowId":1})");
  // That the test's own handler runs shows that Initialize got as far as filling the table.
  EXPECT_EQ(m_manager->OnMessage(message), S_OK);
  EXPECT_EQ(m_manager->m_working, 1);
  // The statistics component is made once.
  EXPECT_EQ(m_manager->Initialize(&m_sender), E_UNEXPECTED);
}

TEST_F(ScriptManagerTest, MissingResolverIsNoFailure) {
  // Replaces what SetUp registered; this works because the components are made in Initialize, not
  // when the manager is constructed.
  RegisterComponents(true, false);
  EXPECT_EQ(m_manager->Initialize(&m_sender), S_OK);
  EXPECT_EQ(m_manager->GetHostNameResolver(), nullptr);
  // Only the resolution fails then, and answers nothing.
  Json::Value message = Parse(R"({"messageName":"resolveIp","windowId":4,"tabId":9,"hostName":"127.0.0.1"})");
  EXPECT_EQ(m_manager->HandleResolveIp(BROWSER_KIND_CHROME, message), E_FAIL);
  EXPECT_EQ(m_sender.SentCount(), 0u);
}

TEST_F(ScriptManagerTest, FailedInitializeLeavesTableEmptyAndRoutesAllToProxy) {
  RegisterComponents(false, true);
  // Unlike a missing resolver, missing statistics end the start. The proxy was taken in an earlier
  // step and is still there.
  EXPECT_EQ(m_manager->Initialize(&m_sender), E_OUTOFMEMORY);
  ASSERT_NE(m_manager->GetScriptProxy(), nullptr);
  Json::Value message = Parse(R"({"messageName":"working","windowId":1})");
  EXPECT_EQ(m_manager->OnMessage(message), S_OK) << "the proxy ignores the name";
  EXPECT_EQ(m_manager->m_working, 0);
}

// A dispatcher whose start failed at its first step, so that it holds no proxy and no table.
class CBrokerlessScriptManager : public ScriptManager {
 protected:
  // Fails the very first step, so not even the proxy is taken.
  HRESULT TakeBroker() override { return E_OUTOFMEMORY; }
};

TEST_F(ScriptManagerTest, AfterAFailedInitializeEveryMessageIsAnsweredWithAFailure) {
  qv::CObjectPtr<ScriptManager> manager;
  manager.Attach(qv::NewCountedObject([] { return new CBrokerlessScriptManager(); }));
  ASSERT_TRUE(manager);
  ASSERT_EQ(manager->Initialize(&m_sender), E_OUTOFMEMORY);
  ASSERT_EQ(manager->GetScriptProxy(), nullptr);
  // The names cover regular table rows, messages meant for the proxy and an unknown one. With
  // neither table nor proxy, none of them may be reported as handled; the unknown name would give
  // S_OK if a proxy were there to ignore it.
  for (const char* text : {
           R"({"messageName":"qvSettingsGet","windowId":1,"tabId":2,"key":"Dynamic\\QEL\\Settings"})",
           R"({"messageName":"chromeHtmlMessage","windowId":1,"tabId":2,"caller_thread_id":1,"text":"t"})",
           R"({"messageName":"htmlEvent","windowId":1,"tabId":2,"eventName":"click"})",
           R"({"messageName":"domContentLoaded","windowId":1,"tabId":2,"url":"https://example.com/"})",
           R"({"messageName":"noSuchMessage","windowId":1})",
       }) {
    Json::Value message = Parse(text);
    EXPECT_TRUE(FAILED(manager->OnMessage(message))) << text;
  }
  EXPECT_EQ(m_sender.SentCount(), 0u);
  // Shutting down must also work for a manager that never got its proxy or its table.
  static_cast<qv::CCountedObject*>(manager.Get())->Uninitialize();
}

// Without a settings store the start stops before the table: every name goes to the proxy.
class ScriptManagerWithoutSettings : public ScriptManagerTest {
 protected:
  // gtest constructs the fixture before it calls SetUp, so the flag is in place in time to skip
  // the settings store.
  ScriptManagerWithoutSettings() { m_withSettingsStore = false; }
};

TEST_F(ScriptManagerWithoutSettings, InitializeStopsWithEPointerAndLeavesTheTableEmpty) {
  // E_POINTER tells this failure apart from the E_OUTOFMEMORY of the broker and statistics steps.
  EXPECT_EQ(m_manager->Initialize(&m_sender), E_POINTER);
  ASSERT_NE(m_manager->GetScriptProxy(), nullptr);
  EXPECT_EQ(m_manager->GetStats().GetComponent(), nullptr) << "later steps did not run";
  Json::Value message = Parse(R"({"messageName":"working","windowId":1})");
  EXPECT_EQ(m_manager->OnMessage(message), S_OK);
  EXPECT_EQ(m_manager->m_working, 0);
  // Without a store, reading a setting directly fails with the same code as the start did.
  Json::Value settings = Parse(R"({"messageName":"qvSettingsGet","windowId":1,"tabId":2,"key":"Dynamic\\QEL\\Settings"})");
  Json::Value reply = settings;
  EXPECT_EQ(m_manager->GetSettings().Get(settings, reply), E_POINTER);
}

// Records the table's names in the order in which they go in.
class CRecordingScriptManager : public bridge_test::CScriptManagerWithoutTabModel {
 public:
  std::vector<std::string> m_names;

 protected:
  // Notes the name and then passes the handler on, so the table is filled as usual. The override
  // takes effect because the rows go in during Initialize; a call from the base constructor would
  // not reach it.
  void InsertHandler(const char* messageName, ExtensionMessageHandler handler) override {
    m_names.emplace_back(messageName);
    ScriptManager::InsertHandler(messageName, std::move(handler));
  }
};

TEST_F(ScriptManagerTest, TheTableHoldsItsThirtyThreeNamesInTheirOrder) {
  qv::CObjectPtr<CRecordingScriptManager> manager;
  manager.Attach(qv::NewCountedObject([] { return new CRecordingScriptManager(); }));
  ASSERT_EQ(manager->Initialize(&m_sender), S_OK);
  // One comparison checks spelling, order and number of the rows. A name added to, removed from or
  // moved within RegisterHandlers has to be changed at the same place here.
  const std::vector<std::string> expected{
      "chromeSetId", "chromeCallback", "chromeOnTabUpdated", "chromeOnNavEvent", "domContentLoaded", "tabRemoved",
      "setActiveTab", "openMainUISettings", "qvSettingsGet", "qvSettingsSet", "qvSettingsIncrement", "sendPing",
      "writeStats", "tabReplaced", "tabAttached", "tabSelectionChanged", "windowClosed", "zrPellick",
      "zrPellickScroll", "zrPellickMouseUp", "FormFillResult", "FormEvent", "showSitelumePopupBrowser", "OnSubmit",
      "SetSupportedFeatures", "productInfo", "resolveIp", "Get_SitelumeSearchURLs", "pvoOrderReceived",
      "getExtensionFeedbackParams", "ShowKeepChangeDlg", "uninstallLegacyLockwellExtension", "getLandingPageParams",
  };
  EXPECT_EQ(manager->m_names, expected);
}

TEST_F(ScriptManagerTest, DispatchByExactName) {
  ASSERT_EQ(m_manager->Initialize(&m_sender), S_OK);
  // Names are matched with their case: "Working" and "tabremoved" hit no row and go to the proxy,
  // which ignores them with S_OK. An array or object as the name ends the same way, in line with
  // ReadStringParam, which accepts containers as their JSON text. Null, numbers, booleans, a
  // missing name and a message that is no object are refused with E_INVALIDARG.
  const struct {
    const char* message;
    HRESULT expected;
    int working;
  } cases[] = {
      {R"({"messageName":"working"})", S_OK, 1},
      {R"({"messageName":"Working"})", S_OK, 0},
      {R"({"messageName":"tabremoved","windowId":1,"tabId":2})", S_OK, 0},
      {R"({"messageName":["working"]})", S_OK, 0},
      {R"({"messageName":{"working":1}})", S_OK, 0},
      {R"({"messageName":null})", E_INVALIDARG, 0},
      {R"({"messageName":7})", E_INVALIDARG, 0},
      {R"({"messageName":true})", E_INVALIDARG, 0},
      {R"({"windowId":1})", E_INVALIDARG, 0},
      {R"(["working"])", E_INVALIDARG, 0},
  };
  for (const auto& c : cases) {
    // Reset for each row, so `working` is the number of calls made by that message alone.
    m_manager->m_working = 0;
    Json::Value message = Parse(c.message);
    EXPECT_EQ(m_manager->OnMessage(message), c.expected) << c.message;
    EXPECT_EQ(m_manager->m_working, c.working) << c.message;
  }
  // The handler's own code doesn't reach the caller: any success becomes S_OK, so S_FALSE is lost,
  // and E_ABORT comes out as E_FAIL.
  for (const auto& [hr, expected] : {std::pair{S_OK, S_OK}, {S_FALSE, S_OK}, {E_ABORT, E_FAIL}}) {
    Json::Value message = Parse(R"({"messageName":"hresult"})");
    message["hr"] = static_cast<int>(hr);
    EXPECT_EQ(m_manager->OnMessage(message), expected) << std::hex << hr;
  }
  // For a handler that returns a bool, false gives the same E_FAIL.
  m_manager->m_answer = false;
  Json::Value failing = Parse(R"({"messageName":"working"})");
  EXPECT_EQ(m_manager->OnMessage(failing), E_FAIL);
  EXPECT_EQ(m_sender.SentCount(), 0u) << "the dispatcher never answers by itself";
}

TEST_F(ScriptManagerTest, ThrowingHandlerGivesOutOfMemoryAndDispatchGoesOn) {
  ASSERT_EQ(m_manager->Initialize(&m_sender), S_OK);
  Json::Value throwing = Parse(R"({"messageName":"throwing"})");
  // The handler throws a runtime_error, so E_OUTOFMEMORY from OnMessage doesn't have to mean that
  // memory ran out.
  EXPECT_EQ(m_manager->OnMessage(throwing), E_OUTOFMEMORY);
  Json::Value working = Parse(R"({"messageName":"working"})");
  // The exception must leave nothing behind that would stop the next message.
  EXPECT_EQ(m_manager->OnMessage(working), S_OK);
  EXPECT_EQ(m_manager->m_working, 1);
}

TEST_F(ScriptManagerTest, SendReplyWrapsCompactTextWithWindowAndKind) {
  ASSERT_EQ(m_manager->Initialize(&m_sender), S_OK);
  const Json::Value reply = Parse(R"({"callerId":"TabReplaced","windowId":5,"tabId":9})");
  ASSERT_EQ(m_manager->SendReply(BROWSER_KIND_CHROME, 5, reply), S_OK);
  const auto sent = m_sender.SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  // The keys come out sorted, so tabId now precedes windowId, with no blanks and with a closing
  // newline. Text comparisons of replies depend on this form.
  EXPECT_EQ(sent[0].text, "{\"callerId\":\"TabReplaced\",\"tabId\":9,\"windowId\":5}\n");
  EXPECT_EQ(sent[0].windowId, 5u);
  EXPECT_EQ(sent[0].browserKind, 3u);
  // Payload, window id and browser kind, the same three keys that NativeHostMessage::Create fills.
  EXPECT_EQ(sent[0].message->GetCount(), 3u);

  // Window id 0 is refused even though the reply itself names window 5; the argument counts, not
  // the text.
  EXPECT_EQ(m_manager->SendReply(BROWSER_KIND_CHROME, 0, reply), E_INVALIDARG);
  m_sender.m_result = E_ABORT;
  // The sender's code is passed on unchanged, unlike a handler's code in OnMessage.
  EXPECT_EQ(m_manager->SendReply(BROWSER_KIND_CHROME, 5, reply), E_ABORT);
}

TEST_F(ScriptManagerTest, SendReplyWithoutSender) {
  // A missing sender doesn't fail the start; it shows only when a reply is to go out.
  ASSERT_EQ(m_manager->Initialize(nullptr), S_OK);
  EXPECT_EQ(m_manager->SendReply(BROWSER_KIND_CHROME, 5, Json::Value(Json::objectValue)), E_UNEXPECTED);
}

TEST_F(ScriptManagerTest, SetErrorCodeWritesABooleanIntoObjectsOnly) {
  Json::Value reply = Parse(R"({"callerId":"x"})");
  // Despite its name, "error_code" is true for success and false for failure. S_FALSE counts as
  // success, so it is written as true.
  EXPECT_TRUE(ScriptManager::SetErrorCode(reply, S_FALSE));
  EXPECT_TRUE(reply["error_code"].isBool());
  EXPECT_TRUE(reply["error_code"].asBool());
  EXPECT_TRUE(ScriptManager::SetErrorCode(reply, E_FAIL));
  EXPECT_FALSE(reply["error_code"].asBool());
  Json::Value list = Parse("[1]");
  // A value that is no object is left as it was, and the false result is the only sign of that.
  EXPECT_FALSE(ScriptManager::SetErrorCode(list, S_OK));
  EXPECT_EQ(list, Parse("[1]"));
}

TEST_F(ScriptManagerTest, AnswersNoInterfaceAndNotifyTabUpdatedDoesNothing) {
  // Starts out non-null, so the check below proves that a refused query clears the pointer.
  void* out = &out;
  EXPECT_EQ(m_manager->QueryInterface(qv::PRIMARY_INTERFACE_ID, &out), qv::Result::NoInterface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(m_manager->QueryInterface(qv::PRIMARY_INTERFACE_ID, nullptr), qv::Result::InvalidArgument);
  // Returns true even for null arguments, so a caller can't read the result as proof that anything
  // was updated.
  EXPECT_TRUE(m_manager->NotifyTabUpdated(BROWSER_KIND_CHROME, nullptr, nullptr));
}

}  // namespace
