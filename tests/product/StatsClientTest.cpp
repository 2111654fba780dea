// The statistics-server client and the usage-statistics component against the companion stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "CompanionTestSupport.h"
#include "StatsServerClient.h"
#include "UsageStats.h"
#include "qvCompanionServices.h"
#include "qvKeyValueCollection.h"
#include "qvModuleState.h"
#include "qvStringObject.h"

#include <qvplatform/trace.h>
#include "qvWString.h"

namespace {

using producttest::CCompanionFixture;

// Sends counter writes and usage events to a companion process started with --stats, then compares
// what it recorded with what was sent. A write goes through a process-wide client that is made for
// it and ended with it, which the tests check through HasInstanceForTest and the count of live
// objects. The recorded text is read with Dump after Stop has ended the companion. Malformed
// requests are sent over a command channel opened directly, because WriteRequest builds its own
// request and could not produce them.
class StatsClientTest : public CCompanionFixture {};

TEST_F(StatsClientTest, WithoutAServerAWriteFailsAfterTwoConnects) {
  qv::GetModuleLifetimeMgr();  // the host lives on once made
  // The count is taken after the lifetime manager exists, since that object stays and would
  // otherwise look like a leak in the comparison at the end.
  uint32_t before = qv::GetLiveObjectCount();
  qvp::CTraceCapture capture(TRACE_LEVEL_WARNING);
  EXPECT_EQ(CStatsServerClient::WriteRequest(TEXT("S-1-22-1-1000"), TEXT("clicks"), 20261226, 1, 1),
            static_cast<HRESULT>(0x80047E00u));
  // Each connect's failure is traced: two connects, the first finding no channel.
  size_t connects = 0;
  // The capture also holds other warnings, so only the records that name the server are counted as
  // connects.
  for (const auto& record : capture.Records())
    if (record.text.find("the statistics server") != std::string::npos) ++connects;
  EXPECT_EQ(connects, 2u);
  EXPECT_TRUE(capture.Contains("does not offer its channel yet"));
  // The client ended with the write and gave its module lock back.
  EXPECT_FALSE(CStatsServerClient::HasInstanceForTest());
  EXPECT_EQ(qv::GetLiveObjectCount(), before);
}

TEST_F(StatsClientTest, WritesReachTheirCountersAndTheClientEndsEachTime) {
  ASSERT_TRUE(Start({"--stats"}));
  qv::GetModuleLifetimeMgr();  // the host lives on once made
  uint32_t before = qv::GetLiveObjectCount();
  EXPECT_EQ(CStatsServerClient::WriteRequest(TEXT("S-1-22-1-1000"), TEXT("clicks"), 20261226, 1, 3), S_OK);
  EXPECT_FALSE(CStatsServerClient::HasInstanceForTest());
  EXPECT_EQ(CStatsServerClient::WriteRequest(TEXT("S-1-22-1-1000"), TEXT("clicks"), 20261226, 1, 4), S_OK);
  // The fourth argument is part of the counter's identity: the writes of 3 and 4 with action 1 add
  // up to 7, while this one with action 0 gets a counter of its own.
  EXPECT_EQ(CStatsServerClient::WriteRequest(TEXT("S-1-22-1-1000"), TEXT("clicks"), 20261226, 0, 1), S_OK);
  EXPECT_EQ(qv::GetLiveObjectCount(), before);
  // An action the server does not know is refused and not counted.
  EXPECT_EQ(CStatsServerClient::WriteRequest(TEXT("S-1-22-1-1000"), TEXT("clicks"), 20261226, 2, 50), E_INVALIDARG);
  EXPECT_EQ(Stop(), 0);
  std::string dump = Dump();
  EXPECT_NE(dump.find("counter\tS-1-22-1-1000\tclicks\t20261226\t1\t7\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("counter\tS-1-22-1-1000\tclicks\t20261226\t0\t1\n"), std::string::npos) << dump;
  // The refused write carried an amount of 50, used nowhere else in the test, so a line ending in
  // it would show that it was counted.
  EXPECT_EQ(dump.find("\t50\n"), std::string::npos) << dump;
}

// Each write makes the process-wide client, connects, sends and ends it again; in a row and from
// several threads at once (clients made while others end) every write is answered. A write that
// never returns fails the test within the bound instead of hanging the run.
TEST_F(StatsClientTest, WritesInARowAndFromManyThreadsAreAllAnswered) {
  ASSERT_TRUE(Start({"--stats"}));
  qv::GetModuleLifetimeMgr();
  uint32_t before = qv::GetLiveObjectCount();
  constexpr int THREADS = 8;
  constexpr int WRITES = 25;
  std::atomic<int> answered{0};
  // Nine threads in all: one makes 200 writes in a row while eight make 25 each, so 400 answers
  // are expected, which is 2 * THREADS * WRITES.
  std::atomic<int> left{THREADS + 1};
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto write = [&](int count) {
    for (int i = 0; i < count; ++i)
      if (CStatsServerClient::WriteRequest(TEXT("S"), TEXT("many"), 20261227, 1, 1) == S_OK) ++answered;
    // The last thread to finish sets the event. Waiting on it first gives a time limit, which
    // std::thread::join does not have.
    if (--left == 0) SetEvent(done);
  };
  std::vector<std::thread> writers;
  writers.emplace_back(write, THREADS * WRITES);
  for (int t = 0; t < THREADS; ++t) writers.emplace_back(write, WRITES);
  if (WaitForSingleObject(done, 240000) != WAIT_OBJECT_0) {
    fprintf(stderr, "statistics writes hung: %d of %d answered\n", answered.load(), 2 * THREADS * WRITES);
    // _exit does not flush the stdio buffers, so this is the last chance for the message and other
    // pending output. Returning instead would destroy joinable threads, which ends the program
    // through std::terminate.
    fflush(nullptr);
    _exit(3);  // the hung threads cannot be joined
  }
  for (auto& writer : writers) writer.join();
  CloseHandle(done);
  EXPECT_EQ(answered.load(), 2 * THREADS * WRITES);
  EXPECT_FALSE(CStatsServerClient::HasInstanceForTest());
  EXPECT_EQ(qv::GetLiveObjectCount(), before);
  EXPECT_EQ(Stop(), 0);
  // The server's own total must equal the number of answers, so no write was lost or counted
  // twice.
  EXPECT_NE(Dump().find("counter\tS\tmany\t20261227\t1\t" + std::to_string(2 * THREADS * WRITES) + "\n"),
            std::string::npos);
}

TEST_F(StatsClientTest, TheServerRefusesMalformedRequestsAndUnknownCommands) {
  ASSERT_TRUE(Start({"--stats"}));
  qv::CObjectPtr<CStatsServerClient> instance;
  qv::CObjectPtr<qv::IIpcClient> client;
  ASSERT_EQ(CStatsServerClient::OpenCommandChannel(client.Receive()), S_OK);
  // Builds a complete request, lets fill change one thing in it and returns the server's answer.
  // Keys 1 and 2 are string objects, and keys 3, 4 and 5 are the date, the action and the amount,
  // as in WriteRequest.
  auto send = [&](auto fill, const GUID& command = qv::CMDID_STATSSERVER_WRITEREQUEST) {
    qv::CObjectPtr<qv::IKeyValueCollection> request;
    request.Attach(qv::CKeyValueCollectionImpl::Create());
    qv::CObjectPtr<qv::IString> source, key;
    source.Attach(qv::CStringImpl::CreateW(TEXT("S")));
    key.Attach(qv::CStringImpl::CreateW(TEXT("k")));
    request->SetObject(1, source);
    request->SetObject(2, key);
    request->SetDWORD(3, 20260101);
    request->SetDWORD(4, 1);
    request->SetDWORD(5, 1);
    fill(request.Get());
    return client->Send(command, request, nullptr);
  };
  // The unchanged request has to be accepted first; otherwise the refusals below would not show
  // that the changed field is the cause.
  EXPECT_EQ(send([](qv::IKeyValueCollection*) {}), S_OK);
  EXPECT_EQ(send([](qv::IKeyValueCollection* r) { r->SetStringW(2, TEXT("k")); }), E_INVALIDARG);  // not an object
  EXPECT_EQ(send([](qv::IKeyValueCollection* r) { r->Remove(5); }), E_INVALIDARG);
  // A key outside 1 to 5 is refused too, so an extra field is not simply ignored.
  EXPECT_EQ(send([](qv::IKeyValueCollection* r) { r->SetDWORD(9, 1); }), E_INVALIDARG);
  EXPECT_EQ(send([](qv::IKeyValueCollection* r) {
              qv::CObjectPtr<qv::IString> text;
              text.Attach(qv::CStringImpl::CreateW(qv::WString(1025, TEXT('x')).c_str()));
              r->SetObject(2, text);
            }),
            E_INVALIDARG);
  const GUID unknown = {0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  // The request itself is complete here, so the answer depends on the command alone.
  EXPECT_EQ(send([](qv::IKeyValueCollection*) {}, unknown), E_NOTIMPL);
}

TEST_F(StatsClientTest, UsageEventsGoToTheServerThroughTheProductComponent) {
  CUsageStatsSubmitter submitter;
  EXPECT_TRUE(FAILED(submitter.SubmitNumber(11031, 0, TEXT("B"), 1, 1, 1)));  // no server yet
  ASSERT_TRUE(Start({"--stats"}));
  // The value is journaled in upper-case hexadecimal: 255 appears as B=FF in the dump. The same
  // submitter works again after its failure without a server.
  EXPECT_EQ(submitter.SubmitNumber(11031, 0, TEXT("B"), 255, 1, 1), S_OK);
  EXPECT_EQ(submitter.SubmitTwoPairs(11031, 1, TEXT("ab"), 1, TEXT("abc"), 2, 1, 1), E_INVALIDARG);
  // The order of the names matters: ab before abc is refused when the first name is the start of
  // the second, and the same two names are accepted the other way round.
  EXPECT_EQ(submitter.SubmitTwoPairs(11031, 1, TEXT("abc"), 1, TEXT("ab"), 2, 1, 1), S_OK);
  StatsStrings names, values;
  EXPECT_FALSE(CUsageStatsSubmitter::AppendPair(names, values, TEXT(""), TEXT("x")));
  EXPECT_TRUE(CUsageStatsSubmitter::AppendPair(names, values, TEXT("n"), TEXT("v")));
  // Now there are two values for one name, and SubmitPairs refuses lists of different lengths. The
  // null is taken off again before the strings are freed.
  values.push_back(nullptr);
  EXPECT_EQ(submitter.SubmitPairs(1, 0, names, values, 0, 0), E_INVALIDARG);
  values.pop_back();
  CUsageStatsSubmitter::FreeStrings(names);
  CUsageStatsSubmitter::FreeStrings(values);
  EXPECT_EQ(Stop(), 0);
  std::string dump = Dump();
  EXPECT_NE(dump.find("journal\tstats\tevent 11031 0 B=FF\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("journal\tstats\tevent 11031 1 abc=1 ab=2\n"), std::string::npos) << dump;
}

TEST_F(StatsClientTest, TodayIsTheLocalDateAndAnUnformattableClockFails) {
  uint32_t today = 0;
  ASSERT_EQ(StatsDataStoreHelper::GetToday(&today), S_OK);
  // The date is one number of the form yyyymmdd, so dates compare in calendar order.
  EXPECT_GT(today, 20200101u);
  StatsDataStoreHelper::SetClockForTest([]() -> __time64_t { return -5; });
  EXPECT_EQ(StatsDataStoreHelper::GetToday(&today), E_FAIL);
  StatsDataStoreHelper::SetClockForTest(nullptr);
  CStringW text;
  producttest::UseUtcClock();
  // 86400 * 365 seconds is exactly the 365 days of 1970, so the date is 1 January 1971 at
  // midnight. Without the UTC clock, a zone west of Greenwich would give the last day of 1970.
  EXPECT_EQ(StatsDataStoreHelper::FormatDate(86400 * 365, text), S_OK);
  EXPECT_EQ(text, CStringW(TEXT("19710101")));
}

}  // namespace
