/*
 * Exercises kernel objects behind the Win32 interface (events, semaphores, mutexes, critical
 * sections, threads, completion ports) and the COM apartment record of a thread. Where a test
 * needs a blocked thread, it starts one through CTestThread, polls its waiter count with
 * WaitForWaiters until it sits in the wait, then signals the object. Results come back as thread
 * exit codes, read with GetExitCodeThread once the thread has ended. Helper threads capture locals
 * of the test by reference, so they have to be joined before those locals and the handles they use
 * go away.
 */
#include <qvplatform/kobject.h>
#include <qvplatform/com.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Milliseconds, so ten seconds. A wait with this bound returns as soon as its object is signalled;
// the full time is spent just when something is broken.
constexpr DWORD kLong = 10000;  // generous bound for things that must happen

// Runs a function on a thread of ours; the handle is waitable.
struct CTestThread {
  // Filled in by the initializer list before the constructor body calls CreateThread, because the
  // new thread may run Main and read it at once.
  std::function<DWORD()> body;
  HANDLE handle = nullptr;
  DWORD id = 0;
  // The thread receives `this` as its parameter, so the object must stay at one address while the
  // thread runs; the vectors in these tests therefore hold unique_ptr and not the objects
  // themselves.
  explicit CTestThread(std::function<DWORD()> f, DWORD flags = 0) : body(std::move(f)) {
    handle = CreateThread(nullptr, 0, &CTestThread::Main, this, flags, &id);
  }
  // Joins without a time limit, so a body has to end by itself, usually through a bounded wait.
  // Declared after the locals its lambda captures, the object is destroyed before them, and the
  // thread cannot outlive what it refers to.
  ~CTestThread() {
    if (handle != nullptr) {
      WaitForSingleObject(handle, INFINITE);
      CloseHandle(handle);
    }
  }
  // The value returned by the body becomes the exit code of the thread, which is how the tests get
  // a wait result or an error code out of it.
  static DWORD WINAPI Main(LPVOID p) { return static_cast<CTestThread*>(p)->body(); }
};

TEST(KernelHandles, InvalidHandlesFailWithInvalidHandle) {
  EXPECT_TRUE(CloseHandle(GetCurrentThread()));  // pseudo-handles: no effect
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
  // INVALID_HANDLE_VALUE equals the pseudo-handle of GetCurrentProcess, whose close has just
  // succeeded, so the close check leaves it out. Waiting on it and setting it as an event must
  // fail all the same.
  for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x7FFF0)}) {
    SetLastError(0);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_FALSE(CloseHandle(h));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEvent(h));
  }
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_TRUE(CloseHandle(e));
  EXPECT_FALSE(CloseHandle(e));  // closed twice
  // A valid handle to an object that is not an event: SetEvent has to check the type behind the
  // handle, and reports a mismatch with the same code as a handle that does not exist.
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  EXPECT_FALSE(SetEvent(port));  // wrong type
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(port);
}

TEST(KernelWaits, ParameterErrors) {
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  // One element more than a wait accepts, each the same set manual-reset event. The accepted
  // maximum then succeeds at once with index 0, which also shows that duplicates are fine for
  // wait-any and refused for wait-all.
  HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
  for (auto& h : many) h = e;
  EXPECT_EQ(WaitForMultipleObjects(0, many, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, many, TRUE, 0), WAIT_FAILED);  // same object twice in wait-all
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(e);
}

TEST(KernelEvents, ManualAndAutoReset) {
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE autoReset = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_TIMEOUT);  // consumed
  // The auto-reset event was consumed above, so this wait has to run its full 50 ms. One
  // millisecond is allowed as tolerance between the clock of the wait and the tick count.
  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(WaitForSingleObject(autoReset, 50), WAIT_TIMEOUT);
  EXPECT_GE(GetTickCount64() - start, 49u);
  CloseHandle(manual);
  CloseHandle(autoReset);
}

// Returns once `n` threads are blocked waiting on the object.
void WaitForWaiters(HANDLE h, DWORD n) {
  // Asks the layer for its own waiter count; a flag set by the thread just before its wait would
  // leave a gap in which a signal could come too early. The loop gives up after 10000 sleeps of at
  // least 1 ms and stops at `n` or more, while the assertion wants exactly `n`. A failed ASSERT
  // leaves this helper, not the calling test.
  for (int i = 0; i < 10000 && qvp::GetWaiterCount(h) < n; ++i) Sleep(1);
  ASSERT_EQ(qvp::GetWaiterCount(h), n);
}

// Starts `n` threads that each wait on `h`; returns once all are blocked in the wait.
struct CWaiters {
  // Clear this vector before reading the counters: that joins every thread, so the counts are
  // final. It also has to happen while the counters exist, since members are destroyed in reverse
  // order and the atomics would go first.
  std::vector<std::unique_ptr<CTestThread>> threads;
  std::atomic<int> started{0};
  // Counts successful waits; a thread that ran into its time-out is not included.
  std::atomic<int> released{0};
  // Threads that the test does not release leave through `timeout`, so it also bounds how long the
  // join takes. The lambdas keep `this`, which ties the object to its place.
  CWaiters(int n, HANDLE h, DWORD timeout) {
    for (int i = 0; i < n; ++i) {
      threads.push_back(std::make_unique<CTestThread>([this, h, timeout] {
        started.fetch_add(1);
        DWORD r = WaitForSingleObject(h, timeout);
        if (r == WAIT_OBJECT_0) released.fetch_add(1);
        return r;
      }));
    }
    WaitForWaiters(h, static_cast<DWORD>(n));
  }
};

TEST(KernelEvents, SetThenResetReleasesEveryWaiter) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    CWaiters waiters(5, e, kLong);
    // The event is probably unset again before a woken thread runs. All five must still count as
    // released, so the release has to be decided inside SetEvent; waiters that looked at the state
    // again after waking would go on waiting until kLong and leave the count below 5.
    SetEvent(e);
    ResetEvent(e);
    waiters.threads.clear();  // joins
    EXPECT_EQ(waiters.released.load(), 5);
  }
  CloseHandle(e);
}

TEST(KernelEvents, AutoResetReleasesExactlyOne) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  {
    // The two threads that lose stay blocked until their second is over, so the join below takes
    // about that long. The final zero wait shows that the one release also used up the signal.
    CWaiters waiters(3, e, 1000);
    SetEvent(e);
    waiters.threads.clear();
    EXPECT_EQ(waiters.released.load(), 1);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  }
  CloseHandle(e);
}

TEST(KernelWaits, WaitAnyGivesLowestSignalledIndex) {
  HANDLE h[3];
  for (auto& x : h) x = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_TIMEOUT);
  // With h[2] set the result is index 2; once h[1] is set as well it is 1, although h[2] is still
  // signalled. Manual reset matters here, as no wait takes a signal away.
  SetEvent(h[2]);
  EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0 + 2);
  SetEvent(h[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0 + 1);
  // A blocked wait-any is woken by the signalled object, with its index.
  ResetEvent(h[1]);
  ResetEvent(h[2]);
  CTestThread t([&] { return WaitForMultipleObjects(3, h, FALSE, kLong); });
  // A wait-any is counted as a waiter on each of its objects, so looking at h[0] is enough to know
  // that the thread is blocked before h[1] is set.
  WaitForWaiters(h[0], 1);
  SetEvent(h[1]);
  WaitForSingleObject(t.handle, INFINITE);
  DWORD code = 0;
  GetExitCodeThread(t.handle, &code);
  EXPECT_EQ(code, WAIT_OBJECT_0 + 1);
  for (auto x : h) CloseHandle(x);
}

TEST(KernelWaits, WaitAllAcquiresAllAtOnce) {
  HANDLE autoEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 5, nullptr);
  HANDLE both[2] = {autoEvent, semaphore};
  // Needs the event and one semaphore count in the same instant. The event is set first and the
  // semaphore stays at 0, so the thread has to block whichever of the two threads gets there
  // first.
  CTestThread t([&] { return WaitForMultipleObjects(2, both, TRUE, kLong); });
  SetEvent(autoEvent);
  WaitForWaiters(semaphore, 1);
  // Only one of the two is signalled: the waiter takes nothing, so the event is still there.
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
  // The check above consumed the event, so it is set a second time. The release that follows
  // completes the pair and lets the waiter take both.
  SetEvent(autoEvent);
  ReleaseSemaphore(semaphore, 1, nullptr);
  WaitForSingleObject(t.handle, INFINITE);
  // Starts at 1 because the expected WAIT_OBJECT_0 is 0; a failed GetExitCodeThread would
  // otherwise look like a pass.
  DWORD code = 1;
  GetExitCodeThread(t.handle, &code);
  EXPECT_EQ(code, WAIT_OBJECT_0);
  // Both were consumed by the waiter.
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 20), WAIT_TIMEOUT);
  CloseHandle(autoEvent);
  CloseHandle(semaphore);
}

// Wait-all and wait-any waiters compete for the same counts; nothing is taken twice or lost.
TEST(KernelWaits, MixedWaitersUnderContentionConserveCounts) {
  // Releases per semaphore and also the maximum count of each, so the producer loop cannot exceed
  // the maximum even if no consumer has run yet.
  constexpr LONG kPerSide = 4000;
  HANDLE a = CreateSemaphoreW(nullptr, 0, kPerSide, nullptr);
  HANDLE b = CreateSemaphoreW(nullptr, 0, kPerSide, nullptr);
  HANDLE both[2] = {a, b};
  std::atomic<long> takenA{0}, takenB{0};
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<CTestThread>> consumers;
  // Even threads (0, 2, 4) wait for both semaphores, odd ones (1, 3, 5) for either.
  for (int t = 0; t < 6; ++t) {
    consumers.push_back(std::make_unique<CTestThread>([&, t] {
      while (!stop.load()) {
        // The 5 ms time-out brings each thread back to look at `stop` when there is nothing left
        // to take.
        DWORD r = t % 2 == 0 ? WaitForMultipleObjects(2, both, TRUE, 5) : WaitForMultipleObjects(2, both, FALSE, 5);
        // For a wait-all, WAIT_OBJECT_0 means that one count of each semaphore was taken, so both
        // totals go up. For a wait-any the index tells which single count it was. A result that is
        // neither of these nor a time-out ends the thread with 1, which the join loop reports.
        if (t % 2 == 0 && r == WAIT_OBJECT_0) {
          ++takenA;
          ++takenB;
        } else if (t % 2 == 1 && r == WAIT_OBJECT_0) {
          ++takenA;
        } else if (t % 2 == 1 && r == WAIT_OBJECT_0 + 1) {
          ++takenB;
        } else if (r != WAIT_TIMEOUT) {
          return 1u;
        }
      }
      return 0u;
    }));
  }
  for (LONG i = 0; i < kPerSide; ++i) {
    ReleaseSemaphore(a, 1, nullptr);
    ReleaseSemaphore(b, 1, nullptr);
  }
  // Gives the consumers time to drain what is left. Uneven remains, say 3 counts in `a` and none
  // in `b`, are of no use to the wait-all threads and go to the wait-any ones.
  for (int i = 0; i < 10000 && (takenA.load() < kPerSide || takenB.load() < kPerSide); ++i) Sleep(1);
  stop = true;
  for (auto& c : consumers) {
    WaitForSingleObject(c->handle, INFINITE);
    DWORD code = 1;
    GetExitCodeThread(c->handle, &code);
    EXPECT_EQ(code, 0u);
  }
  // A count handed out twice would push a total above 4000, and a lost one would leave it below.
  // The zero waits then show that neither semaphore still holds anything.
  EXPECT_EQ(takenA.load(), kPerSide);
  EXPECT_EQ(takenB.load(), kPerSide);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  CloseHandle(a);
  CloseHandle(b);
}

TEST(KernelSemaphores, CountsAndMaximum) {
  // An initial count of 2 above a maximum of 1 is refused at creation.
  EXPECT_EQ(CreateSemaphoreW(nullptr, 2, 1, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Starts at 1 of 2. The first release makes it 2 and reports the previous 1; the second would
  // make 3 and fails without changing the count, so exactly two waits succeed afterwards.
  HANDLE s = CreateSemaphoreW(nullptr, 1, 2, nullptr);
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  CloseHandle(s);
}

TEST(KernelMutexes, RecursionOwnershipAndNames) {
  HANDLE m = CreateMutexW(nullptr, TRUE, TEXT("qvp-test-mutex"));
  ASSERT_NE(m, nullptr);
  // Tells a newly created mutex from an existing one that was opened by name; the handle alone
  // does not show the difference.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursion
  HANDLE opened = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, TEXT("qvp-test-mutex"));
  ASSERT_NE(opened, nullptr);
  // Asking for initial ownership has no effect when the name exists already. The owner therefore
  // holds two levels, from the creation and the wait, and the third release below has to fail.
  HANDLE again = CreateMutexW(nullptr, TRUE, TEXT("qvp-test-mutex"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  {
    // Uses the second handle from another thread: ownership belongs to the thread and not to the
    // handle, so the wait times out and the release is refused. The last error is read here
    // because it is kept per thread.
    CTestThread other([&] {
      DWORD r = WaitForSingleObject(opened, 0);
      BOOL released = ReleaseMutex(opened);
      return r == WAIT_TIMEOUT && !released && GetLastError() == ERROR_NOT_OWNER ? 1u : 0u;
    });
    WaitForSingleObject(other.handle, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(other.handle, &code);
    EXPECT_EQ(code, 1u);
  }
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));                                              // no longer owned
  // Named objects of different types share one set of names, so an event cannot be created under
  // the name of a living mutex.
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, TEXT("qvp-test-mutex")), nullptr);  // name of another type
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(again);
  CloseHandle(opened);
  CloseHandle(m);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, TEXT("qvp-test-mutex")), nullptr);  // the name went with the last handle
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(KernelMutexes, OwnerEndingAbandonsTheMutex) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  {
    // The destructor at the end of this block joins the thread, so the owner is certain to have
    // ended with the mutex still held when the next wait runs.
    CTestThread owner([&] { return WaitForSingleObject(m, 0); });
  }
  // An abandoned result still grants ownership, which is why the release after it succeeds.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // abandonment is reported once
  EXPECT_TRUE(ReleaseMutex(m));

  // A thread of the standard library, and a waiter already blocked when the owner ends.
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE both[2] = {e, m};
  std::atomic<bool> owned{false};
  // Not started by CreateThread, yet its end must abandon the mutex too. It raises `owned` after
  // getting the mutex, so the waiter below cannot get in first.
  std::thread foreign([&] {
    WaitForSingleObject(m, INFINITE);
    owned = true;
    WaitForSingleObject(e, INFINITE);
  });
  while (!owned) Sleep(1);
  // Waits for the event and the mutex together; the mutex is still held, so it blocks.
  CTestThread waiter([&] { return WaitForMultipleObjects(2, both, TRUE, kLong); });
  WaitForWaiters(m, 1);
  // One signal does two things: it satisfies the first half of the wait-all and lets the owner run
  // to its end without releasing. Being manual-reset, the event stays set for both threads. The
  // abandoned mutex has index 1, hence WAIT_ABANDONED_0 + 1.
  SetEvent(e);
  foreign.join();
  WaitForSingleObject(waiter.handle, INFINITE);
  DWORD code = 0;
  GetExitCodeThread(waiter.handle, &code);
  EXPECT_EQ(code, WAIT_ABANDONED_0 + 1);
  CloseHandle(e);
  CloseHandle(m);
}

TEST(KernelCriticalSections, RecursiveExclusiveAndOwner) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  // The field has the type HANDLE but holds the id of the owning thread, hence the cast.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(cs.OwningThread), GetCurrentThreadId());
  EXPECT_EQ(cs.RecursionCount, 2);
  {
    // TryEnterCriticalSection has to be tried from another thread, since for the owner it just
    // adds one more level. Zero means refused, so `code` starts at 1.
    CTestThread other([&] { return static_cast<DWORD>(TryEnterCriticalSection(&cs)); });
    WaitForSingleObject(other.handle, INFINITE);
    DWORD code = 1;
    GetExitCodeThread(other.handle, &code);
    EXPECT_EQ(code, 0u);
  }
  // Two entries need two leaves; the owner is cleared with the last one.
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  EXPECT_EQ(cs.OwningThread, nullptr);

  // Mutual exclusion under contention.
  long counter = 0;
  {
    // The block joins all four threads before `counter` is read. The counter is a plain long, so
    // an increment lost to missing exclusion would leave the sum below 4 * 20000 = 80000.
    std::vector<std::unique_ptr<CTestThread>> threads;
    for (int t = 0; t < 4; ++t) {
      threads.push_back(std::make_unique<CTestThread>([&] {
        for (int i = 0; i < 20000; ++i) {
          EnterCriticalSection(&cs);
          ++counter;
          LeaveCriticalSection(&cs);
        }
        return 0u;
      }));
    }
  }
  EXPECT_EQ(counter, 80000);
  DeleteCriticalSection(&cs);
}

DWORD WINAPI ReturnParameter(LPVOID p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }
// ExitThread does not return, so there is no return statement and 77 becomes the exit code.
DWORD WINAPI CallsExitThread(LPVOID) { ExitThread(77); }
// Adds one to its parameter, so 5 gives exit code 6, which proves that both the parameter and the
// return value get through.
unsigned __stdcall CrtThread(void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)) + 1; }

TEST(KernelThreads, SuspendedStartExitCodesAndIds) {
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<LPVOID>(42), CREATE_SUSPENDED, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(GetThreadId(t), id);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(t, 50), WAIT_TIMEOUT);  // does not run while suspended
  // Returns the suspend count from before the call: 1 for a thread created suspended. After the
  // thread has ended the answer is 0, not a failure.
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(ResumeThread(t), 0u);
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
  CloseHandle(t);

  t = CreateThread(nullptr, 0, CallsExitThread, nullptr, 0, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 77u);
  CloseHandle(t);

  unsigned crtId = 0;
  // Gives the handle as an integer and leaves closing it to the caller, unlike _beginthread.
  HANDLE crt = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, CrtThread, reinterpret_cast<void*>(5), 0, &crtId));
  ASSERT_NE(crt, nullptr);
  EXPECT_NE(crtId, 0u);
  EXPECT_EQ(WaitForSingleObject(crt, kLong), WAIT_OBJECT_0);
  GetExitCodeThread(crt, &code);
  EXPECT_EQ(code, 6u);
  CloseHandle(crt);
}

DWORD WINAPI RecordsOwnId(LPVOID p) {
  static_cast<std::atomic<DWORD>*>(p)->store(GetCurrentThreadId());
  return 0;
}

// The id is known when CreateThread returns, also for a thread that has ended by then or has not
// run at all, and it is the one the thread itself sees.
TEST(KernelThreads, IdReturnedAtCreationIsTheThreadsOwn) {
  for (DWORD flags : {0u, static_cast<DWORD>(CREATE_SUSPENDED)}) {
    for (int round = 0; round < 50; ++round) {
      // The thread writes to this variable of the current round, so the round must not end before
      // the wait below has seen the thread finish.
      std::atomic<DWORD> seen{0};
      DWORD id = 0;
      HANDLE t = CreateThread(nullptr, 0, RecordsOwnId, &seen, flags, &id);
      ASSERT_NE(t, nullptr);
      ASSERT_NE(id, 0u);
      EXPECT_EQ(GetThreadId(t), id);
      if (flags == CREATE_SUSPENDED) {
        EXPECT_EQ(seen.load(), 0u);  // nothing ran yet
        EXPECT_EQ(ResumeThread(t), 1u);
      }
      ASSERT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
      EXPECT_EQ(seen.load(), id) << "flags " << flags << ", round " << round;
      EXPECT_EQ(GetThreadId(t), id);  // kept after the end
      CloseHandle(t);
    }
  }
}

TEST(KernelThreads, DescriptionBecomesTheKernelsThreadName) {
  // Runs on a thread of its own, so the name given here does not stick to the thread that runs the
  // other tests.
  std::thread([] {
    // The plain part has 14 bytes and the accented letter takes two in UTF-8. The limit of 15
    // would keep half of that letter, so the cut moves back to 14.
    EXPECT_EQ(SetThreadDescription(GetCurrentThread(), TEXT("qv-worker-name\u00e9x")), S_OK);
    // This path leads to the thread that opens it, so the name has to be read on the thread that
    // was renamed.
    std::ifstream comm("/proc/thread-self/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "qv-worker-name");  // 15 bytes at most, cut before a split character
    EXPECT_EQ(SetThreadDescription(GetCurrentThread(), nullptr), E_INVALIDARG);
  }).join();
}

TEST(KernelThreads, HandleClosedWhileRunningIsHarmless) {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct Args {
    HANDLE go, done;
  } args{go, done};
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* a = static_cast<Args*>(p);
        WaitForSingleObject(a->go, INFINITE);
        SetEvent(a->done);
        return 0;
      },
      &args, 0, nullptr);
  // The thread cannot have passed its wait on `go` yet, so its handle is certain to be closed
  // while it is still running.
  CloseHandle(t);
  SetEvent(go);
  // Once `done` is set the thread touches neither `args` nor the events again, so this wait stands
  // in for the join that is no longer possible.
  EXPECT_EQ(WaitForSingleObject(done, kLong), WAIT_OBJECT_0);

  CloseHandle(go);
  CloseHandle(done);
}

TEST(KernelCompletionPorts, QueueOrderTimeOutAndClose) {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  ASSERT_NE(port, nullptr);
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  // A value other than null, so that finding null afterwards proves the call wrote it. Null
  // together with FALSE says that no packet was taken from the queue.
  LPOVERLAPPED ov = reinterpret_cast<LPOVERLAPPED>(1);
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(ov, nullptr);
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 30));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WAIT_TIMEOUT));
  // Posts the pairs (10, 1), (20, 2) and (30, 3) as bytes and key; they have to come out in that
  // order.
  for (ULONG_PTR k = 1; k <= 3; ++k)
    EXPECT_TRUE(PostQueuedCompletionStatus(port, static_cast<DWORD>(k * 10), k, nullptr));
  for (ULONG_PTR k = 1; k <= 3; ++k) {
    EXPECT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 0));
    EXPECT_EQ(key, k);
    EXPECT_EQ(bytes, k * 10);
  }
  // A blocked receiver gets the packet posted later; one still blocked when the port closes fails.
  CTestThread receiver([&] {
    DWORD b;
    ULONG_PTR k;
    LPOVERLAPPED o;
    return GetQueuedCompletionStatus(port, &b, &k, &o, kLong) ? static_cast<DWORD>(k) : 0u;
  });
  WaitForWaiters(port, 1);
  PostQueuedCompletionStatus(port, 0, 99, nullptr);
  WaitForSingleObject(receiver.handle, INFINITE);
  DWORD code = 0;
  GetExitCodeThread(receiver.handle, &code);
  EXPECT_EQ(code, 99u);

  CTestThread orphan([&] {
    DWORD b;
    ULONG_PTR k;
    LPOVERLAPPED o;
    BOOL ok = GetQueuedCompletionStatus(port, &b, &k, &o, kLong);
    // The error code is returned from here because the main thread cannot read the last error of
    // another thread.
    return !ok ? GetLastError() : 0u;
  });
  WaitForWaiters(port, 1);
  // Closed on purpose while the thread is blocked on it: the close has to wake the receiver with
  // ERROR_ABANDONED_WAIT_0 long before kLong runs out.
  CloseHandle(port);
  WaitForSingleObject(orphan.handle, INFINITE);
  GetExitCodeThread(orphan.handle, &code);
  EXPECT_EQ(code, static_cast<DWORD>(ERROR_ABANDONED_WAIT_0));
}

TEST(KernelCom, ApartmentRecord) {
  // The record belongs to the thread, so a new thread is used to start without an apartment.
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    // A refused change of model does not count as an initialization: the record stands at 2 after
    // three calls, and two CoUninitialize calls empty it, giving -1. After that the other model
    // may be chosen.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    unsigned count = 0;
    EXPECT_EQ(qvp::CurrentApartment(&count), COINIT_APARTMENTTHREADED);
    EXPECT_EQ(count, 2u);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(qvp::CurrentApartment(&count), -1);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
  }).join();
}

}  // namespace
