/*
 * Puts one open store under load from four threads that begin at a common start line, then reopens
 * the file read-only to check what they left. The threads only count failures in a shared atomic;
 * the main thread judges the total after the joins.
 */
#include "StoreTestSupport.h"
#include "../../support/StartLine.h"

#include <thread>
#include "qvWString.h"

namespace {

using ConcurrentStore = CStoreFixture;

// Updates of every size, copies and attachments from several threads at once are serialised by
// the store: every copy is one whole update, and the file stays valid.
TEST_F(ConcurrentStore, OperationsFromManyThreadsAreSerialised) {
  qv::CErrorInstanceStore store;
  ASSERT_EQ(store.Open(Params(PathOf("c.dat"))), S_OK);
  ASSERT_EQ(store.AddInstance(Report(3).Get()), S_OK);
  const qv::WString dump = Write("dump.dmp", std::string(3000, 'd'));
  constexpr int kThreads = 4, kRounds = 40;
  testsupport::CStartLine start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.ArriveAndWait();
      for (int round = 0; round < kRounds; ++round) {
        // Sizes lie between 1 and 60 and jump about, so updates both grow and shrink: thread 1
        // writes 1 + (7 + 65) % 60 = 13 entries in round 5 and 26 in round 6.
        const int count = 1 + (t * 7 + round * 13) % 60;
        if (store.UpdateInstance(Update(count).Get()) != S_OK) ++failures;
        qv::CObjectPtr<qv::IIndexValueCollection> copy;
        if (store.GetUpdateCopy(copy.Receive()) != S_OK) ++failures;
        const std::vector<DWORD> values = Values(copy.Get());
        // Another thread may have replaced the update by now, so the count is not checked. Entry i
        // is 7 * i at every size.
        for (size_t i = 0; i < values.size(); ++i)
          if (values[i] != 7 * i) ++failures;
        if (round % 10 == 0 && store.AddDumpAttachment(dump.c_str(), dump.c_str()) != S_OK) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  store.Close();
  ASSERT_EQ(store.Open(Params(PathOf("c.dat"), OPEN_EXISTING, 4, GENERIC_READ)), S_OK);
  // Rounds 0, 10, 20 and 30 attach, which makes 4 * 40 / 10 = 16.
  EXPECT_EQ(store.GetAttachments().size(), static_cast<size_t>(kThreads * kRounds / 10));
  qv::CObjectPtr<qv::IIndexValueCollection> copy;
  EXPECT_EQ(store.GetUpdateCopy(copy.Receive()), S_OK);
}

}  // namespace
