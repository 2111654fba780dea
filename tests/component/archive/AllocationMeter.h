// The peak of heap bytes live at once while a meter runs, seen through the sanitizer runtime's
// allocation hooks (every build that runs tests or fuzz targets has one). Blocks of every thread
// and every library count, those freed that were taken before the start included, so the figure
// is the growth of the heap over its level at the start.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                              void (*freeHook)(const volatile void*)) __attribute__((weak));
size_t __sanitizer_get_allocated_size(const volatile void* p) __attribute__((weak));
}

namespace qvtest {

class CAllocationMeter {
 public:
  // Whether this process can meter at all (a build without a sanitizer cannot).
  static bool Available() { return Install(); }

  // Starts from zero; false when the hooks cannot be had.
  bool Start() {
    if (!Install()) {
      return false;
    }
    State().live.store(0);
    State().peak.store(0);
    State().running.store(true);
    return true;
  }

  // Stops and answers the peak in bytes.
  uint64_t Stop() {
    State().running.store(false);
    int64_t peak = State().peak.load();
    return peak < 0 ? 0 : static_cast<uint64_t>(peak);
  }

 private:
  struct CState {
    std::atomic<bool> running{false};
    std::atomic<int64_t> live{0};
    std::atomic<int64_t> peak{0};
  };
  static CState& State() {
    static CState state;
    return state;
  }

  static void OnMalloc(const volatile void*, size_t size) {
    CState& s = State();
    if (!s.running.load(std::memory_order_relaxed)) {
      return;
    }
    int64_t now = s.live.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
    int64_t peak = s.peak.load();
    while (now > peak && !s.peak.compare_exchange_weak(peak, now)) {
    }
  }
  static void OnFree(const volatile void* p) {
    CState& s = State();
    if (p == nullptr || !s.running.load(std::memory_order_relaxed)) {
      return;
    }
    s.live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
  }

  static bool Install() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                  __sanitizer_get_allocated_size != nullptr &&
                                  __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
    return installed;
  }
};

}  // namespace qvtest
