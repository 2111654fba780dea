/*
 * Checks waitable timers and thread-pool waits registered on an event. Timers are armed with a
 * relative or an absolute due time and observed through ordinary waits. The registered waits run
 * Record, which counts into a shared CCallbackLog and, when the log has events, reports its
 * arrival and can be held inside the callback. That log lives on the stack of the test, so each
 * test has to see its wait fully unregistered before it closes the events and returns.
 */
#include <qvplatform/kobject.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

constexpr DWORD kLong = 10000;

// Due times are in units of 100 ns and a negative value means relative to now: 30 ms becomes
// -300000.
LARGE_INTEGER RelativeMs(LONGLONG ms) {
  LARGE_INTEGER due;
  due.QuadPart = -ms * 10000;
  return due;
}

TEST(KernelTimers, SynchronizationTimerExpiresOncePerArming) {
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);  // not armed
  LARGE_INTEGER due = RelativeMs(30);
  // Read before the timer is armed, so the measured span covers the whole delay; 29 leaves one
  // millisecond of tolerance.
  ULONGLONG start = GetTickCount64();
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(timer, kLong), WAIT_OBJECT_0);
  EXPECT_GE(GetTickCount64() - start, 29u);
  EXPECT_EQ(WaitForSingleObject(timer, 60), WAIT_TIMEOUT);  // one shot, consumed by the wait
  due = RelativeMs(5);
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(timer, kLong), WAIT_OBJECT_0);
  CloseHandle(timer);
}

TEST(KernelTimers, AbsoluteDueTime) {
  HANDLE timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  // Started before the due time is read, so that a pause between the two cannot shorten the wait seen.
  ULONGLONG start = GetTickCount64();
  auto sinceUnix =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  LARGE_INTEGER due;
  // A positive value is an absolute time. Nanoseconds divided by 100 give the unit of the due
  // time, the constant moves the start from 1970 to 1601, and 40 * 10000 adds 40 ms.
  due.QuadPart = 116444736000000000LL + sinceUnix.count() / 100 + 40 * 10000;  // FILETIME 40 ms ahead
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(timer, kLong), WAIT_OBJECT_0);
  // Asks for 30 of the 40 ms, because the due time follows the system clock while the span is
  // measured in ticks.
  EXPECT_GE(GetTickCount64() - start, 30u);
  due.QuadPart = 116444736000000000LL;  // long past: at once
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(timer, kLong), WAIT_OBJECT_0);
  CloseHandle(timer);
}

TEST(KernelTimers, ManualTimerCancelAndPeriod) {
  HANDLE timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  LARGE_INTEGER due = RelativeMs(5);
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(timer, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);  // manual: stays signalled
  // Far enough away (100 s) that a signal seen below could come from nothing but the earlier
  // expiry.
  due = RelativeMs(100000);
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);  // setting withdraws the expiry
  EXPECT_TRUE(CancelWaitableTimer(timer));
  EXPECT_EQ(WaitForSingleObject(timer, 50), WAIT_TIMEOUT);
  CloseHandle(timer);

  HANDLE periodic = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  // First due after 1 ms, then every 5 ms. The timer resets with each wait, so three successful
  // waits mean three separate expiries.
  due = RelativeMs(1);
  ASSERT_TRUE(SetWaitableTimer(periodic, &due, 5, nullptr, nullptr, FALSE));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(periodic, kLong), WAIT_OBJECT_0);
  CloseHandle(periodic);  // closing stops it
  EXPECT_FALSE(SetWaitableTimer(periodic, &due, 0, nullptr, nullptr, FALSE));
}

struct CCallbackLog {
  // The counters change on the callback thread and are read by the test, hence atomic. The two
  // handles are optional, and Record skips the step of one that is null.
  std::atomic<int> signalled{0};
  std::atomic<int> timedOut{0};
  HANDLE inCallback = nullptr;
  HANDLE releaseCallback = nullptr;
};

// Counts first and signals afterwards, so a test that has waited for `inCallback` finds the count
// already raised. The flag is TRUE for a time-out and FALSE for a signalled object.
void CALLBACK Record(PVOID context, BOOLEAN timerOrWaitFired) {
  auto* log = static_cast<CCallbackLog*>(context);
  if (timerOrWaitFired)
    ++log->timedOut;
  else
    ++log->signalled;
  if (log->inCallback != nullptr) SetEvent(log->inCallback);
  if (log->releaseCallback != nullptr) WaitForSingleObject(log->releaseCallback, INFINITE);
}

TEST(KernelRegisteredWaits, CallbackPerSignalUntilUnregistered) {
  CCallbackLog log;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  log.inCallback = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, Record, &log, INFINITE, WT_EXECUTEDEFAULT));
  // Waits for each callback before setting the event again; two sets in a row could merge into one
  // signal of an auto-reset event and lose a callback.
  for (int i = 1; i <= 3; ++i) {
    SetEvent(event);
    ASSERT_EQ(WaitForSingleObject(log.inCallback, kLong), WAIT_OBJECT_0);
    EXPECT_EQ(log.signalled.load(), i);
  }
  // INVALID_HANDLE_VALUE makes the call block until running callbacks are done, after which
  // nothing uses `log` any more.
  EXPECT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  SetEvent(event);
  EXPECT_EQ(WaitForSingleObject(log.inCallback, 50), WAIT_TIMEOUT);
  EXPECT_EQ(log.signalled.load(), 3);
  EXPECT_FALSE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));  // already gone
  CloseHandle(event);
  CloseHandle(log.inCallback);
}

TEST(KernelRegisteredWaits, BlockingUnregisterWaitsForARunningCallback) {
  CCallbackLog log;
  // Manual reset keeps the event signalled throughout, so it is WT_EXECUTEONLYONCE that holds the
  // count at 1.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  log.inCallback = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  log.releaseCallback = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, Record, &log, INFINITE, WT_EXECUTEONLYONCE));
  SetEvent(event);
  ASSERT_EQ(WaitForSingleObject(log.inCallback, kLong), WAIT_OBJECT_0);
  std::atomic<bool> returned{false};
  std::pair<HANDLE, std::atomic<bool>*> args(wait, &returned);
  // The blocking call runs on a second thread, so that this one can see it hang and then let the
  // callback go.
  HANDLE unregisterer = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* args = static_cast<std::pair<HANDLE, std::atomic<bool>*>*>(p);
        UnregisterWaitEx(args->first, INVALID_HANDLE_VALUE);
        *args->second = true;
        return 0;
      },
      &args, 0, nullptr);
  EXPECT_EQ(WaitForSingleObject(unregisterer, 100), WAIT_TIMEOUT);  // still inside the callback
  EXPECT_FALSE(returned.load());
  SetEvent(log.releaseCallback);
  EXPECT_EQ(WaitForSingleObject(unregisterer, kLong), WAIT_OBJECT_0);
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(log.signalled.load(), 1);  // once only, although the event stayed set
  CloseHandle(unregisterer);
  CloseHandle(event);
  CloseHandle(log.inCallback);
  CloseHandle(log.releaseCallback);
}

TEST(KernelRegisteredWaits, TimeOutsAndCompletionEvent) {
  CCallbackLog log;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  log.inCallback = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, Record, &log, 10, WT_EXECUTEDEFAULT));
  ASSERT_EQ(WaitForSingleObject(log.inCallback, kLong), WAIT_OBJECT_0);
  // At least one, since the wait starts over after each time-out and further 10 ms periods may
  // have passed by now.
  EXPECT_GE(log.timedOut.load(), 1);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // With an event the call need not block; `done` is set once the callbacks have finished, and the
  // handles they use are closed after that.
  UnregisterWaitEx(wait, done);
  EXPECT_EQ(WaitForSingleObject(done, kLong), WAIT_OBJECT_0);
  CloseHandle(done);
  CloseHandle(event);
  CloseHandle(log.inCallback);
}

}  // namespace
