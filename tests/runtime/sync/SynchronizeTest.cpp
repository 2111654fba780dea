/*
 * Runs the lock, event, semaphore and handle wrappers against real threads and kernel objects. The
 * threaded tests first bring the other threads to a known point, through events or by polling the
 * lock's waiting counters, and only then release what blocks them, so the order of entry can be
 * checked exactly. Fixed sleeps serve only to hold a lock for a while. The helper tests at the end
 * cover handle ownership, wait results, tick arithmetic and object names, then show that a pumping
 * wait dispatches window messages.
 */
#include "qvCriticalSection.h"
#include "qvEvent.h"
#include "qvLockGuard.h"
#include "qvMutex.h"
#include "qvReadWriteLock.h"
#include "qvSemaphore.h"
#include "qvSynchronize.h"
#include <qvplatform/trace.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv {
// Gives the tests the lock's waiting counts, which are the only sign that another thread has
// really queued up and not merely been started.
class CReadWriteLockProbe {
 public:
  static UINT WaitingWriters(CReadWriteLock& l) { return Read(l, l.m_waitingWriters); }
  static UINT WaitingReaders(CReadWriteLock& l) { return Read(l, l.m_waitingReaders); }

 private:
  // The count is copied while the lock's internal guard is held, since other threads change it
  // under way. The guard is left before returning, so the value may already be out of date when
  // the caller looks at it.
  static UINT Read(CReadWriteLock& l, UINT& field) {
    l.m_guard.Enter();
    UINT value = field;
    l.m_guard.Unlock();
    return value;
  }
};
}  // namespace qv

namespace {

using qv::CReadWriteLockProbe;

// Polls about once a millisecond and gives up after 10000 tries, at least roughly ten seconds. A
// lock that never reaches the expected state thus fails the test instead of hanging it.
template <class Pred>
bool WaitUntil(Pred pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    Sleep(1);
  }
  return false;
}

TEST(CriticalSection, GuardWithTimeOutStillWaitsWithoutLimitAndWarns) {
  qv::CCriticalSection cs;
  // One event tells this thread that the section is taken, the other tells the owner to leave it.
  // Without the first, the guard below might get the section at once and the test would measure
  // nothing.
  qv::CEvent held;
  qv::CEvent release;
  std::thread owner([&] {
    qv::CLockGuard guard(cs);
    held.Set();
    release.Lock(INFINITE, FALSE);
  });
  ASSERT_TRUE(held.Lock(10000, FALSE));
  qvp::CTraceCapture capture(TRACE_LEVEL_WARNING);
  // Read before the releaser starts: its pause may begin long before this thread runs on.
  ULONGLONG start = GetTickCount64();
  std::thread releaser([&] {
    Sleep(300);  // well past the guard's 100 ms
    release.Set();
  });
  {
    // The limit only decides when a warning is traced. After 100 ms the constructor warns once and
    // goes on waiting, returning with the section held when the owner leaves at about 300 ms.
    qv::CLockGuard guard(cs, 100);
    EXPECT_TRUE(guard.IsLocked());
    // The bound is lower than the 300 ms pause because the tick count advances in coarse steps,
    // but far above the guard's 100 ms.
    EXPECT_GE(GetTickCount64() - start, 250u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(cs.GetOwningThread()), GetCurrentThreadId());
  }
  EXPECT_EQ(capture.Count(TRACE_LEVEL_WARNING), 1u);
  owner.join();
  releaser.join();
}

TEST(CriticalSection, RecursiveGuardsAndExplicitUnlock) {
  qv::CCriticalSection cs;
  {
    qv::CLockGuard outer(cs);
    {
      qv::CLockGuard inner(cs);
      EXPECT_TRUE(inner.Unlock());
      EXPECT_FALSE(inner.IsLocked());
      EXPECT_TRUE(inner.Unlock());  // releases nothing a second time
      // The guard can take the section again after an explicit unlock, but holds it at most once.
      // A second real acquisition would be released only once by the destructor, and the owner
      // check after the outer scope would then still find this thread.
      inner.Lock();
      inner.Lock();  // already held: not taken twice
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(cs.GetOwningThread()), GetCurrentThreadId());
  }
  EXPECT_EQ(cs.GetOwningThread(), nullptr);
  EXPECT_EQ(cs.GetHandle(), nullptr);
  // After Delete the section refuses both calls by returning false, and a guard built on it
  // reports that it is not locked, so code that may run this late has to check IsLocked.
  cs.Delete();
  EXPECT_FALSE(cs.Lock());
  EXPECT_FALSE(cs.Unlock());
  qv::CLockGuard failed(cs);
  EXPECT_FALSE(failed.IsLocked());
}

TEST(Mutex, OpenLockAndAbandonment) {
  qv::CMutex mutex;
  EXPECT_FALSE(mutex.Open(0, FALSE, TEXT("qv-test-no-such-mutex")));
  EXPECT_EQ(mutex.GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(mutex.Lock(0));
  EXPECT_EQ(mutex.GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // Open attaches to an existing mutex and creates none, as the failed attempt above shows. The
  // raw handle brings the object into being and keeps it alive until the end of the test.
  HANDLE created = CreateMutexW(nullptr, FALSE, TEXT("qv-test-mutex"));
  ASSERT_TRUE(mutex.Open(0, FALSE, TEXT("qv-test-mutex")));
  HANDLE opened = mutex.GetHandle();
  EXPECT_FALSE(mutex.Open(0, FALSE, nullptr));
  EXPECT_EQ(mutex.GetHandle(), opened);  // a NULL name keeps the earlier handle

  std::thread owner([&] {
    qv::CMutex m;
    ASSERT_TRUE(m.Open(0, FALSE, TEXT("qv-test-mutex")));
    // Ending a thread that owns a mutex makes the system mark it abandoned, and the next waiter
    // gets it with a special result. The join must come before the guard so that this has already
    // happened.
    ASSERT_TRUE(m.Lock(0));
    // ends without releasing
  });
  owner.join();
  {
    qv::CLockGuard guard(mutex, 100);
    EXPECT_TRUE(guard.IsLocked());  // abandoned counts as acquired
  }
  // A second thread is needed to show that the guard released the mutex: this thread could lock it
  // again even while still owning it.
  std::thread other([&] {
    EXPECT_TRUE(mutex.Lock(1000));
    mutex.Unlock();
  });
  other.join();
  EXPECT_TRUE(mutex.Close());
  EXPECT_EQ(mutex.GetHandle(), nullptr);
  CloseHandle(created);
}

TEST(Event, LockUnlockAndFlag) {
  qv::CEvent event;
  EXPECT_FALSE(event.Lock(0));
  // Unlock exists so that an event has the same shape as the other locks. It neither signals nor
  // resets: the wait fails after it while unset, and succeeds after it once set.
  EXPECT_TRUE(event.Unlock());
  EXPECT_FALSE(event.Lock(0));  // Unlock changed nothing
  EXPECT_TRUE(event.Set());
  EXPECT_TRUE(event.Unlock());
  EXPECT_TRUE(event.Lock(0));
  qv::CFlagEvent flag;
  EXPECT_FALSE(flag.IsSet());
  flag.Set(true);
  EXPECT_TRUE(flag.IsSet());
  // Asking twice shows that the query does not consume the signal.
  EXPECT_TRUE(flag.IsSet());
  flag.Set(false);
  EXPECT_FALSE(flag.IsSet());
  {
    // The guard clears the flag when the scope ends, whatever was set inside it.
    qv::CEventResetGuard reset(&flag);
    flag.Set(true);
  }
  EXPECT_FALSE(flag.IsSet());
  // Constructed with false, the object holds no event, and each operation on it fails instead of
  // blocking.
  qv::CEvent none(false);
  EXPECT_FALSE(none.IsValid());
  EXPECT_FALSE(none.Set());
  EXPECT_FALSE(none.Lock(0));
}

TEST(Semaphore, OneCountAtMost) {
  qv::CSemaphore semaphore;
  // The count starts at 0 and may not exceed 1, so releases do not pile up: a second one without a
  // wait between fails, and a single wait then uses up the count.
  EXPECT_FALSE(semaphore.Lock(0));
  EXPECT_TRUE(semaphore.Release());
  EXPECT_FALSE(semaphore.Release());  // maximum 1
  EXPECT_TRUE(semaphore.Lock(0));
  EXPECT_FALSE(semaphore.Lock(0));
}

// Collects the order of events across threads. Get returns a copy made under the mutex, so it can
// be compared while other threads are still adding.
struct COrderLog {
  std::mutex lock;
  std::vector<std::string> entries;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> g(lock);
    entries.push_back(s);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> g(lock);
    return entries;
  }
};

TEST(ReadWriteLock, WaitingWriterBlocksNewReadersAndEntersFirst) {
  qv::CReadWriteLock rw;
  COrderLog log;
  ASSERT_TRUE(rw.LockShared());
  std::thread writer([&] {
    qv::CExclusiveLockGuard g(rw);
    log.Add("writer");
  });
  // The writer must be counted as waiting before the reader starts. Otherwise the reader could
  // join the shared lock at once and the order under test would not arise.
  ASSERT_TRUE(WaitUntil([&] { return CReadWriteLockProbe::WaitingWriters(rw) == 1; }));
  std::thread reader([&] {
    qv::CSharedLockGuard g(rw);
    log.Add("reader");
  });
  ASSERT_TRUE(WaitUntil([&] { return CReadWriteLockProbe::WaitingReaders(rw) == 1; }));
  EXPECT_TRUE(log.Get().empty());  // the reader blocks although only readers hold the lock
  // Logged before the unlock, because the writer may enter and add its own line as soon as the
  // lock is free.
  log.Add("first reader leaves");
  EXPECT_TRUE(rw.UnlockShared());
  writer.join();
  reader.join();
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"first reader leaves", "writer", "reader"}));
}

TEST(ReadWriteLock, WritersAreHandedOverBeforeReaders) {
  qv::CReadWriteLock rw;
  COrderLog log;
  ASSERT_TRUE(rw.LockExclusive());
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      qv::CExclusiveLockGuard g(rw);
      log.Add("writer");
      // Holding the lock for a moment gives a second writer time to intrude. If the two
      // overlapped, their lines would interleave instead of forming enter and leave pairs.
      Sleep(20);
      log.Add("writer leaves");
    });
  }
  // Both writers are queued before any reader starts, and the readers before the unlock, so the
  // log shows the lock's preference and not the order in which threads happened to start.
  ASSERT_TRUE(WaitUntil([&] { return CReadWriteLockProbe::WaitingWriters(rw) == 2; }));
  std::atomic<int> readersIn{0};
  std::atomic<int> maxReaders{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      qv::CSharedLockGuard g(rw);
      int now = ++readersIn;
      int seen = maxReaders.load();
      // Raises the maximum without a mutex. A failed exchange reloads seen with the current value,
      // so the loop ends once this thread has stored its number or another has stored one at least
      // as high.
      while (now > seen && !maxReaders.compare_exchange_weak(seen, now)) {
      }
      log.Add("reader");
      WaitUntil([&] { return readersIn.load() == 3; });  // all three are inside together
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return CReadWriteLockProbe::WaitingReaders(rw) == 3; }));
  EXPECT_TRUE(rw.UnlockExclusive());
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"writer", "writer leaves", "writer", "writer leaves", "reader",
                                                 "reader", "reader"}));
  EXPECT_EQ(maxReaders.load(), 3);
}

// What a waiting reader's thread runs while it pumps messages (a timer's procedure): the time
// between counting itself waiting and waiting again, in which other threads come and go.
HANDLE g_readerInside = nullptr;
HANDLE g_othersDone = nullptr;
// Removing the timer first makes this run once. It then keeps the reader's thread busy inside its
// message pump, with the reader counted as waiting but unable to notice that the lock has become
// free. The time limit keeps a failed test from blocking here forever.
void CALLBACK WhileTheReaderWaits(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  SetEvent(g_readerInside);
  WaitForSingleObject(g_othersDone, 20000);
}

TEST(ReadWriteLock, AWaitingReaderEntersAfterTheWriterLeftAndAnotherReaderCameAndWent) {
  qv::CReadWriteLock rw;
  g_readerInside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_othersDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(rw.LockExclusive());
  std::atomic<bool> entered{false};
  std::thread reader([&] {
    // A timer without a window sends its message to this thread's queue, so the procedure runs
    // only when LockShared pumps. With FALSE as the second argument below it would never be
    // called.
    SetTimer(nullptr, 0, 1, &WhileTheReaderWaits);
    if (rw.LockShared(INFINITE, TRUE)) {
      entered = true;
      rw.UnlockShared();
    }
  });
  // From here on the reader is stuck in the timer procedure. The writer leaves and another reader
  // enters and leaves before it may continue, so it must get in by the lock's present state and
  // not by having seen the moment of release.
  ASSERT_EQ(WaitForSingleObject(g_readerInside, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(CReadWriteLockProbe::WaitingReaders(rw), 1u);
  EXPECT_TRUE(rw.UnlockExclusive());
  std::thread other([&] { qv::CSharedLockGuard g(rw); });
  other.join();
  SetEvent(g_othersDone);
  EXPECT_TRUE(WaitUntil([&] { return entered.load(); }));
  if (!entered) {
    // A writer's unlock opens the gate again, so that the reader can be joined.
    rw.LockExclusive();
    rw.UnlockExclusive();
  }
  reader.join();
  CloseHandle(g_readerInside);
  CloseHandle(g_othersDone);
}

TEST(ReadWriteLock, StressKeepsWritersExclusive) {
  qv::CReadWriteLock rw;
  // A plain variable on purpose: only the lock protects it, so writers that overlapped could lose
  // increments. Threads 0 and 3 write, 300 times each, which gives the 600 expected at the end.
  long value = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if (t % 3 == 0) {
          qv::CExclusiveLockGuard g(rw);
          // Only writers change this counter, and fetch_add returns the value before the addition,
          // so anything but 0 means that another writer is inside.
          if (inside.fetch_add(1) != 0) broken = true;
          ++value;
          inside.fetch_sub(1);
        } else {
          qv::CSharedLockGuard g(rw);
          if (inside.load() > 100) broken = true;
          volatile long v = value;
          (void)v;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(broken.load());
  EXPECT_EQ(value, 600);
}

TEST(Synchronize, HandleHolder) {
  // The invalid handle value counts as holding nothing, and Close turns it into null.
  qv::CHandle none(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(none.IsValid());
  EXPECT_TRUE(none.Close());  // dropped without a call
  EXPECT_EQ(none.Get(), nullptr);
  qv::CHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE raw = event;
  EXPECT_TRUE(event.IsValid());
  // The new event is created while the old one is still open, so the two handle values differ. The
  // failing CloseHandle on the old value then shows that the assignment closed it.
  event = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // the first is closed
  EXPECT_FALSE(CloseHandle(raw));
  // Taking the address gives access to the raw handle inside, so the holder can be passed to
  // functions that return a handle through a pointer.
  qv::CHandle out;
  *&out = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_TRUE(out.IsValid());
}

TEST(Synchronize, WaitResultsAndStopwatch) {
  struct Case {
    DWORD result;
    DWORD index;
    BOOL satisfied;
  } cases[] = {{WAIT_OBJECT_0, 0, TRUE},        {WAIT_OBJECT_0 + 63, 63, TRUE}, {WAIT_ABANDONED_0, 0, TRUE},
               {WAIT_ABANDONED_0 + 5, 5, TRUE}, {WAIT_OBJECT_0 + 64, 0, FALSE}, {WAIT_TIMEOUT, 0, FALSE},
               {WAIT_FAILED, 0, FALSE},         {WAIT_IO_COMPLETION, 0, FALSE}};
  // A wait covers at most 64 objects, so offset 63 is the last valid one and 64 is rejected.
  // Rejected results also give index 0, the same as the first object, so the index means something
  // only after IsWaitSatisfied.
  for (const Case& c : cases) {
    EXPECT_EQ(qv::WaitResultToIndex(c.result), c.index) << c.result;
    EXPECT_EQ(qv::IsWaitSatisfied(c.result), c.satisfied) << c.result;
  }
  DWORD remaining = 1;
  // Unsigned subtraction survives the wrap of the 32-bit tick count: 0x10 - 0xFFFFFFF0 is 0x20, so
  // 32 of 100 ms have passed and 68 remain. With 0x60 as the current tick 112 have passed, giving
  // FALSE and 0.
  EXPECT_TRUE(qv::CTickStopwatch::GetRemaining(0xFFFFFFF0u, 0x10u, 100, &remaining));  // across the wrap
  EXPECT_EQ(remaining, 100u - 0x20u);
  EXPECT_FALSE(qv::CTickStopwatch::GetRemaining(0xFFFFFFF0u, 0x60u, 100, &remaining));
  EXPECT_EQ(remaining, 0u);
  // A limit of 0 never counts as expired: the call returns TRUE even 495 ticks after the start, so
  // a remaining time of 0 alone does not mean that time ran out.
  EXPECT_TRUE(qv::CTickStopwatch::GetRemaining(5, 500, 0, &remaining));
  EXPECT_EQ(remaining, 0u);
  qv::CTickStopwatch watch;
  EXPECT_EQ(watch.GetStart(), 0u);
}

}  // namespace

namespace {
TEST(Synchronize, ObjectNames) {
  CStringW out = TEXT("old");
  // A null name succeeds with an empty result and clears what the output held before.
  EXPECT_TRUE(qv::MakeObjectName(nullptr, out, FALSE));
  EXPECT_TRUE(out.IsEmpty());
  EXPECT_TRUE(qv::MakeObjectName(TEXT("Global\\name"), out, FALSE));
  EXPECT_EQ(out, TEXT("Global\\name"));
  // No "isolate.ini" lies above the test's folder: there is no silo name to append.
  EXPECT_FALSE(qv::MakeObjectName(TEXT("Global\\name"), out, TRUE));
}
}  // namespace

namespace {
// A window procedure receives no pointer from the test, so the event's handle reaches it through
// this variable, which must be set before the message is dispatched.
HANDLE g_pumpedEvent = nullptr;
LRESULT CALLBACK SetsEventOnUser(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_USER) {
    SetEvent(g_pumpedEvent);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// A pumping lock dispatches the waiting thread's messages: here the message is what signals.
TEST(Synchronize, PumpingLockDispatchesTheThreadsMessages) {
  qv::CEvent event;
  g_pumpedEvent = event.GetHandle();
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = SetsEventOnUser;
  wc.lpszClassName = TEXT("qvSyncPumpTest");
  ASSERT_NE(RegisterClassExW(&wc), 0);
  // A message-only window is enough, since nothing is shown. It has to belong to the thread that
  // waits, because posted messages go to the queue of the thread that created the window.
  HWND hwnd =
      CreateWindowExW(0, TEXT("qvSyncPumpTest"), TEXT(""), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  ASSERT_TRUE(PostMessageW(hwnd, WM_USER, 0, 0));
  // The plain wait must come first: it times out with the message still queued. The pumping wait
  // then dispatches that message, the procedure sets the event, and the same wait ends
  // successfully.
  EXPECT_FALSE(event.Lock(50, FALSE));  // a plain wait leaves the message queued
  EXPECT_TRUE(event.Lock(10000, TRUE));
  // The window goes before its class, as a class cannot be unregistered while a window of it
  // exists.
  DestroyWindow(hwnd);
  UnregisterClassW(TEXT("qvSyncPumpTest"), nullptr);
  g_pumpedEvent = nullptr;
}
}  // namespace
