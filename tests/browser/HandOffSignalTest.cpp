// The signal between a tab's creator and its thread: seen however it comes (before the wait, while
// the waiter looks, after it sleeps), kept once given, and free to go as soon as it has been seen.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <memory>
#include <thread>

#include "HandOffSignal.h"

namespace {

constexpr DWORD GENEROUS_MS = 30000;

enum class Moment { BeforeTheWait, WhileTheWaiterLooks, AfterTheWaiterSleeps };

// Sets the signal at the moment; the setter touches it no more once it is set.
std::thread SetAt(CHandOffSignal* signal, Moment moment) {
  if (moment == Moment::BeforeTheWait) {
    signal->Set();
    return std::thread();
  }
  return std::thread([signal, moment] {
    if (moment == Moment::AfterTheWaiterSleeps) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GENEROUS_MS);
      while (!signal->IsWaiterAsleepForTest() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    signal->Set();
  });
}

}  // namespace

TEST(HandOffSignal, ASignalIsSeenHoweverItComesAndStaysSet) {
  for (Moment moment : {Moment::BeforeTheWait, Moment::WhileTheWaiterLooks, Moment::AfterTheWaiterSleeps}) {
    SCOPED_TRACE(static_cast<int>(moment));
    CHandOffSignal signal;
    ASSERT_TRUE(signal.Create());
    std::thread setter = SetAt(&signal, moment);
    EXPECT_TRUE(signal.Wait(GENEROUS_MS));
    EXPECT_TRUE(signal.Wait(0));
    EXPECT_TRUE(signal.Wait(GENEROUS_MS));
    if (setter.joinable()) setter.join();
  }
}

TEST(HandOffSignal, AWaitThatRanOutLeavesALaterSignalToTheNextWait) {
  CHandOffSignal signal;
  ASSERT_TRUE(signal.Create());
  EXPECT_FALSE(signal.Wait(0));
  EXPECT_FALSE(signal.Wait(1));
  EXPECT_FALSE(signal.IsWaiterAsleepForTest());
  signal.Set();
  EXPECT_TRUE(signal.Wait(0));
}

// The waiter frees the signal the moment its wait returns, as a tab's stopper frees its thread's
// record; a setter that touched it after the signal would use freed memory.
TEST(HandOffSignal, TheWaiterMayFreeTheSignalAsSoonAsItHasSeenIt) {
  for (int i = 0; i < 300; ++i) {
    const Moment moment = i % 2 == 0 ? Moment::WhileTheWaiterLooks : Moment::AfterTheWaiterSleeps;
    auto signal = std::make_unique<CHandOffSignal>();
    ASSERT_TRUE(signal->Create());
    std::thread setter = SetAt(signal.get(), moment);
    ASSERT_TRUE(signal->Wait(GENEROUS_MS)) << i;
    signal.reset();
    setter.join();
  }
}
