/*
 * Runs qv::CThread and qv::CComApartment on real threads and checks start, stop, exit codes and
 * COM apartments. A test subclass counts the start, run and exit hooks, and its thread body is a
 * replaceable functor. Options and functor are set before Start, because the new thread reads them
 * without a lock. Stop closes the object's own handle, so tests that look at the thread afterwards
 * duplicate that handle first.
 */
#include "qvThread.h"
#include <qvplatform/trace.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>

namespace {

// A thread whose steps are recorded and whose Run is given by the test.
class CTestThread : public qv::CThread {
 public:
  // Unless a test replaces it, the body blocks until a stop is requested. The 5 it returns lets a
  // test tell a real exit code from a zero left in a variable.
  std::function<DWORD(CTestThread&)> run = [](CTestThread& t) {
    WaitForSingleObject(t.GetStopEvent(), INFINITE);
    return 5u;
  };
  BOOL startResult = TRUE;
  std::atomic<int> runs{0};
  std::atomic<int> starts{0};
  std::atomic<int> exits{0};
  // Starts at -2, because -1 is already the answer for a thread without an apartment; -2 therefore
  // means that OnThreadStart did not run.
  std::atomic<int> apartment{-2};
  // Points to a flag outside the object, which can still be read once an auto-deleting thread has
  // destroyed the object.
  std::atomic<bool>* deleted = nullptr;
  // A plain string written by the new thread, so read it only after a Start with waitForStartup
  // has returned.
  std::string name;

  // The stop has to happen here and not in a base destructor: by then run and the counters would
  // be gone while the thread could still use them. With autoDelete the object goes as its own
  // thread ends, and a wait for that thread from there could not finish.
  ~CTestThread() override {
    if (!GetOptions().autoDelete) Stop(INFINITE);
    if (deleted != nullptr) *deleted = true;
  }

 protected:
  BOOL OnThreadStart() override {
    ++starts;
    unsigned count = 0;
    apartment = qvp::CurrentApartment(&count);
    // On a system without this file the stream fails to open, getline leaves name empty and the
    // name check is skipped.
    std::ifstream comm("/proc/thread-self/comm");
    std::getline(comm, name);
    return startResult;
  }
  DWORD Run() override {
    ++runs;
    return run(*this);
  }
  void OnThreadExit() override { ++exits; }
};

TEST(Thread, StopOfANeverStartedThreadSucceedsAtOnce) {
  CTestThread t;
  EXPECT_FALSE(t.IsRunning());
  // A timeout of zero is enough, since there is no thread to wait for.
  EXPECT_TRUE(t.Stop(0));
  EXPECT_TRUE(t.Wait(0));
  EXPECT_EQ(t.Resume(), static_cast<DWORD>(-1));
}

TEST(Thread, RunsUntilStoppedWithItsExitCodeApartmentAndName) {
  struct Case {
    BOOL useCreateThread;
    qv::ComApartmentMode mode;
    // The COINIT value that the thread itself sees in OnThreadStart, or -1 for no apartment.
    // Default is expected to give the multithreaded one.
    int expected;
  } cases[] = {{FALSE, qv::ComApartmentMode::None, -1},
               {TRUE, qv::ComApartmentMode::Default, COINIT_MULTITHREADED},
               {FALSE, qv::ComApartmentMode::MultiThreaded, COINIT_MULTITHREADED},
               {TRUE, qv::ComApartmentMode::ApartmentThreaded, COINIT_APARTMENTTHREADED}};
  for (const Case& c : cases) {
    CTestThread t;
    t.GetOptions().useCreateThread = c.useCreateThread;
    t.GetOptions().apartment = c.mode;
    t.GetOptions().waitForStartup = TRUE;
    t.GetOptions().threadName = TEXT("qv-worker-thread-name");
    ASSERT_TRUE(t.Start());
    EXPECT_TRUE(t.IsRunning());
    EXPECT_NE(t.GetThreadId(), 0u);
    EXPECT_EQ(t.apartment.load(), c.expected);
    // Where the system shows thread names as a file (Linux keeps 15 bytes of it).
    if (!t.name.empty()) {
      // The name set above has 21 characters; its first 15 are "qv-worker-threa".
      EXPECT_EQ(t.name, "qv-worker-threa");
    }
    // The exit code is read after Stop has closed the object's handle, so it needs a handle of its
    // own.
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), t.GetThreadHandle(), GetCurrentProcess(), &copy, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    EXPECT_TRUE(t.Stop(10000));
    EXPECT_EQ(t.GetThreadHandle(), nullptr);
    DWORD code = 0;
    WaitForSingleObject(copy, INFINITE);
    GetExitCodeThread(copy, &code);
    EXPECT_EQ(code, 5u);
    CloseHandle(copy);
    EXPECT_EQ(t.exits.load(), 1);
  }
}

TEST(Thread, FailedStartUpSkipsRunButCallsExit) {
  CTestThread t;
  t.startResult = FALSE;
  t.GetOptions().waitForStartup = TRUE;
  // With the handshake, Start returns the result of OnThreadStart and not merely that of the
  // creation.
  EXPECT_FALSE(t.Start());
  EXPECT_TRUE(t.Wait(10000));
  EXPECT_EQ(t.runs.load(), 0);
  EXPECT_EQ(t.exits.load(), 1);
  // Nobody called Stop here: the failed start-up alone leaves the stop request set.
  EXPECT_TRUE(t.IsStopRequested());
}

TEST(Thread, UnknownApartmentEndsTheThreadAtOnce) {
  CTestThread t;
  // 7 is no valid mode. The thread ends before OnThreadStart, so OnThreadExit is not called
  // either, unlike after a start hook that returned FALSE.
  t.GetOptions().apartment = static_cast<qv::ComApartmentMode>(7);
  t.GetOptions().waitForStartup = TRUE;
  EXPECT_FALSE(t.Start());
  EXPECT_TRUE(t.Wait(10000));
  EXPECT_EQ(t.starts.load(), 0);
  EXPECT_EQ(t.exits.load(), 0);

  // Without the handshake, Start only reports the creation.
  CTestThread quiet;
  quiet.GetOptions().apartment = static_cast<qv::ComApartmentMode>(7);
  EXPECT_TRUE(quiet.Start());
  EXPECT_TRUE(quiet.Wait(10000));
  EXPECT_EQ(quiet.starts.load(), 0);
}

TEST(Thread, StopThatTimesOutLeavesTheThreadRunning) {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto* t = new CTestThread();
  t->run = [&](CTestThread&) {
    WaitForSingleObject(release, INFINITE);  // ignores the stop event
    SetEvent(finished);
    return 0u;
  };
  ASSERT_TRUE(t->Start());
  // Stop closes the object's handle even when it times out, so only this copy can show later that
  // the thread has really ended.
  HANDLE copy = nullptr;
  DuplicateHandle(GetCurrentProcess(), t->GetThreadHandle(), GetCurrentProcess(), &copy, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  ULONGLONG start = GetTickCount64();
  EXPECT_FALSE(t->Stop(300));
  // The margin of 10 ms allows for the coarse steps of GetTickCount64.
  EXPECT_GE(GetTickCount64() - start, 290u);
  EXPECT_EQ(t->GetThreadHandle(), nullptr);  // closed anyway
  EXPECT_GE(capture.Count(TRACE_LEVEL_ERROR), 1u);
  EXPECT_EQ(WaitForSingleObject(finished, 0), WAIT_TIMEOUT);  // still running
  SetEvent(release);
  // The event is set while the thread is still inside Run, so it does not yet permit the delete;
  // the wait on the copy below does.
  EXPECT_EQ(WaitForSingleObject(finished, 10000), WAIT_OBJECT_0);
  // The object may go once its thread has ended.
  EXPECT_EQ(WaitForSingleObject(copy, 10000), WAIT_OBJECT_0);
  CloseHandle(copy);
  delete t;
  CloseHandle(release);
  CloseHandle(finished);
}

TEST(Thread, SecondStartStopsTheFirstRun) {
  CTestThread t;
  ASSERT_TRUE(t.Start());
  DWORD first = t.GetThreadId();
  HANDLE firstHandle = nullptr;
  DuplicateHandle(GetCurrentProcess(), t.GetThreadHandle(), GetCurrentProcess(), &firstHandle, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  ASSERT_TRUE(t.Start());
  EXPECT_EQ(WaitForSingleObject(firstHandle, 0), WAIT_OBJECT_0);  // ended before the second began
  EXPECT_NE(t.GetThreadId(), first);
  EXPECT_TRUE(t.IsRunning());
  // The implied stop of the first run had set the request; the second Start must clear it, or the
  // new body would return at once.
  EXPECT_FALSE(t.IsStopRequested());
  CloseHandle(firstHandle);
}

TEST(Thread, AutoDeleteThreadDeletesItself) {
  // Both ways out must delete the object: a normal run, and an apartment failure that ends the
  // thread before any hook.
  for (auto mode : {qv::ComApartmentMode::None, static_cast<qv::ComApartmentMode>(9)}) {
    std::atomic<bool> deleted{false};
    auto* t = new CTestThread();
    t->deleted = &deleted;
    t->run = [](CTestThread&) { return 0u; };
    t->GetOptions().autoDelete = TRUE;
    t->GetOptions().apartment = mode;
    t->GetOptions().waitForStartup = TRUE;
    // From here on the object may vanish at any moment, so t is not touched again and only the
    // outer flag is polled, for at least ten seconds.
    EXPECT_EQ(t->Start(), mode == qv::ComApartmentMode::None ? TRUE : FALSE);
    for (int i = 0; i < 10000 && !deleted; ++i) Sleep(1);
    EXPECT_TRUE(deleted.load());
  }
}

TEST(ComApartment, ModesAndOwnerThread) {
  // COM is initialised per thread, so a fresh thread gives a known start and leaves the test
  // runner's own thread as it was.
  std::thread([] {
    qv::CComApartment first;
    EXPECT_EQ(first.Initialize(qv::ComApartmentMode::ApartmentThreaded), S_OK);
    qv::CComApartment second;
    // S_FALSE means that the apartment existed already. It still counts as an initialisation and
    // needs its own Uninitialize.
    EXPECT_EQ(second.Initialize(qv::ComApartmentMode::ApartmentThreaded), S_FALSE);
    qv::CComApartment other;
    EXPECT_EQ(other.Initialize(qv::ComApartmentMode::MultiThreaded), RPC_E_CHANGED_MODE);
    EXPECT_EQ(other.GetMode(), qv::ComApartmentMode::None);
    EXPECT_EQ(other.Initialize(static_cast<qv::ComApartmentMode>(4)), E_FAIL);
    std::thread([&] { second.Uninitialize(); }).join();  // refused on another thread
    EXPECT_EQ(second.GetMode(), qv::ComApartmentMode::ApartmentThreaded);
    unsigned count = 0;
    qvp::CurrentApartment(&count);
    // Only first and second count; the two failed calls on other added nothing, and the refused
    // Uninitialize removed nothing.
    EXPECT_EQ(count, 2u);
    second.Uninitialize();
    first.Uninitialize();
    EXPECT_EQ(qvp::CurrentApartment(&count), -1);
  }).join();
}

}  // namespace
