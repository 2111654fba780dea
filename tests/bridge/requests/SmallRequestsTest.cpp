// "resolveIp", "openMainUISettings", "pvoOrderReceived", "ShowKeepChangeDlg" and
// "uninstallLegacyLockwellExtension" on the real tab model.
#include <gtest/gtest.h>
#include <qvplatform/trace.h>

#include <string>
#include <vector>

#include "CompanionTestSupport.h"
#include "RequestsTestSupport.h"
#include "UiSharedStub.h"

namespace {

using bridge_test::CResolverScript;
using browsertest::CJournal;
using Lines = std::vector<std::string>;

// Stacks the companion support on the requests fixture, so one test class has the scripted
// resolver, the event-keeping toolbars and a user interface it can start.
class SmallRequests : public producttest::CCompanionFixtureOn<bridge_test::CRequestsFixture> {};

TEST_F(SmallRequests, ResolveIpAnswersTheRequestWithItsAddress) {
  CResolverScript& script = CResolverScript::Get();
  // IPv6 is scripted ahead of IPv4 on purpose: the expected answer is the IPv4 address, so taking
  // the first entry would fail the test. With IPv6 alone, as for six.test, that address is the
  // answer.
  script.Add(TEXT("both.test"), qv::RESOLVED_IPV6, TEXT("2001:db8::1"));
  script.Add(TEXT("both.test"), qv::RESOLVED_IPV4, TEXT("192.0.2.1"));
  script.Add(TEXT("six.test"), qv::RESOLVED_IPV6, TEXT("2001:db8::6"));
  script.Add(TEXT("127.0.0.2"), qv::RESOLVED_IPV4, TEXT("fail"));
  const struct {
    const char* host;
    const char* answer;
  } cases[] = {
      {"both.test", "192.0.2.1"},
      {"six.test", "2001:db8::6"},
      // The resolver knows nothing of these: the system's resolution answers.
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.2", "127.0.0.2"},  // after the resolver failed
      {"nothing.invalid", ""},     // neither knows the name
  };
  // Requests go one at a time: each waits until the total of sent messages reaches its own number,
  // so replies.back() belongs to the current case.
  size_t sent = 0;
  for (const auto& c : cases) {
    const std::string request = std::string(R"({"messageName":"resolveIp","callerId":"r","windowId":4,"tabId":9,"hostName":")") +
                                c.host + R"("})";
    ASSERT_EQ(Dispatch(request), S_OK) << c.host;
    const auto replies = WaitForSent(++sent);
    ASSERT_EQ(replies.size(), sent) << c.host;
    const auto& reply = replies.back();
    EXPECT_EQ(reply.windowId, 4u);
    EXPECT_EQ(reply.browserKind, 3u);
    // The reply is the request with resolvedIp added, its members in alphabetical order and a
    // newline at the end. A name nobody resolves is still answered, with an empty resolvedIp.
    EXPECT_EQ(reply.text, std::string(R"({"callerId":"r","hostName":")") + c.host +
                              R"(","messageName":"resolveIp","resolvedIp":")" + c.answer +
                              R"(","tabId":9,"windowId":4})" "\n");
  }
  EXPECT_FALSE(Find(9)) << "no tab is made for a resolution";
}

TEST_F(SmallRequests, ResolveIpWithoutItsMembersAnswersNothing) {
  for (const char* text : {
           R"({"messageName":"resolveIp","tabId":9,"hostName":"a"})",
           R"({"messageName":"resolveIp","windowId":4,"hostName":"a"})",
           R"({"messageName":"resolveIp","windowId":4,"tabId":9})",
           R"({"messageName":"resolveIp","windowId":4,"tabId":9,"hostName":7})",
           R"({"messageName":"resolveIp","windowId":-4,"tabId":9,"hostName":"a"})",
       }) {
    Json::Value message = Parse(text);
    // The handler is called directly, so its own result is seen. A missing member, a hostName that
    // is a number and a negative windowId are all refused alike.
    EXPECT_EQ(m_script->HandleResolveIp(3, message), E_INVALIDARG) << text;
  }
  // A windowId given as text takes another path than a missing or negative one: reading it raises
  // an error, which comes back as a different result.
  Json::Value text = Parse(R"({"messageName":"resolveIp","windowId":"4","tabId":9,"hostName":"a"})");
  EXPECT_EQ(m_script->HandleResolveIp(3, text), E_OUTOFMEMORY) << "the reader's error is caught";

  // Reset in SetUp put the count at 0, so this shows that the refused requests started no
  // resolution.
  EXPECT_EQ(CResolverScript::Get().Entered(), 0u);
  EXPECT_EQ(m_sender->SentCount(), 0u);
}

TEST_F(SmallRequests, ShowKeepChangeDlgAnswersWhetherASubscriberStoppedTheGuidedFlow) {
  // Makes tab 7 beforehand, because the subscription below needs that tab's creation id.
  ASSERT_EQ(Dispatch(R"({"messageName":"chromeSetId","windowId":3,"tabId":7,"incognito":false,"windowType":"n"})"), S_OK);
  bool stop = false;
  std::vector<uint32_t> types;
  CTestSubscriber* subscriber = CTestSubscriber::New();
  // The callback holds stop by reference, so each case decides through that variable whether the
  // one subscriber marks the event handled.
  subscriber->Add(new CTestAspect(Find(7)->GetCreationId(), EventTopic::GuidedFlow, 1, 0, nullptr, [&](IEvent* event) {
    if (stop) event->SetHandled();
  }));
  ASSERT_EQ(m_events->AddSubscriber(subscriber), S_OK);
  m_subscribers.push_back(subscriber);

  // A handled event turns status to "false", an unhandled one leaves "true". The last two cases
  // keep stop set and still expect "true", which shows that the subscriber was not asked.
  const struct {
    const char* request;
    bool stop;
    const char* reply;
  } cases[] = {
      {R"({"messageName":"ShowKeepChangeDlg","callerId":"k","windowId":3,"tabId":7,"dlgType":2})", false,
       R"({"callerId":"k","dlgType":2,"messageName":"ShowKeepChangeDlg","status":"true","tabId":7,"windowId":3})"},
      {R"({"messageName":"ShowKeepChangeDlg","callerId":"k","windowId":3,"tabId":7,"dlgType":2})", true,
       R"({"callerId":"k","dlgType":2,"messageName":"ShowKeepChangeDlg","status":"false","tabId":7,"windowId":3})"},
      // Without a dialog type the event is not published; still "true".
      {R"({"messageName":"ShowKeepChangeDlg","windowId":3,"tabId":7})", true,
       R"({"messageName":"ShowKeepChangeDlg","status":"true","tabId":7,"windowId":3})"},
      {R"({"messageName":"ShowKeepChangeDlg","windowId":3,"tabId":7,"dlgType":null})", true,
       R"({"dlgType":null,"messageName":"ShowKeepChangeDlg","status":"true","tabId":7,"windowId":3})"},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    stop = c.stop;
    EXPECT_EQ(Dispatch(c.request), S_OK) << c.request;
    // Read without waiting: this reply has to be sent by the time Dispatch returns, unlike the one
    // to resolveIp.
    const auto replies = m_sender->SentMessages();
    ASSERT_EQ(replies.size(), ++sent) << c.request;
    EXPECT_EQ(replies.back().text, std::string(c.reply) + "\n");
    EXPECT_EQ(replies.back().windowId, 3u);
  }

  // No tab, or another browser: no answer.
  for (const char* text : {R"({"messageName":"ShowKeepChangeDlg","windowId":3,"dlgType":2})",
                           R"({"messageName":"ShowKeepChangeDlg","windowId":3,"tabId":0,"dlgType":2})",
                           R"({"messageName":"ShowKeepChangeDlg","tabId":7,"dlgType":2})"}) {
    // Dispatch still reports success for these; that they went unanswered shows in the unchanged
    // count at the end of the test.
    EXPECT_EQ(Dispatch(text), S_OK) << text;
  }
  Json::Value message = Parse(cases[0].request);
  // The same request that was answered above is refused when it comes from browser kind 2.
  EXPECT_EQ(m_script->HandleShowKeepChangeDlg(2, message), E_FAIL);
  EXPECT_EQ(m_sender->SentCount(), sent);
}

TEST_F(SmallRequests, PvoOrderReceivedHandsTheNoticeToTheToolbar) {
  // Tab 7 is not announced first, so the request itself has to make the tab and its toolbar before
  // the notice can be delivered.
  EXPECT_EQ(Dispatch(R"({"messageName":"pvoOrderReceived","windowId":3,"tabId":7,"pvoGuaranteeId":"G-1","pvoType":"buy"})"),
            S_OK);
  ASSERT_TRUE(Find(7)) << "the tab is made for the notice";
  const auto events = ScriptEvents();
  ASSERT_EQ(events.size(), 1u);
  // The toolbar keeps key 1 first and key 2 second, so the order type travels under key 1 and the
  // guarantee id under key 2.
  EXPECT_EQ(events[0].first, TEXT("buy"));
  EXPECT_EQ(events[0].second, TEXT("G-1"));

  // Refused before a tab is made; the toolbar hears nothing.
  for (const char* text : {
           R"({"messageName":"pvoOrderReceived","windowId":3,"tabId":8,"pvoGuaranteeId":"G-1","pvoType":""})",
           R"({"messageName":"pvoOrderReceived","windowId":3,"tabId":8,"pvoGuaranteeId":"","pvoType":"buy"})",
           R"({"messageName":"pvoOrderReceived","windowId":3,"tabId":8,"pvoType":"buy"})",
           R"({"messageName":"pvoOrderReceived","windowId":3,"tabId":8,"pvoGuaranteeId":"G-1","pvoType":5})",
           R"({"messageName":"pvoOrderReceived","windowId":3,"pvoGuaranteeId":"G-1","pvoType":"buy"})",
           R"({"messageName":"pvoOrderReceived","windowId":3,"tabId":"8","pvoGuaranteeId":"G-1","pvoType":"buy"})",
       }) {
    // Empty, missing and wrongly typed members all give the same failure. The requests name tab 8,
    // which nothing else here uses, so Find(8) below would reveal a tab made too early.
    EXPECT_EQ(Dispatch(text), E_FAIL) << text;
  }
  EXPECT_FALSE(Find(8));
  // The one event is still that of the accepted request.
  EXPECT_EQ(ScriptEvents().size(), 1u);
  EXPECT_EQ(m_sender->SentCount(), 0u);
}

TEST_F(SmallRequests, UninstallLegacyExtensionMakesAnUnseenTabFirst) {
  Json::Value message = Parse(R"({"messageName":"uninstallLegacyLockwellExtension","windowId":3,"tabId":12})");
  // The migration's own result comes back; here its companion services are absent.
  const HRESULT migrated = m_script->HandleUninstallLegacyLockwellExtension(3, message);
  (void)migrated;
  // Checked whatever the migration returned, since the tab has to exist before the migration is
  // tried.
  EXPECT_TRUE(Find(12)) << "the tab the module had not seen is made";

  // The message is the one just accepted, so the browser kind is the sole reason for this refusal.
  EXPECT_EQ(m_script->HandleUninstallLegacyLockwellExtension(2, message), E_FAIL);
  for (const char* text : {R"({"messageName":"uninstallLegacyLockwellExtension","windowId":3})",
                           R"({"messageName":"uninstallLegacyLockwellExtension","tabId":13})"}) {
    Json::Value refused = Parse(text);
    EXPECT_EQ(m_script->HandleUninstallLegacyLockwellExtension(3, refused), E_INVALIDARG) << text;
  }
  // A tabId of 0 is present and valid, so it succeeds, while a missing tabId is refused as an
  // invalid argument.
  Json::Value zero = Parse(R"({"messageName":"uninstallLegacyLockwellExtension","windowId":3,"tabId":0})");
  EXPECT_EQ(m_script->HandleUninstallLegacyLockwellExtension(3, zero), S_OK) << "no tab: nothing to do";
  // Tab 13 was named in a request without a windowId, so its absence shows that the members are
  // checked before a tab is made.
  EXPECT_FALSE(Find(13));
  EXPECT_EQ(m_sender->SentCount(), 0u);
}

TEST_F(SmallRequests, OpenMainUISettingsReachesTheUserInterface) {
  // The interface has to be running before the request, so that the command has a receiver.
  ASSERT_TRUE(Start({"--ui"}));
  EXPECT_EQ(Dispatch(R"({"messageName":"openMainUISettings","windowId":3,"tabId":7})"), S_OK);
  // The command runs on the dispatcher's pool; wait (generously) for the interface's journal.
  const std::string expected = "journal\tui\tcommand {8846A65B-F6D4-44CB-A8D0-AE9631034E47}";
  std::string dump;
  // Ends as soon as the line appears, otherwise after 600 rounds of 50 ms, about 30 seconds plus
  // the time the dumps take.
  for (int i = 0; i < 600 && dump.find(expected) == std::string::npos; ++i) {
    Sleep(50);
    // The whole dump is fetched again each round, and the last one is printed if the check below
    // fails.
    dump = Dump();
  }
  EXPECT_NE(dump.find(expected), std::string::npos) << dump;
  EXPECT_EQ(m_sender->SentCount(), 0u) << "the extension is not answered";
  EXPECT_FALSE(Find(7));

  Json::Value refused = Parse(R"({"messageName":"openMainUISettings","windowId":3})");
  // A missing tabId is refused, although the accepted request above made no tab for the id it
  // named.
  EXPECT_EQ(m_script->HandleOpenMainUISettings(3, refused), E_INVALIDARG);
}

}  // namespace
