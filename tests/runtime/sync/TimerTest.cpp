/*
 * Tests a thread pool timer with real expiries, and a bounded task queue on a single thread. The
 * timer subclass counts each expiry, runs an optional functor and then sets an event, on which the
 * test waits. A timer must be started before it is set, and Stop has to wait for a running
 * callback, except when called from that callback, where it is refused. The scheduler tests follow
 * tasks from Enqueue through Dequeue to RunTask.
 */
#include "qvTaskScheduler.h"
#include "qvThreadPoolTimer.h"
#include <qvplatform/trace.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

// Upper limit in milliseconds for waits that should succeed; it is used up only when a test fails.
constexpr DWORD kLong = 10000;

// A negative due time is relative and counts units of 100 ns, so InMs(10) gives -100000.
LARGE_INTEGER InMs(LONGLONG ms) {
  LARGE_INTEGER due;
  due.QuadPart = -ms * 10000;
  return due;
}

class CTestTimer : public qv::CThreadPoolTimer {
 public:
  std::atomic<int> expiries{0};
  // Resets itself, so each successful wait uses up exactly one expiry and a second one would show
  // in the next wait.
  HANDLE expired = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::function<void()> onSignaled;
  // Stop comes first because a callback still running uses onSignaled and the event, which must
  // both outlive it.
  ~CTestTimer() override {
    Stop();
    CloseHandle(expired);
  }

 protected:
  // Runs on a pool thread. The event is set last, so a test that wakes from it sees the new count
  // and whatever the functor did.
  void OnSignaled(HANDLE cancelEvent, bool timedOut) override {
    EXPECT_NE(cancelEvent, nullptr);
    EXPECT_FALSE(timedOut);
    ++expiries;
    if (onSignaled) onSignaled();
    SetEvent(expired);
  }
};

TEST(ThreadPoolTimer, OneExpiryPerArming) {
  CTestTimer timer;
  LARGE_INTEGER due = InMs(10);
  EXPECT_FALSE(timer.Set(&due));  // before Start: no timer
  ASSERT_TRUE(timer.Start());
  EXPECT_TRUE(timer.IsRegistered());
  for (int arming = 1; arming <= 3; ++arming) {
    ASSERT_TRUE(timer.Set(&due));
    ASSERT_EQ(WaitForSingleObject(timer.expired, kLong), WAIT_OBJECT_0);
    // 60 ms is several times the due time of 10 ms, so a periodic timer would show itself here.
    EXPECT_EQ(WaitForSingleObject(timer.expired, 60), WAIT_TIMEOUT);  // and no second one
    EXPECT_EQ(timer.expiries.load(), arming);
  }
  EXPECT_TRUE(timer.Stop());
  EXPECT_TRUE(timer.Stop());  // nothing left to cancel or remove
  EXPECT_FALSE(timer.IsRegistered());
  EXPECT_FALSE(timer.IsValid());
}

TEST(ThreadPoolTimer, RestartReplacesTimerAndRegistration) {
  CTestTimer timer;
  ASSERT_TRUE(timer.Start());
  LARGE_INTEGER distant = InMs(100000);
  ASSERT_TRUE(timer.Set(&distant));
  HANDLE first = timer.GetTimerHandle();
  ASSERT_TRUE(timer.Start());
  EXPECT_TRUE(timer.IsRegistered());
  EXPECT_NE(WaitForSingleObject(first, 0), WAIT_OBJECT_0);  // the old timer is gone
  LARGE_INTEGER soon = InMs(5);
  ASSERT_TRUE(timer.Set(&soon));
  ASSERT_EQ(WaitForSingleObject(timer.expired, kLong), WAIT_OBJECT_0);
  // A count of 1 comes from the new timer alone; the first was set to 100 seconds.
  EXPECT_EQ(timer.expiries.load(), 1);
}

TEST(ThreadPoolTimer, StopWaitsForARunningCallback) {
  CTestTimer timer;
  HANDLE inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> callbackDone{false};
  timer.onSignaled = [&] {
    SetEvent(inside);
    WaitForSingleObject(release, INFINITE);
    callbackDone = true;
  };
  ASSERT_TRUE(timer.Start());
  LARGE_INTEGER due = InMs(1);
  ASSERT_TRUE(timer.Set(&due));
  ASSERT_EQ(WaitForSingleObject(inside, kLong), WAIT_OBJECT_0);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_TRUE(timer.Stop());
    EXPECT_TRUE(callbackDone.load());  // Stop returned only after the callback
    stopped = true;
  });
  // Gives the other thread time to get into Stop. The flag must still be false afterwards, because
  // the callback is held until release is set.
  Sleep(100);
  EXPECT_FALSE(stopped.load());
  SetEvent(release);
  stopper.join();
  EXPECT_TRUE(stopped.load());
  CloseHandle(inside);
  CloseHandle(release);
}

TEST(ThreadPoolTimer, StopFromItsOwnCallbackIsRefused) {
  CTestTimer timer;
  std::atomic<int> result{-1};
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  // Waiting here for running callbacks would mean waiting for itself, so Stop has to return FALSE
  // instead of blocking.
  timer.onSignaled = [&] { result = timer.Stop() ? 1 : 0; };
  ASSERT_TRUE(timer.Start());
  LARGE_INTEGER due = InMs(1);
  ASSERT_TRUE(timer.Set(&due));
  ASSERT_EQ(WaitForSingleObject(timer.expired, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(result.load(), 0);
  EXPECT_GE(capture.Count(TRACE_LEVEL_ERROR), 1u);
  EXPECT_TRUE(timer.IsRegistered());  // nothing was torn down
  // The same call succeeds from the test's thread.
  EXPECT_TRUE(timer.Stop());
}

class CCountingScheduler : public qv::CTaskScheduler {
 public:
  explicit CCountingScheduler(size_t maxLength) : CTaskScheduler(maxLength) {}
  // A plain int is enough, since the test queues from one thread.
  int queuedNotices = 0;

 protected:
  void OnTaskQueued() override { ++queuedNotices; }
};

// Counts into an int owned by the test, so the count can be read even when the task object is
// gone.
class CTask : public qv::ITask {
 public:
  explicit CTask(int& runs) : m_runs(runs) {}
  void Run(void*, qv::TaskEntry&) override { ++m_runs; }

 private:
  int& m_runs;
};

TEST(TaskScheduler, BoundedQueueInOrder) {
  int runs = 0;
  CTask a(runs);
  CTask b(runs);
  CCountingScheduler scheduler(2);
  EXPECT_TRUE(scheduler.Enqueue(&a, nullptr, false));
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_TRUE(scheduler.Enqueue(&b, done, false));
  EXPECT_FALSE(scheduler.Enqueue(&a, nullptr, false));  // full
  // The refused third Enqueue gave no notice.
  EXPECT_EQ(scheduler.queuedNotices, 2);
  qv::TaskEntry entry{};
  ASSERT_TRUE(scheduler.Dequeue(entry));
  EXPECT_EQ(entry.task, &a);
  ASSERT_TRUE(scheduler.Dequeue(entry));
  EXPECT_EQ(entry.task, &b);
  // Task a was taken out but not run, so only b adds to runs. RunTask also sets the event that was
  // queued with b.
  scheduler.RunTask(nullptr, entry);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(scheduler.Dequeue(entry));
  // The last field is the flag that was false in the Enqueue calls above. With it set, RunTask
  // leaves the task pointer null, so the entry no longer leads to the task.
  qv::TaskEntry owned{new CTask(runs), nullptr, true};
  scheduler.RunTask(nullptr, owned);
  EXPECT_EQ(owned.task, nullptr);
  EXPECT_EQ(runs, 2);
  CloseHandle(done);
}

}  // namespace
