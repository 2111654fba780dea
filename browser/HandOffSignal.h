// Hand-offs between a tab's creator and the tab's thread, which follow each other within
// microseconds (the thread set up, its body ended, the next tab for a thread whose tab ended): the
// waiting side looks for a while before it sleeps, since a sleep and the wake-up from it cost both
// threads more than that wait.
#pragma once

#include <windows.h>

#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "qvSynchronize.h"

// Longer than a sleep and its wake-up cost the two threads together, and than a tab's set-up or the
// end of its body usually take. Bounded by time, not by a count of pauses, whose length differs
// tenfold between processors.
constexpr std::chrono::microseconds HAND_OFF_LOOK{50};

// True once seen() is; false when it is not within HAND_OFF_LOOK.
template <typename Seen>
bool LookForHandOff(Seen seen) {
  // On one processor the other side cannot run while this one looks.
  static const bool worthIt = std::thread::hardware_concurrency() > 1;
  if (!worthIt) return seen();
  constexpr int PAUSES_PER_CLOCK_READ = 16;
  constexpr int CLOCK_READS_PER_YIELD = 8;
  const auto end = std::chrono::steady_clock::now() + HAND_OFF_LOOK;
  for (int reads = 1;; ++reads) {
    for (int i = 0; i < PAUSES_PER_CLOCK_READ; ++i) {
      if (seen()) return true;
      _mm_pause();
    }
    if (std::chrono::steady_clock::now() >= end) break;
    // Now and then the processor goes to the other side, which may be waiting for it.
    if (reads % CLOCK_READS_PER_YIELD == 0) std::this_thread::yield();
  }
  return seen();
}

// A one-time signal. The signaller's last touch of the object is the signal itself, so the waiter
// may free it as soon as it has seen it.
class CHandOffSignal {
 public:
  // False when its event cannot be made.
  bool Create();
  // Once set it stays set.
  void Set();
  // True when set within timeoutMs; one waiter at a time.
  bool Wait(DWORD timeoutMs);
  // Test seam: a waiter has stopped looking and sleeps on the event.
  bool IsWaiterAsleepForTest() const { return m_state.load() == ASLEEP; }

 private:
  enum : uint32_t { CLEAR, SET, ASLEEP };
  bool IsSet() const { return m_state.load(std::memory_order_acquire) == SET; }

  std::atomic<uint32_t> m_state{CLEAR};
  qv::CHandle m_event;  // manual-reset; signalled only for a waiter that sleeps
};
