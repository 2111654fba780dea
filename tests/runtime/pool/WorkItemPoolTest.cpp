#include "TLK_WorkItemPool.h"

#include "qvLockGuard.h"
#include "ReplacedAllocation.h"
#include <qvplatform/trace.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

// Allocation failure on demand: the next allocation of this size on the arming thread fails.
namespace {
thread_local size_t t_failSize = 0;
}

bool FailThisAllocation(size_t size) noexcept {
  if (t_failSize == 0 || size != t_failSize) return false;
  t_failSize = 0;
  return true;
}

namespace tlk {
class CWorkItemPoolProbe {
 public:
  static size_t Workers(CWorkItemPool& pool) {
    qv::CLockGuard guard(pool.m_lock);
    return pool.m_workers.size();
  }
  static LONG Queued(CWorkItemPool& pool) { return InterlockedCompareExchange(&pool.m_queuedItems, 0, 0); }
};
}  // namespace tlk

namespace {

using tlk::CWorkItemPool;
using tlk::CWorkItemPoolProbe;

constexpr DWORD kLong = 10000;

template <class Pred>
bool WaitUntil(Pred pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    Sleep(1);
  }
  return pred();
}

// Counts how many items ran and how many were deleted.
struct CCounters {
  std::atomic<int> ran{0};
  std::atomic<int> deleted{0};
};

class CItem : public tlk::IWorkItem {
 public:
  CItem(CCounters& counters, std::function<void(HANDLE)> body = nullptr, DWORD type = 0)
      : m_counters(counters), m_body(std::move(body)), m_type(type) {}
  ~CItem() override { ++m_counters.deleted; }
  void Execute(HANDLE stopEvent) override {
    if (m_body) m_body(stopEvent);
    ++m_counters.ran;
  }
  DWORD GetType() override { return m_type; }

 private:
  CCounters& m_counters;
  std::function<void(HANDLE)> m_body;
  DWORD m_type;
};

TEST(WorkItemPool, FailuresLeaveTheItemWithTheCaller) {
  CCounters counters;
  CItem item(counters);
  CWorkItemPool pool;
  EXPECT_EQ(pool.Queue(&item), E_HANDLE);  // before Start
  ASSERT_EQ(pool.Start(), S_OK);
  EXPECT_EQ(pool.Queue(nullptr), E_INVALIDARG);
  EXPECT_EQ(pool.Stop(), S_OK);
  EXPECT_EQ(pool.Stop(), S_OK);           // a second Stop changes nothing
  EXPECT_EQ(pool.Queue(&item), E_ABORT);  // after Stop
  EXPECT_EQ(pool.Shutdown(), S_OK);
  EXPECT_EQ(pool.Queue(&item), E_HANDLE);  // after Shutdown
  EXPECT_EQ(counters.ran.load(), 0);
  EXPECT_EQ(counters.deleted.load(), 0);
  EXPECT_EQ(CWorkItemPoolProbe::Queued(pool), 0);
}

// The worker list's node cannot be had: no worker may be left started but unlisted, which the
// pool could neither stop nor count.
TEST(WorkItemPool, NoRoomToListANewWorkerLeavesTheItemWithTheCaller) {
  CCounters counters;
  CItem item(counters);
  auto* pool = new CWorkItemPool();
  ASSERT_EQ(pool->Start(), S_OK);
  pool->SetIdleTimeout(1);
  HANDLE returned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<HRESULT> result{S_OK};
  std::thread queuer([&] {
    t_failSize = sizeof(std::_Rb_tree_node<std::map<DWORD, tlk::CWorkItemPoolThread*>::value_type>);
    result = pool->Queue(&item);
    t_failSize = 0;
    SetEvent(returned);
  });
  if (WaitForSingleObject(returned, kLong) != WAIT_OBJECT_0) {
    queuer.detach();  // hung: the pool cannot be shut down
    FAIL() << "Queue did not return";
  }
  queuer.join();
  EXPECT_EQ(result.load(), E_OUTOFMEMORY);
  EXPECT_EQ(CWorkItemPoolProbe::Workers(*pool), 0u);
  EXPECT_EQ(CWorkItemPoolProbe::Queued(*pool), 0);
  EXPECT_EQ(pool->Shutdown(), S_OK);
  delete pool;
  CloseHandle(returned);
  EXPECT_EQ(counters.ran.load(), 0);
  EXPECT_EQ(counters.deleted.load(), 0);
}

TEST(WorkItemPool, RunsAndDeletesItemsWithThePoolStopEvent) {
  CCounters counters;
  CWorkItemPool pool;
  ASSERT_EQ(pool.Start(), S_OK);
  std::atomic<bool> sawStopEvent{false};
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(pool.Queue(new CItem(counters,
                                   [&](HANDLE stop) {
                                     if (stop != nullptr && WaitForSingleObject(stop, 0) == WAIT_TIMEOUT)
                                       sawStopEvent = true;
                                   })),
              S_OK);
  }
  EXPECT_TRUE(WaitUntil([&] { return counters.deleted.load() == 50; }));
  EXPECT_EQ(counters.ran.load(), 50);
  EXPECT_TRUE(sawStopEvent.load());
  EXPECT_LE(CWorkItemPoolProbe::Workers(pool), 10u);
  EXPECT_EQ(pool.Shutdown(), S_OK);
  EXPECT_EQ(CWorkItemPoolProbe::Workers(pool), 0u);
}

TEST(WorkItemPool, TenWorkersAtMostAndUnlimitedItemsPastIt) {
  CCounters counters;
  CWorkItemPool pool;
  ASSERT_EQ(pool.Start(), S_OK);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> running{0};
  auto blocking = [&](HANDLE) {
    ++running;
    WaitForSingleObject(release, INFINITE);
  };
  qvp::CTraceCapture capture(TRACE_LEVEL_WARNING);
  for (int i = 0; i < 11; ++i) ASSERT_EQ(pool.Queue(new CItem(counters, blocking)), S_OK);
  EXPECT_TRUE(WaitUntil([&] { return running.load() == 10; }));
  EXPECT_EQ(CWorkItemPoolProbe::Workers(pool), 10u);
  EXPECT_GE(capture.Count(TRACE_LEVEL_WARNING), 1u);  // the eleventh found no worker
  EXPECT_EQ(CWorkItemPoolProbe::Queued(pool), 1);

  // An item of the unlimited type starts an eleventh worker and runs beside the ten.
  HANDLE ranUnlimited = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(pool.Queue(new CItem(
                counters, [&](HANDLE) { SetEvent(ranUnlimited); }, tlk::WORK_ITEM_TYPE_UNLIMITED)),
            S_OK);
  EXPECT_EQ(CWorkItemPoolProbe::Workers(pool), 11u);
  // The port is first in, first out: the new worker takes the waiting eleventh item first.
  EXPECT_TRUE(WaitUntil([&] { return running.load() == 11; }));
  SetEvent(release);
  EXPECT_EQ(WaitForSingleObject(ranUnlimited, kLong), WAIT_OBJECT_0);
  EXPECT_TRUE(WaitUntil([&] { return counters.deleted.load() == 12; }));
  EXPECT_EQ(pool.Shutdown(), S_OK);
  CloseHandle(release);
  CloseHandle(ranUnlimited);
}

TEST(WorkItemPool, ThrowingItemsDoNotCostWorkersOrLeak) {
  CCounters counters;
  CWorkItemPool pool;
  ASSERT_EQ(pool.Start(), S_OK);
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(pool.Queue(new CItem(counters,
                                   [i](HANDLE) {
                                     if (i % 2 == 0) throw std::runtime_error("item failed");
                                     throw std::bad_alloc();
                                   })),
              S_OK);
  }
  EXPECT_TRUE(WaitUntil([&] { return counters.deleted.load() == 10; }));
  EXPECT_EQ(counters.ran.load(), 0);
  EXPECT_GE(capture.Count(TRACE_LEVEL_ERROR), 10u);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(pool.Queue(new CItem(counters, [&](HANDLE) { SetEvent(done); })), S_OK);
  EXPECT_EQ(WaitForSingleObject(done, kLong), WAIT_OBJECT_0);
  EXPECT_TRUE(WaitUntil([&] { return counters.deleted.load() == 11; }));
  EXPECT_LE(CWorkItemPoolProbe::Workers(pool), 10u);
  EXPECT_EQ(pool.Shutdown(), S_OK);
  CloseHandle(done);
}

TEST(WorkItemPool, ShutdownFromAWorkerIsRefused) {
  CCounters counters;
  CWorkItemPool pool;
  ASSERT_EQ(pool.Start(), S_OK);
  std::atomic<HRESULT> fromWorker{S_OK};
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(pool.Queue(new CItem(counters,
                                 [&](HANDLE) {
                                   fromWorker = pool.Shutdown();
                                   SetEvent(done);
                                 })),
            S_OK);
  ASSERT_EQ(WaitForSingleObject(done, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(fromWorker.load(), static_cast<HRESULT>(0x8007046B));
  EXPECT_EQ(CWorkItemPoolProbe::Workers(pool), 1u);  // left in place
  CItem refused(counters);
  EXPECT_EQ(pool.Queue(&refused), E_ABORT);  // but the pool is stopped
  EXPECT_EQ(pool.Shutdown(), S_OK);
  EXPECT_EQ(CWorkItemPoolProbe::Workers(pool), 0u);
  CloseHandle(done);
}

TEST(WorkItemPool, IdleWorkersRetireAndRaceWithQueue) {
  CCounters counters;
  CWorkItemPool pool;
  ASSERT_EQ(pool.Start(), S_OK);
  pool.SetIdleTimeout(30);
  ASSERT_EQ(pool.Queue(new CItem(counters)), S_OK);
  EXPECT_TRUE(WaitUntil([&] { return CWorkItemPoolProbe::Workers(pool) == 0; }));  // retired and deleted itself
  EXPECT_EQ(counters.deleted.load(), 1);

  // Items queued around the moment workers time out are never lost.
  pool.SetIdleTimeout(2);
  int queued = 1;
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(pool.Queue(new CItem(counters)), S_OK);
    ++queued;
    if (round % 3 == 0) Sleep(round % 5);
  }
  EXPECT_TRUE(WaitUntil([&] { return counters.deleted.load() == queued; }));
  EXPECT_EQ(counters.ran.load(), queued);
  EXPECT_EQ(pool.Shutdown(), S_OK);
}

// Items run from the pool's own list and a sleeping worker is woken only when nobody looks at the
// list: with several queuing threads, items that queue more (nested) and workers that retire all
// the while, every item still runs exactly once.
TEST(WorkItemPool, ItemsFromManyThreadsAllRunWhileWorkersComeAndGo) {
  CCounters counters;
  CWorkItemPool pool;
  ASSERT_EQ(pool.Start(), S_OK);
  pool.SetIdleTimeout(1);
  constexpr int kThreads = 4, kEach = 500;
  std::atomic<int> nested{0};
  std::vector<std::thread> queuers;
  for (int t = 0; t < kThreads; ++t) {
    queuers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto body = [&, i](HANDLE) {
          if (i % 10 == 0 && pool.Queue(new CItem(counters)) == S_OK) ++nested;
        };
        ASSERT_EQ(pool.Queue(new CItem(counters, body)), S_OK);
        if ((i + t) % 97 == 0) Sleep(2);  // long enough for idle workers to retire
      }
    });
  }
  for (auto& q : queuers) q.join();
  EXPECT_TRUE(WaitUntil([&] { return counters.deleted.load() == kThreads * kEach + nested.load(); }));
  EXPECT_EQ(counters.ran.load(), counters.deleted.load());
  EXPECT_EQ(CWorkItemPoolProbe::Queued(pool), 0);
  EXPECT_EQ(pool.Shutdown(), S_OK);
}

TEST(WorkItemPool, ShutdownFreesItemsThatNoWorkerTook) {
  CCounters counters;
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    CWorkItemPool pool;
    ASSERT_EQ(pool.Start(), S_OK);
    std::atomic<int> running{0};
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(pool.Queue(new CItem(counters,
                                     [&](HANDLE) {
                                       ++running;
                                       WaitForSingleObject(release, INFINITE);
                                     })),
                S_OK);
    }
    ASSERT_TRUE(WaitUntil([&] { return running.load() == 10; }));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(pool.Queue(new CItem(counters)), S_OK);
    SetEvent(release);
    // the destructor shuts down; queued items either ran or are freed
  }
  EXPECT_EQ(counters.deleted.load(), 15);
  CloseHandle(release);
}

}  // namespace

// The waiting list is a ring: order must survive its wrapping, its growth while wrapped, and a
// withdrawal from the middle of a wrapped run.
TEST(WorkItemPoolList, KeepsOrderAcrossWrapGrowthAndWithdrawal) {
  tlk::CWorkItemPoolList<int> list;
  std::vector<int> expected;
  int next = 0;
  auto check = [&] {
    ASSERT_EQ(list.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(list[i], expected[i]) << "at " << i;
  };
  // Pushes ahead of pops move the head round the ring several times before it has to grow.
  for (int round = 0; round < 500; ++round) {
    for (int i = 0; i < 3; ++i) {
      list.push_back(next);
      expected.push_back(next++);
    }
    for (int i = 0; i < (round % 5 == 0 ? 1 : 3) && !expected.empty(); ++i) {
      ASSERT_EQ(list.front(), expected.front());
      list.pop_front();
      expected.erase(expected.begin());
    }
    if (round % 7 == 0 && expected.size() > 2) {
      const size_t at = expected.size() / 2;
      list.erase(at);
      expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at));
    }
    check();
  }
  list.erase(expected.size() - 1);
  expected.pop_back();
  check();
  list.clear();
  EXPECT_TRUE(list.empty());
  list.push_back(7);
  EXPECT_EQ(list.front(), 7);
}
