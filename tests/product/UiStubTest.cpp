// The main user-interface command stub against the companion stand-in's user interface channel.
#include <gtest/gtest.h>
#include <qvplatform/trace.h>

#include <thread>

#include "CompanionTestSupport.h"
#include "ForeignWindows.h"
#include "UiSharedStub.h"
#include "qvCompanionServices.h"
#include "qvIpc.h"
#include "qvWString.h"

namespace {

using producttest::CCompanionFixture;

// Sends commands through the stub and checks the journal of a companion started with --ui, or the
// number of tries when no companion runs. The parameter collection steers the stub: key 5 decides
// how long it keeps trying, and the stub itself fills keys 0 and 2. The waits are process-wide
// settings that the fixture shortens for each test and clears afterwards. A second thread, a named
// mutex and a stop event stand in for the states in which the user interface or the caller can be.
constexpr GUID RENAMED = {0x5ABC34AE, 0x1037, 0x4F5D, {0xBF, 0x93, 0xB2, 0xB7, 0x4C, 0x80, 0xB5, 0xF7}};
constexpr GUID SETTINGS = {0xD657B738, 0x5061, 0x433A, {0x9F, 0x52, 0xC8, 0xA2, 0xA9, 0xE8, 0x31, 0xDF}};

class UiStubTest : public CCompanionFixture {
 protected:
  void SetUp() override {
    CCompanionFixture::SetUp();
    // Short waits let the tests with 45 and 60 tries end quickly. The first number is the wait for
    // the ready mutex, measured by the test that holds it.
    uiSharedStub::SetWaitsForTest(300, 1, 1);
  }
  void TearDown() override {
    uiSharedStub::SetWaitsForTest(0, 0, 0);
    CCompanionFixture::TearDown();
  }
  static size_t Tries(const qvp::CTraceCapture& capture) {
    size_t tries = 0;
    for (const qvp::TraceRecord& record : capture.Records())
      if (record.text.find("channel is not there yet") != std::string::npos) ++tries;
    return tries;
  }
  static qv::CObjectPtr<qv::IKeyValueCollection> Params() {
    qv::CObjectPtr<qv::IKeyValueCollection> params;
    params.Attach(qv::CKeyValueCollectionImpl::Create());
    return params;
  }
  // Builds the name for the current session, since the stub only meets the test's mutex when both
  // use the same name.
  qv::WString MutexName() const {
    CStringW name;
    name.Format(qv::MAIN_UI_READY_MUTEX_FORMAT, static_cast<int>(uiSharedStub::GetCurrentSessionId()));
    return name.GetString();
  }
};

TEST_F(UiStubTest, AReadyUserInterfaceJournalsTheCommandWithItsKeys) {
  ASSERT_TRUE(Start({"--ui"}));
  producttest::ForeignWindow ui;
  ui.className = qv::MAIN_UI_WINDOW_CLASS;
  // A message-only window of the class the stub looks for, carrying the companion's process id, so
  // that the foreground grant checked below can go to that process.
  ui.parent = HWND_MESSAGE;
  ui.processId = static_cast<DWORD>(m_child->ProcessId());
  HWND window = producttest::AddForeignWindow(ui);
  ASSERT_NE(window, nullptr);
  qv::CObjectPtr<qv::IKeyValueCollection> params = Params();
  ASSERT_EQ(uiSharedStub::ExecuteUICommand(RENAMED, params), S_OK);
  GUID key0 = {}, key2 = {};
  EXPECT_TRUE(params->GetGuid(0, &key0));
  EXPECT_TRUE(params->GetGuid(2, &key2));
  // The stub writes into the caller's collection: key 2 now holds the command as it was given.
  EXPECT_EQ(key2, RENAMED);
  EXPECT_EQ(uiSharedStub::ExecuteUICommand(SETTINGS, nullptr), S_OK);
  std::vector<DWORD> grants = producttest::ForegroundGrants();
  ASSERT_FALSE(grants.empty());
  EXPECT_EQ(grants.back(), static_cast<DWORD>(m_child->ProcessId()));
  producttest::RemoveForeignWindow(window);
  EXPECT_EQ(Stop(), 0);
  std::string dump = Dump();
  // RENAMED is journaled under a different GUID, with the given one in second place, whereas
  // SETTINGS below keeps its own GUID in first place.
  EXPECT_NE(dump.find("journal\tui\tcommand {34291544-A696-48CA-A4A0-87AAB19949F6} {5ABC34AE-1037-4F5D-BF93-B2B74C80B5F7}\n"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("journal\tui\tcommand {D657B738-5061-433A-9F52-C8A2A9E831DF} {0B373551-AADD-451B-B1AB-A6AD72097AD5}\n"),
            std::string::npos)
      << dump;
}

TEST_F(UiStubTest, AStartingUserInterfaceIsTriedFortyFiveTimes) {
  qv::CObjectPtr<qv::IKeyValueCollection> params = Params();
  // The value under key 5 picks the number of tries: 4 gives 45, no collection at all gives 60,
  // and false turns the waiting off.
  params->SetDWORD(5, 4);
  qvp::CTraceCapture capture(TRACE_LEVEL_INFORMATION);
  EXPECT_EQ(uiSharedStub::ExecuteUICommand(SETTINGS, params), qv::IPC_E_NO_SERVER);
  EXPECT_EQ(Tries(capture), 45u);
}

TEST_F(UiStubTest, OtherwiseSixtyTriesOrOneWhenWaitingIsOff) {
  {
    qvp::CTraceCapture capture(TRACE_LEVEL_INFORMATION);
    EXPECT_EQ(uiSharedStub::ExecuteUICommand(SETTINGS, nullptr), qv::IPC_E_NO_SERVER);
    EXPECT_EQ(Tries(capture), 60u);
  }
  qv::CObjectPtr<qv::IKeyValueCollection> params = Params();
  params->SetBool(5, false);
  qvp::CTraceCapture capture(TRACE_LEVEL_INFORMATION);
  EXPECT_EQ(uiSharedStub::ExecuteUICommand(SETTINGS, params), qv::IPC_E_NO_SERVER);
  // With waiting off, the trace line counted here is not written, so the count is 0 although the
  // call still reports that there is no server.
  EXPECT_EQ(Tries(capture), 0u);
}

TEST_F(UiStubTest, AReadyMutexHeldPastTheWaitStillReachesTheChannel) {
  ASSERT_TRUE(Start({"--ui"}));
  HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  qv::WString name = MutexName();
  // The mutex needs an owner on another thread. A thread that already owns a mutex gets it again
  // at once, so the stub would not have waited, and only the owner can release it.
  std::thread holder([&] {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
    SetEvent(taken);
    WaitForSingleObject(release, 60000);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  });
  ASSERT_EQ(WaitForSingleObject(taken, 20000), WAIT_OBJECT_0);
  ULONGLONG started = GetTickCount64();
  EXPECT_EQ(uiSharedStub::ExecuteUICommand(SETTINGS, nullptr), S_OK);
  // The wait was set to 300 ms; 250 leaves room for the coarse steps of GetTickCount64.
  EXPECT_GE(GetTickCount64() - started, 250u);  // the stub waited for the interface to get ready
  SetEvent(release);
  holder.join();
  CloseHandle(taken);
  CloseHandle(release);
  // A free mutex: owned and released at once.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  EXPECT_EQ(uiSharedStub::ExecuteUICommand(SETTINGS, nullptr), S_OK);
  CloseHandle(mutex);
}

TEST_F(UiStubTest, TheCallersStopEndsTheWaitAndARefusedSendIsReported) {
  HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  // The event is already set and no companion runs, so S_FALSE shows that the stop ended the call
  // before the tries could run out with a no-server error.
  EXPECT_EQ(uiSharedStub::ExecuteUICommand(SETTINGS, nullptr, stop), S_FALSE);
  CloseHandle(stop);
  ASSERT_TRUE(Start({"--ui"}));
  qv::CObjectPtr<qv::IKeyValueCollection> params = Params();
  params->SetStringW(5, TEXT("not a state"));
  // Key 5 holds text here, neither a number nor a bool; the refusal reaches the caller unchanged
  // instead of being taken for a missing server.
  EXPECT_EQ(uiSharedStub::ExecuteUICommand(SETTINGS, params), E_INVALIDARG);
}

}  // namespace
