// A step to the next window of the z-order among a thousand windows against the same step among
// ten: a walk over a thread's or the process's windows costs what its steps cost, so a step must
// not grow with the windows there are.
#include <qvplatform/kernel.h>
#include <qvplatform/user.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

LRESULT CALLBACK BenchWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

const WCHAR* BenchClass() {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &BenchWindowProc;
    wc.lpszClassName = TEXT("WindowBench");
    return RegisterClassExW(&wc) != 0;
  }();
  return registered ? TEXT("WindowBench") : nullptr;
}

void NextWindowAmong(benchmark::State& state, int count) {
  std::vector<HWND> windows;
  for (int i = 0; i < count; ++i)
    windows.push_back(CreateWindowExW(0, BenchClass(), nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr));
  if (windows.back() == nullptr) {
    state.SkipWithError("no window");
    return;
  }
  // From the top of the z-order down, and again from the top at its end.
  HWND window = nullptr;
  for (auto _ : state) {
    window = FindWindowExW(nullptr, window, nullptr, nullptr);
    benchmark::DoNotOptimize(window);
  }
  for (HWND hwnd : windows) DestroyWindow(hwnd);
}

void NextWindowOurs(benchmark::State& state) {
  NextWindowAmong(state, 1000);
  state.counters["goal"] = 1.5;
}

void NextWindowBaseline(benchmark::State& state) { NextWindowAmong(state, 10); }

}  // namespace

BENCHMARK(NextWindowOurs)->Name("user/next_window_among_1000/ours")->UseRealTime();
BENCHMARK(NextWindowBaseline)->Name("user/next_window_among_1000/baseline")->UseRealTime();
BENCHMARK_MAIN();
