// Event signal-to-wake against a std::condition_variable ping-pong, the uncontended critical
// section against std::recursive_mutex, and a thread started and waited for against std::thread.
#include "qvCriticalSection.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

void SetOneWayCounter(benchmark::State& state, std::chrono::steady_clock::duration elapsed) {
  double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  state.counters["one_way_ns"] = ns / (2.0 * static_cast<double>(state.iterations()));
}

// Two auto-reset events: each side wakes the other and waits for its answer.
void EventPingPong(benchmark::State& state) {
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> done{false};
  std::thread echo([&] {
    for (;;) {
      WaitForSingleObject(ping, INFINITE);
      if (done.load(std::memory_order_relaxed)) break;
      SetEvent(pong);
    }
  });
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  SetOneWayCounter(state, std::chrono::steady_clock::now() - start);
  done = true;
  SetEvent(ping);
  echo.join();
  CloseHandle(ping);
  CloseHandle(pong);
}

void ConditionVariablePingPong(benchmark::State& state) {
  std::mutex lock;
  std::condition_variable changed;
  int turn = 0;  // 0: main's move, 1: echo's move, 2: stop
  std::thread echo([&] {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      changed.wait(guard, [&] { return turn != 0; });
      if (turn == 2) break;
      turn = 0;
      changed.notify_all();
    }
  });
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::unique_lock<std::mutex> guard(lock);
    turn = 1;
    changed.notify_all();
    changed.wait(guard, [&] { return turn == 0; });
  }
  SetOneWayCounter(state, std::chrono::steady_clock::now() - start);
  {
    std::lock_guard<std::mutex> guard(lock);
    turn = 2;
  }
  changed.notify_all();
  echo.join();
}

// glibc takes its locks without atomic operations while a process has only ever had one thread;
// the module's process always has many, so both sides are measured in that state.
void EnsureMultiThreaded() {
  static const bool done = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)done;
}

void CriticalSectionUncontended(benchmark::State& state) {
  EnsureMultiThreaded();
  qv::CCriticalSection cs;
  for (auto _ : state) {
    cs.Lock(INFINITE, FALSE);
    cs.Unlock();
  }
  state.SetItemsProcessed(state.iterations());
}

void RecursiveMutexUncontended(benchmark::State& state) {
  EnsureMultiThreaded();
  std::recursive_mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
  state.SetItemsProcessed(state.iterations());
}

DWORD WINAPI EmptyThread(LPVOID) { return 0; }

// A thread started, run to its end and waited for through its handle, as the owners of threads do.
void ThreadStartWait(benchmark::State& state) {
  EnsureMultiThreaded();
  for (auto _ : state) {
    HANDLE thread = CreateThread(nullptr, 0, EmptyThread, nullptr, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
}

void StdThreadStartJoin(benchmark::State& state) {
  EnsureMultiThreaded();
  for (auto _ : state) std::thread([] { benchmark::ClobberMemory(); }).join();
}

}  // namespace

BENCHMARK(ThreadStartWait)->Name("thread_start_wait/ours")->UseRealTime();
BENCHMARK(StdThreadStartJoin)->Name("thread_start_wait/baseline")->UseRealTime();
BENCHMARK(EventPingPong)->Name("event_signal_to_wake/ours")->UseRealTime();
BENCHMARK(ConditionVariablePingPong)->Name("event_signal_to_wake/baseline")->UseRealTime();
BENCHMARK(CriticalSectionUncontended)->Name("critical_section_uncontended/ours");
BENCHMARK(RecursiveMutexUncontended)->Name("critical_section_uncontended/baseline");
