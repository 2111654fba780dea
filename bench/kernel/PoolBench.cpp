// The work-item pool against a plain std::thread + std::condition_variable queue with the same
// number of workers: empty items per second, and the time from Queue to the start of an item
// (median and 99th percentile) when the workers are idle, and the processor time the pool's
// threads spend per item when items come in turns a little apart, as requests and their answers do.
#include "TLK_WorkItemPool.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <time.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWorkers = 10;
constexpr int kBatch = 2000;

// What an item reports to the benchmark.
struct CProbe {
  std::atomic<int> remaining{0};
  HANDLE batchDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<Clock::rep> startedAt{0};
  HANDLE started = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ~CProbe() {
    CloseHandle(batchDone);
    CloseHandle(started);
  }
};

class CEmptyItem : public tlk::IWorkItem {
 public:
  explicit CEmptyItem(CProbe& probe, bool timed) : m_probe(probe), m_timed(timed) {}
  void Execute(HANDLE) override {
    if (m_timed) {
      m_probe.startedAt.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      SetEvent(m_probe.started);
    } else if (m_probe.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      SetEvent(m_probe.batchDone);
    }
  }
  DWORD GetType() override { return 0; }

 private:
  CProbe& m_probe;
  bool m_timed;
};

// The baseline: the same items on a locked deque served by a fixed set of std::threads.
class CStdQueuePool {
 public:
  CStdQueuePool() {
    for (int i = 0; i < kWorkers; ++i) m_threads.emplace_back([this] { Loop(); });
  }
  ~CStdQueuePool() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_stop = true;
    }
    m_changed.notify_all();
    for (auto& t : m_threads) t.join();
  }
  void Queue(tlk::IWorkItem* item) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_items.push_back(item);
    }
    m_changed.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
      m_changed.wait(guard, [this] { return m_stop || !m_items.empty(); });
      if (m_items.empty()) return;
      tlk::IWorkItem* item = m_items.front();
      m_items.pop_front();
      guard.unlock();
      item->Execute(nullptr);
      delete item;
      guard.lock();
    }
  }
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<tlk::IWorkItem*> m_items;
  bool m_stop = false;
  std::vector<std::thread> m_threads;
};

struct COursPool {
  tlk::CWorkItemPool pool;
  COursPool() { pool.Start(); }
  void Queue(tlk::IWorkItem* item) { pool.Queue(item); }
};

template <class Pool>
void ItemsPerSecond(benchmark::State& state) {
  Pool pool;
  CProbe probe;
  for (auto _ : state) {
    probe.remaining.store(kBatch);
    for (int i = 0; i < kBatch; ++i) pool.Queue(new CEmptyItem(probe, false));
    WaitForSingleObject(probe.batchDone, INFINITE);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Lets the workers come into being and go idle.
template <class Pool>
void WarmUp(Pool& pool, CProbe& probe) {
  probe.remaining.store(kWorkers * 4);
  for (int i = 0; i < kWorkers * 4; ++i) pool.Queue(new CEmptyItem(probe, false));
  WaitForSingleObject(probe.batchDone, INFINITE);
}

// percentile 50 or 99 of the Queue-to-start time, one item at a time with idle workers.
template <class Pool>
void QueueToStart(benchmark::State& state) {
  Pool pool;
  CProbe probe;
  WarmUp(pool, probe);
  std::vector<double> samples;
  samples.reserve(100000);
  for (auto _ : state) {
    Clock::time_point queued = Clock::now();
    pool.Queue(new CEmptyItem(probe, true));
    WaitForSingleObject(probe.started, INFINITE);
    Clock::time_point began(Clock::duration(probe.startedAt.load(std::memory_order_relaxed)));
    samples.push_back(
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(began - queued).count()));
  }
  std::sort(samples.begin(), samples.end());
  size_t index = std::min(samples.size() - 1, samples.size() * static_cast<size_t>(state.range(0)) / 100);
  state.counters[state.range(0) == 50 ? "median_ns" : "p99_ns"] = samples.empty() ? 0.0 : samples[index];
}

int64_t CpuNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// One item at a time, the next queued kTurnGapUs after the previous one started: the processor
// time of every thread but this one, per item. A worker that spins through the gap costs the
// whole gap; one that sleeps costs its wake-up.
constexpr int kTurnGapUs = 30;

template <class Pool>
void CpuInTurns(benchmark::State& state) {
  Pool pool;
  CProbe probe;
  WarmUp(pool, probe);
  const int64_t processBefore = CpuNs(CLOCK_PROCESS_CPUTIME_ID);
  const int64_t ownBefore = CpuNs(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    pool.Queue(new CEmptyItem(probe, true));
    WaitForSingleObject(probe.started, INFINITE);
    const auto next = Clock::now() + std::chrono::microseconds(kTurnGapUs);
    while (Clock::now() < next) {
    }
  }
  const int64_t others =
      (CpuNs(CLOCK_PROCESS_CPUTIME_ID) - processBefore) - (CpuNs(CLOCK_THREAD_CPUTIME_ID) - ownBefore);
  state.counters["pool_cpu_per_item_ns"] =
      static_cast<double>(others) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

}  // namespace

BENCHMARK(ItemsPerSecond<COursPool>)->Name("work_item_pool_items/ours")->UseRealTime();
BENCHMARK(ItemsPerSecond<CStdQueuePool>)->Name("work_item_pool_items/baseline")->UseRealTime();
BENCHMARK(QueueToStart<COursPool>)->Name("work_item_pool_queue_to_start_median/ours")->Arg(50)->Iterations(20000);
BENCHMARK(QueueToStart<CStdQueuePool>)
    ->Name("work_item_pool_queue_to_start_median/baseline")
    ->Arg(50)
    ->Iterations(20000);
BENCHMARK(QueueToStart<COursPool>)->Name("work_item_pool_queue_to_start_p99/ours")->Arg(99)->Iterations(20000);
BENCHMARK(QueueToStart<CStdQueuePool>)->Name("work_item_pool_queue_to_start_p99/baseline")->Arg(99)->Iterations(20000);
BENCHMARK(CpuInTurns<COursPool>)->Name("work_item_pool_cpu_in_turns/ours")->Iterations(20000)->UseRealTime();
BENCHMARK(CpuInTurns<CStdQueuePool>)->Name("work_item_pool_cpu_in_turns/baseline")->Iterations(20000)->UseRealTime();
BENCHMARK_MAIN();
