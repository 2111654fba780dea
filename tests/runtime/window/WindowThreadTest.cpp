/*
 * Checks qv::CWindowThread, which runs a hidden window and its message loop on a thread of its
 * own, from Start to Stop. CTestWindowThread overrides the callbacks and records them as text
 * entries; the tests compare their order and look at whether the window and its class still exist.
 * Entries are added on the window thread and read on the test thread, so the log is kept under a
 * mutex. Two private messages hold the window procedure inside a wait, and the `entered` event
 * tells the test when to call Stop.
 */
#include "qvMessageLock.h"
#include "qvWindowThread.h"
#include <qvplatform/trace.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr DWORD kLong = 10000;  // generous bound for what must happen

constexpr UINT WM_PUMPING_WAIT = WM_USER + 1;  // the window procedure does a pumping wait
constexpr UINT WM_BLOCK = WM_USER + 2;         // the window procedure blocks until released

// Manual reset, so a Wait that comes after the SetEvent still succeeds.
struct CEvent {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~CEvent() { CloseHandle(h); }
  bool Wait(DWORD ms = kLong) { return WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }
};

class CTestWindowThread : public qv::CWindowThread {
 public:
  // Stops the thread while this class's members and overrides still exist; in the base destructor
  // the log and the events would already be gone.
  ~CTestWindowThread() override { StopAndReset(); }

  // Returns a copy made under the lock, so the caller can compare it while the thread goes on
  // adding entries.
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_log;
  }
  CEvent entered;  // the window procedure took WM_PUMPING_WAIT or WM_BLOCK
  CEvent release;  // ends WM_BLOCK
  BOOL queryAnswer = TRUE;

 protected:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_log.push_back(entry);
  }
  DWORD Run() override {
    // The entry follows the base loop, so its absence from the log shows that Run was not entered.
    DWORD exitCode = CWindowThread::Run();
    Add("Run ends " + std::to_string(exitCode));
    return exitCode;
  }
  void OnThreadExit() override {
    CWindowThread::OnThreadExit();
    Add("OnThreadExit");
  }
  void OnDestroy() override { Add("OnDestroy"); }
  BOOL OnQueryEndSession() override { return queryAnswer; }
  void OnEndSession(bool ending, bool shutdown) override {
    Add(std::string("OnEndSession ") + (ending ? "ending" : "cancelled") + (shutdown ? " shutdown" : " logoff"));
  }
  // WM_CLOSE and WM_DESTROY are logged before the base class handles them, so the log shows the
  // order of arrival even when one message leads to the next. The two private messages end here
  // and do not reach the base.
  LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override {
    switch (message) {
      case WM_CLOSE: Add("WM_CLOSE"); break;
      case WM_DESTROY: Add("WM_DESTROY"); break;
      case WM_PUMPING_WAIT: {
        SetEvent(entered.h);
        // Takes the WM_CLOSE and the WM_QUIT that follows it, then ends by its time-out.
        qv::CMessageLock lock(TRUE, FALSE);
        DWORD result = lock.WaitOne(release.h, 300);
        Add("pumping wait " + std::to_string(result));
        return 0;
      }
      case WM_BLOCK:
        SetEvent(entered.h);
        // A plain wait dispatches no posted messages, so a close request stays unhandled until
        // `release` is set.
        WaitForSingleObject(release.h, INFINITE);
        return 0;
    }
    return CWindowThread::WindowProc(hwnd, message, wParam, lParam);
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_log;
};

bool ClassExists(LPCWSTR name) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  // Only success matters: the call fails for a name that is not registered, and the data in wc is
  // dropped.
  return GetClassInfoExW(GetModuleHandleW(nullptr), name, &wc) != FALSE;
}

TEST(WindowThread, StartNeedsBothNames) {
  CTestWindowThread thread;
  EXPECT_FALSE(thread.Start(TEXT(""), TEXT("name")));
  EXPECT_FALSE(thread.Start(TEXT("WindowThreadTest.Names"), nullptr));
  // No handle and no class: a refused Start leaves nothing to clean up.
  EXPECT_EQ(thread.GetThreadHandle(), nullptr);
  EXPECT_FALSE(ClassExists(TEXT("WindowThreadTest.Names")));
}

TEST(WindowThread, StopRunsTheShutDownChainAndUnregistersTheClass) {
  // Must exist before Start, since the expected trace is written while the thread starts.
  qvp::CTraceCapture traces(TRACE_LEVEL_INFORMATION);
  CTestWindowThread thread;
  ASSERT_TRUE(thread.Start(TEXT("WindowThreadTest.Chain"), TEXT("chain")));
  HWND window = thread.GetWindowHandle();
  ASSERT_TRUE(IsWindow(window));
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(GetParent(window), nullptr);
  EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), thread.GetThreadId());
  EXPECT_TRUE(ClassExists(TEXT("WindowThreadTest.Chain")));
  EXPECT_TRUE(traces.Contains("input method off for thread " + std::to_string(thread.GetThreadId())));

  EXPECT_TRUE(thread.Stop(kLong));
  // Each step leads to the next: the close destroys the window, the loop then ends with code 0,
  // and OnThreadExit comes last.
  EXPECT_EQ(thread.Log(),
            (std::vector<std::string>{"WM_CLOSE", "WM_DESTROY", "OnDestroy", "Run ends 0", "OnThreadExit"}));
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(thread.GetWindowHandle(), nullptr);
  EXPECT_FALSE(ClassExists(TEXT("WindowThreadTest.Chain")));
}

TEST(WindowThread, StartOfARunningThreadStopsTheFirstRun) {
  CTestWindowThread thread;
  ASSERT_TRUE(thread.Start(TEXT("WindowThreadTest.First"), TEXT("first")));
  HWND first = thread.GetWindowHandle();
  ASSERT_TRUE(thread.Start(TEXT("WindowThreadTest.Again"), TEXT("again")));
  EXPECT_FALSE(IsWindow(first));
  EXPECT_FALSE(ClassExists(TEXT("WindowThreadTest.First")));
  EXPECT_TRUE(IsWindow(thread.GetWindowHandle()));
  // The second run has logged nothing yet, so the last entry is the end of the first run, which
  // was over before the second Start returned.
  EXPECT_EQ(thread.Log().back(), "OnThreadExit");
  EXPECT_TRUE(thread.Stop(kLong));
}

LRESULT CALLBACK RefusingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // A FALSE answer to WM_NCCREATE makes CreateWindowExW fail and return null.
  return message == WM_NCCREATE ? FALSE : DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST(WindowThread, FailedWindowCreationFailsStartAndSkipsRun) {
  // A class registered elsewhere whose windows cannot be created.
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = RefusingProc;
  wc.lpszClassName = TEXT("WindowThreadTest.Refusing");
  ASSERT_NE(RegisterClassExW(&wc), 0);
  CTestWindowThread thread;
  EXPECT_FALSE(thread.Start(TEXT("WindowThreadTest.Refusing"), TEXT("refused")));
  EXPECT_TRUE(thread.Wait(kLong));
  // The thread did start and end, but without "Run ends" the message loop was skipped.
  EXPECT_EQ(thread.Log(), std::vector<std::string>{"OnThreadExit"});
  EXPECT_EQ(thread.GetWindowHandle(), nullptr);
  EXPECT_TRUE(UnregisterClassW(TEXT("WindowThreadTest.Refusing"), nullptr));  // not the thread's to remove
}

TEST(WindowThread, SessionEndNotifications) {
  CTestWindowThread thread;
  // Set before Start because the window thread reads it without a lock.
  thread.queryAnswer = FALSE;
  ASSERT_TRUE(thread.Start(TEXT("WindowThreadTest.Session"), TEXT("session")));
  EXPECT_EQ(SendMessageW(thread.GetWindowHandle(), WM_QUERYENDSESSION, 0, 0), FALSE);
  // SendMessageW returns after the window thread has handled the message, so the log order is
  // fixed. wParam gives ending or cancelled; lParam gives logoff when it has ENDSESSION_LOGOFF and
  // shutdown when it is 0, so FALSE with 0 logs "cancelled shutdown".
  SendMessageW(thread.GetWindowHandle(), WM_ENDSESSION, TRUE, static_cast<LPARAM>(ENDSESSION_LOGOFF));
  SendMessageW(thread.GetWindowHandle(), WM_ENDSESSION, TRUE, 0);
  SendMessageW(thread.GetWindowHandle(), WM_ENDSESSION, FALSE, 0);
  EXPECT_TRUE(thread.Stop(kLong));
  std::vector<std::string> log = thread.Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "OnEndSession ending logoff");
  EXPECT_EQ(log[1], "OnEndSession ending shutdown");
  EXPECT_EQ(log[2], "OnEndSession cancelled shutdown");
}

TEST(WindowThread, SecondThreadOfAClassUsesItAndLeavesItRegistered) {
  CTestWindowThread first, second;
  ASSERT_TRUE(first.Start(TEXT("WindowThreadTest.Shared"), TEXT("first")));
  ASSERT_TRUE(second.Start(TEXT("WindowThreadTest.Shared"), TEXT("second")));
  // The second thread stops first, to show that the class goes with the thread that registered it
  // and not with whichever stops first.
  EXPECT_TRUE(second.Stop(kLong));
  EXPECT_TRUE(ClassExists(TEXT("WindowThreadTest.Shared")));  // the first still owns it
  EXPECT_TRUE(first.Stop(kLong));
  EXPECT_FALSE(ClassExists(TEXT("WindowThreadTest.Shared")));
}

TEST(WindowThread, QuitTakenByAPumpingWaitStillEndsTheLoop) {
  CTestWindowThread thread;
  ASSERT_TRUE(thread.Start(TEXT("WindowThreadTest.PumpingQuit"), TEXT("pumping")));
  ASSERT_TRUE(PostMessageW(thread.GetWindowHandle(), WM_PUMPING_WAIT, 0, 0));
  // Makes sure the window procedure has been entered before Stop, so that the close is taken by
  // the nested wait and not by the main loop.
  ASSERT_TRUE(thread.entered.Wait());
  EXPECT_TRUE(thread.Stop(kLong));
  // The window is destroyed inside the nested wait, so "pumping wait" comes after "OnDestroy".
  // `release` is never set, hence WAIT_TIMEOUT. "Run ends 0" shows that the outer loop still got
  // the quit.
  EXPECT_EQ(thread.Log(),
            (std::vector<std::string>{"WM_CLOSE", "WM_DESTROY", "OnDestroy",
                                      "pumping wait " + std::to_string(WAIT_TIMEOUT), "Run ends 0", "OnThreadExit"}));
}

TEST(WindowThread, StopOfABlockedThreadGivesUpAfterItsTimeOut) {
  CTestWindowThread thread;
  ASSERT_TRUE(thread.Start(TEXT("WindowThreadTest.Blocked"), TEXT("blocked")));
  HANDLE handle = nullptr;
  // A handle of the test's own stays valid whatever the thread object does with its handle when
  // Stop gives up.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), thread.GetThreadHandle(), GetCurrentProcess(), &handle, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  ASSERT_TRUE(PostMessageW(thread.GetWindowHandle(), WM_BLOCK, 0, 0));
  ASSERT_TRUE(thread.entered.Wait());
  EXPECT_FALSE(thread.Stop(200));
  // The thread was left running; once released it finishes its shut-down by itself.
  SetEvent(thread.release.h);
  // Waits for the real end of the thread, which still uses the members of `thread`, before the log
  // is read and the object destroyed.
  EXPECT_EQ(WaitForSingleObject(handle, kLong), WAIT_OBJECT_0);
  CloseHandle(handle);
  EXPECT_EQ(thread.Log().back(), "OnThreadExit");
}

}  // namespace
