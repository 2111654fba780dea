// Name resolutions and the settings window never hold the message pool, and never hold its stop.
#include <gtest/gtest.h>
#include <qvplatform/trace.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CompanionTestSupport.h"
#include "RequestsTestSupport.h"
#include "TLK_WorkItemThunk.h"
#include "UiSharedStub.h"

namespace {

using bridge_test::CResolverScript;

class SlowRequestRaces : public producttest::CCompanionFixtureOn<bridge_test::CRequestsFixture> {
 protected:
  ~SlowRequestRaces() override { CloseHandle(m_done); }
  void TearDown() override {
    CResolverScript::Get().Release();
    m_messages.Shutdown();  // before the dispatcher goes
    CCompanionFixtureOn::TearDown();
  }
  // Dispatches on a pool as the plug-in does; `done` is set once every dispatch returned.
  void QueueDispatch(const std::string& text) {
    auto* item = new tlk::CWorkItemThunk([this, text](HANDLE) {
      if (Dispatch(text) != S_OK) ++m_failed;
      if (++m_returned == m_expected) SetEvent(m_done);
    });
    if (FAILED(m_messages.Queue(item))) {
      delete item;
      ADD_FAILURE() << "not queued: " << text;
    }
  }
  static size_t Answered(const std::vector<bridge_test::CScriptedSender::Sent>& sent, const char* address) {
    size_t count = 0;
    for (const auto& one : sent) {
      if (one.json.isMember("resolvedIp") && one.json["resolvedIp"].asString() == address) ++count;
    }
    return count;
  }
  static bool WaitForTrace(const qvp::CTraceCapture& capture, const std::string& text) {
    for (int i = 0; i < 3000 && !capture.Contains(text); ++i) Sleep(20);
    return capture.Contains(text);
  }

  tlk::CWorkItemPool m_messages;
  HANDLE m_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> m_returned{0};
  std::atomic<int> m_failed{0};
  int m_expected = 0;
};

TEST_F(SlowRequestRaces, TenStalledResolutionsLeaveTheMessagePoolAnsweringOtherMessages) {
  ASSERT_EQ(Dispatch(R"({"messageName":"chromeSetId","windowId":3,"tabId":7,"incognito":false,"windowType":"n"})"), S_OK);
  CResolverScript& script = CResolverScript::Get();
  script.Stall();
  ASSERT_EQ(m_messages.Start(), S_OK);
  m_expected = 10;
  for (int i = 0; i < 10; ++i) {
    QueueDispatch(R"({"messageName":"resolveIp","windowId":3,"tabId":7,"hostName":"127.0.0.1","callerId":")" +
                  std::to_string(i) + R"("})");
  }
  // Every dispatch returns although no resolution ends; eight resolve, the others are answered
  // at once without an address.
  ASSERT_EQ(WaitForSingleObject(m_done, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(m_failed, 0);
  ASSERT_TRUE(script.WaitForEntered(8));
  auto sent = WaitForSent(2);
  EXPECT_EQ(Answered(sent, ""), 2u);

  // The message pool still answers.
  QueueDispatch(R"({"messageName":"ShowKeepChangeDlg","windowId":3,"tabId":7,"dlgType":1})");
  sent = WaitForSent(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent.back().json["messageName"].asString(), "ShowKeepChangeDlg");
  EXPECT_EQ(script.Entered(), 8u);

  script.Release();
  sent = WaitForSent(11);
  EXPECT_EQ(Answered(sent, "127.0.0.1"), 8u);
  EXPECT_EQ(Answered(sent, ""), 2u);
  EXPECT_LE(script.MostRunning(), 8u);
  // Slots are given back: a later request resolves again.
  QueueDispatch(R"({"messageName":"resolveIp","windowId":3,"tabId":7,"hostName":"127.0.0.1"})");
  sent = WaitForSent(12);
  EXPECT_EQ(Answered(sent, "127.0.0.1"), 9u);
  EXPECT_EQ(m_messages.Shutdown(), S_OK);
}

TEST_F(SlowRequestRaces, StopDuringAWaitingUiCommandReturnsWithoutSittingOutTheStubsRetries) {
  // The stub's own waits: no user interface, so it would try its channel sixty times, 5 s apart.
  uiSharedStub::SetWaitsForTest(0, 0, 0);
  qvp::CTraceCapture capture(TRACE_LEVEL_INFORMATION);
  EXPECT_EQ(Dispatch(R"({"messageName":"openMainUISettings","windowId":3,"tabId":7})"), S_OK);
  ASSERT_TRUE(WaitForTrace(capture, "channel is not there yet"));
  // One at a time: a second request while the first waits is dropped.
  Json::Value second = Parse(R"({"messageName":"openMainUISettings","windowId":3,"tabId":7})");
  EXPECT_EQ(m_script->HandleOpenMainUISettings(3, second), S_FALSE);
  EXPECT_TRUE(capture.Contains("this one is dropped"));

  const ULONGLONG started = GetTickCount64();
  m_script->GetScriptProxy()->SetSender(nullptr);
  m_script.Release();  // the dispatcher's end shuts its pool down, which stops the stub's wait
  const ULONGLONG took = GetTickCount64() - started;
  EXPECT_LT(took, 60000u) << "the stub's retries take five minutes";
  size_t tries = 0;
  for (const qvp::TraceRecord& record : capture.Records())
    if (record.text.find("channel is not there yet") != std::string::npos) ++tries;
  EXPECT_LT(tries, 60u);
  EXPECT_TRUE(capture.Contains("the command gave 0x00000001")) << "the stub ended on the stop event";
}

TEST_F(SlowRequestRaces, StopDuringAResolutionAsksTheSystemNothingAndAnswersNothing) {
  uiSharedStub::SetWaitsForTest(0, 0, 0);
  qvp::CTraceCapture capture(TRACE_LEVEL_INFORMATION);
  CResolverScript& script = CResolverScript::Get();
  script.Stall();
  // The scripted resolver knows no "localhost": left to run, the item would ask the system next.
  EXPECT_EQ(Dispatch(R"({"messageName":"resolveIp","windowId":3,"tabId":7,"hostName":"localhost"})"), S_OK);
  ASSERT_TRUE(script.WaitForEntered(1));
  // A waiting settings window shows when the pool's stop event is set: its stub ends on it.
  EXPECT_EQ(Dispatch(R"({"messageName":"openMainUISettings","windowId":3,"tabId":7})"), S_OK);
  ASSERT_TRUE(WaitForTrace(capture, "channel is not there yet"));

  m_script->GetScriptProxy()->SetSender(nullptr);
  std::thread stopping([this] { m_script.Release(); });
  const bool stopSeen = WaitForTrace(capture, "the command gave 0x00000001");
  script.Release();  // the resolver returns into a stopping dispatcher
  stopping.join();
  ASSERT_TRUE(stopSeen);
  EXPECT_TRUE(capture.Contains("the dispatcher stops; not answered"));
  EXPECT_FALSE(capture.Contains("asking the system"));
  for (const auto& sent : m_sender->SentMessages()) EXPECT_FALSE(sent.json.isMember("resolvedIp")) << sent.json;
}

}  // namespace
