// Threads for tab bodies: reused after their body, pumping their windows while they wait, ended by
// retirement (also after a body that still runs), by their idle time and beyond the waiting bound.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "TabThreadCache.h"

namespace {

// Bounds every wait that should end early, so a broken hand-over fails after 30 s instead of
// hanging. It also serves as the idle time, which keeps parked threads from ending on their own in
// the middle of a test.
constexpr DWORD GENEROUS_MS = 30000;

// Set when its thread ends.
struct CThreadEndSentinel {
  HANDLE event = nullptr;
  // Being thread_local, the object is destroyed as its thread exits, and that signals the event.
  // Threads that never armed it hold null and signal nothing. The event handle must stay open
  // until the thread has ended.
  ~CThreadEndSentinel() {
    if (event != nullptr) SetEvent(event);
  }
};
thread_local CThreadEndSentinel t_sentinel;

class CEvent {
 public:
  // Manual reset: once set it stays set, so one Set releases all 20 bodies of the bound test and a
  // later Wait still succeeds.
  CEvent() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~CEvent() { CloseHandle(m_event); }
  HANDLE Get() const { return m_event; }
  void Set() { SetEvent(m_event); }
  bool Wait(DWORD ms = GENEROUS_MS) { return WaitForSingleObject(m_event, ms) == WAIT_OBJECT_0; }

 private:
  HANDLE m_event;
};

// What a body does, run through the cache's plain function.
struct CBody {
  std::function<void()> run;
  // The context is the CBody's own address, so the CBody and whatever its lambda captures must
  // live until the body has finished.
  static void Call(void* context) { static_cast<CBody*>(context)->run(); }
};

// A body signals its event before its thread has parked again, so the count is polled rather than
// read once.
bool WaitingBecomes(size_t count) {
  const ULONGLONG deadline = GetTickCount64() + GENEROUS_MS;
  while (CTabThreadCache::Get().GetWaitingCountForTest() != count && GetTickCount64() < deadline) Sleep(1);
  return CTabThreadCache::Get().GetWaitingCountForTest() == count;
}

class TabThreadCache : public ::testing::Test {
 protected:
  // The tests share the cache behind Get(); threads parked by an earlier test would upset both the
  // counts and the thread ids compared here.
  void SetUp() override {
    CTabThreadCache::Get().Retire();
    CTabThreadCache::Get().SetIdleTimeoutForTest(GENEROUS_MS);
  }
  void TearDown() override {
    CTabThreadCache::Get().Retire();
    CTabThreadCache::Get().SetIdleTimeoutForTest(30000);
  }
};

constexpr UINT WM_PROBE = WM_USER + 7;
// The window procedure has no access to the test's locals, so the event is passed through this
// pointer, set before the window exists.
CEvent* g_probed = nullptr;

LRESULT CALLBACK ProbeWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_PROBE) {
    g_probed->Set();
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

TEST_F(TabThreadCache, AnEndedBodysThreadRunsTheNextBodyAndEachLiveBodyHasItsOwn) {
  std::atomic<DWORD> first{0}, second{0}, third{0};
  CEvent firstRan, secondRunning, release, thirdRan;
  CBody a{[&] {
    first = GetCurrentThreadId();
    firstRan.Set();
  }};
  ASSERT_TRUE(CTabThreadCache::Get().Run(&CBody::Call, &a));
  ASSERT_TRUE(firstRan.Wait());
  // Without this wait the first thread might not be parked yet, and the second body could land on
  // another thread.
  ASSERT_TRUE(WaitingBecomes(1));
  CBody b{[&] {
    second = GetCurrentThreadId();
    secondRunning.Set();
    release.Wait();
  }};
  ASSERT_TRUE(CTabThreadCache::Get().Run(&CBody::Call, &b));
  ASSERT_TRUE(secondRunning.Wait());
  EXPECT_EQ(second.load(), first.load());
  EXPECT_NE(second.load(), GetCurrentThreadId());
  // While the second body runs its thread serves no other.
  CBody c{[&] {
    third = GetCurrentThreadId();
    thirdRan.Set();
  }};
  ASSERT_TRUE(CTabThreadCache::Get().Run(&CBody::Call, &c));
  ASSERT_TRUE(thirdRan.Wait());
  EXPECT_NE(third.load(), second.load());
  release.Set();
  // Both threads parked also means that the bodies are done with the local events they captured.
  EXPECT_TRUE(WaitingBecomes(2));
}

// From at once to well past the time a thread looks for its next body before it sleeps: across the
// moment it goes to sleep, where a hand-over that wakes nobody would leave the body unrun.
TEST_F(TabThreadCache, ABodyHandedOverAtAnyMomentOfTheThreadsWaitRunsOnIt) {
  // Id of the thread that ran the first round; 0 stands for not known yet, as no thread has that
  // id.
  DWORD thread = 0;
  for (int i = 0; i < 200; ++i) {
    CEvent ran;
    std::atomic<DWORD> ranOn{0};
    CBody body{[&] {
      ranOn = GetCurrentThreadId();
      ran.Set();
    }};
    ASSERT_TRUE(CTabThreadCache::Get().Run(&CBody::Call, &body));
    ASSERT_TRUE(ran.Wait()) << i;
    if (thread == 0) thread = ranOn.load();
    EXPECT_EQ(ranOn.load(), thread) << i;
    // Parked again, the hand-over follows after a delay that grows with each round.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GENEROUS_MS);
    // Spins instead of calling WaitingBecomes, whose Sleep(1) would swamp delays measured in
    // microseconds.
    while (CTabThreadCache::Get().GetWaitingCountForTest() != 1 && std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_EQ(CTabThreadCache::Get().GetWaitingCountForTest(), 1u) << i;
    // Integer division gives 0 µs for rounds 0 and 1, and 99 µs for round 199.
    const auto handOver = std::chrono::steady_clock::now() + std::chrono::microseconds(i / 2);
    while (std::chrono::steady_clock::now() < handOver) {
    }
  }
}

TEST_F(TabThreadCache, AWaitingThreadDispatchesWhatIsPostedToItsWindows) {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &ProbeWindowProc;
  wc.lpszClassName = TEXT("TabThreadCacheProbe");
  ASSERT_NE(RegisterClassExW(&wc), 0);
  CEvent probed, made;
  g_probed = &probed;
  std::atomic<HWND> window{nullptr};
  CBody body{[&] {
    // A window belongs to the thread that creates it, so only this cache thread can dispatch the
    // message posted below.
    window =
        CreateWindowExW(0, TEXT("TabThreadCacheProbe"), nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    made.Set();
  }};
  ASSERT_TRUE(CTabThreadCache::Get().Run(&CBody::Call, &body));
  ASSERT_TRUE(made.Wait());
  ASSERT_NE(window.load(), nullptr);
  ASSERT_TRUE(WaitingBecomes(1));
  ASSERT_TRUE(PostMessageW(window.load(), WM_PROBE, 0, 0));
  EXPECT_TRUE(probed.Wait());
  EXPECT_EQ(CTabThreadCache::Get().GetWaitingCountForTest(), 1u);  // and it goes on waiting
  CTabThreadCache::Get().Retire();
  g_probed = nullptr;
}

TEST_F(TabThreadCache, RetireEndsWaitingThreadsAndARunningOneAfterItsBody) {
  CEvent waitingEnded, runningEnded, running, release, done;
  CBody blocked{[&] {
    // Armed inside the body because each thread has its own sentinel.
    t_sentinel.event = runningEnded.Get();
    running.Set();
    release.Wait();
  }};
  ASSERT_TRUE(CTabThreadCache::Get().Run(&CBody::Call, &blocked));
  ASSERT_TRUE(running.Wait());
  CBody quick{[&] {
    t_sentinel.event = waitingEnded.Get();
    done.Set();
  }};
  // The blocked body occupies its thread, so this one runs on a second thread, the one that parks.
  ASSERT_TRUE(CTabThreadCache::Get().Run(&CBody::Call, &quick));
  ASSERT_TRUE(done.Wait());
  ASSERT_TRUE(WaitingBecomes(1));
  CTabThreadCache::Get().Retire();
  EXPECT_EQ(CTabThreadCache::Get().GetWaitingCountForTest(), 0u);
  EXPECT_TRUE(waitingEnded.Wait());
  // A zero timeout only polls: the retired thread must still be inside its body.
  EXPECT_FALSE(runningEnded.Wait(0));
  release.Set();
  EXPECT_TRUE(runningEnded.Wait());
  EXPECT_EQ(CTabThreadCache::Get().GetWaitingCountForTest(), 0u);
}

TEST_F(TabThreadCache, AThreadEndsAfterItsIdleTimeAndBeyondTheWaitingBound) {
  {
    SCOPED_TRACE("idle time");
    CTabThreadCache::Get().SetIdleTimeoutForTest(20);
    CEvent ended;
    CBody body{[&] { t_sentinel.event = ended.Get(); }};
    ASSERT_TRUE(CTabThreadCache::Get().Run(&CBody::Call, &body));
    EXPECT_TRUE(ended.Wait());
    EXPECT_TRUE(WaitingBecomes(0));
    CTabThreadCache::Get().SetIdleTimeoutForTest(GENEROUS_MS);
  }
  {
    SCOPED_TRACE("waiting bound");
    constexpr size_t BODIES = 20;
    CEvent release, allRunning;
    std::atomic<size_t> runningCount{0};
    std::vector<CBody> bodies(BODIES, CBody{[&] {
                                // The atomic increment gives each body a different value, so
                                // exactly one sees 20 and sets the event.
                                if (++runningCount == BODIES) allRunning.Set();
                                release.Wait();
                              }});
    for (CBody& body : bodies) ASSERT_TRUE(CTabThreadCache::Get().Run(&CBody::Call, &body));
    ASSERT_TRUE(allRunning.Wait());
    EXPECT_EQ(CTabThreadCache::Get().GetWaitingCountForTest(), 0u);
    release.Set();
    // Of the 20 threads finishing together 16 stay parked, and the other four end instead of
    // waiting.
    EXPECT_TRUE(WaitingBecomes(16));
    CTabThreadCache::Get().Retire();
    EXPECT_TRUE(WaitingBecomes(0));
  }
}
