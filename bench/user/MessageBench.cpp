// PostThreadMessageW -> GetMessageW between two threads, against the same ping-pong on a
// std::condition_variable.
#include <qvplatform/kernel.h>
#include <qvplatform/user.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

constexpr UINT WM_PING = WM_USER + 1;

// An iteration is a round trip of two hand-offs, hence the 2: 10 iterations in 20000 ns give 1000
// ns one way.
void SetOneWayCounter(benchmark::State& state, std::chrono::steady_clock::duration elapsed) {
  double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  state.counters["one_way_ns"] = ns / (2.0 * static_cast<double>(state.iterations()));
}

void ThreadMessagePingPong(benchmark::State& state) {
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // our queue exists before the echo answers
  const DWORD self = GetCurrentThreadId();
  // Manual-reset and initially unset. The echo thread sets it once its queue exists and echoId is
  // written, so the first post has a queue to go to and echoId is not read too early.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD echoId = 0;
  std::thread echo([&] {
    MSG in;
    PeekMessageW(&in, nullptr, 0, 0, PM_NOREMOVE);
    echoId = GetCurrentThreadId();
    SetEvent(ready);
    while (GetMessageW(&in, nullptr, 0, 0) > 0) PostThreadMessageW(self, WM_PING, in.wParam, 0);
  });
  WaitForSingleObject(ready, INFINITE);
  auto start = std::chrono::steady_clock::now();
  WPARAM n = 0;
  // Only one message is under way at a time, so this measures latency, not throughput.
  for (auto _ : state) {
    PostThreadMessageW(echoId, WM_PING, ++n, 0);
    GetMessageW(&msg, nullptr, 0, 0);
    benchmark::DoNotOptimize(msg.wParam);
  }
  SetOneWayCounter(state, std::chrono::steady_clock::now() - start);
  // WM_QUIT makes the echo's GetMessageW return 0, which ends its loop. The join comes before the
  // handle and the captured locals go away.
  PostThreadMessageW(echoId, WM_QUIT, 0, 0);
  echo.join();
  CloseHandle(ready);
}

void ConditionVariablePingPong(benchmark::State& state) {
  std::mutex lock;
  std::condition_variable toEcho, toMain;
  uint64_t sent = 0, echoed = 0;
  bool stop = false;
  std::thread echo([&] {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      // The two counters differ exactly while a ping is unanswered, so a spurious wake-up goes
      // back to waiting.
      toEcho.wait(guard, [&] { return stop || sent != echoed; });
      if (stop) return;
      echoed = sent;
      toMain.notify_one();
    }
  });
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::unique_lock<std::mutex> guard(lock);
    ++sent;
    toEcho.notify_one();
    toMain.wait(guard, [&] { return echoed == sent; });
  }
  SetOneWayCounter(state, std::chrono::steady_clock::now() - start);
  {
    // Set under the lock, so the change cannot fall between the echo's check of its condition and
    // its going to sleep.
    std::lock_guard<std::mutex> guard(lock);
    stop = true;
  }
  toEcho.notify_one();
  echo.join();
}

// Much of each round trip is spent waiting for the other thread, which this thread's CPU time
// would leave out, so wall time is used.
BENCHMARK(ThreadMessagePingPong)->Name("ThreadMessagePingPong/ours")->UseRealTime();
BENCHMARK(ConditionVariablePingPong)->Name("ThreadMessagePingPong/baseline")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
