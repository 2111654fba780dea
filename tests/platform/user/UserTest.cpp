#include <qvplatform/kernel.h>
#include <qvplatform/user.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kLong = 10000;  // generous bound for what must happen

// What the test window procedure saw, in order.
struct CLog {
  std::mutex lock;
  std::vector<UINT> messages;
  std::vector<DWORD> threads;
  void Add(UINT message) {
    std::lock_guard<std::mutex> guard(lock);
    messages.push_back(message);
    threads.push_back(GetCurrentThreadId());
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock);
    messages.clear();
    threads.clear();
  }
  std::vector<UINT> Messages() {
    std::lock_guard<std::mutex> guard(lock);
    return messages;
  }
};
CLog* g_log = nullptr;
LRESULT g_createResult = 0;
std::atomic<int> g_sentAnswered{0};

LRESULT CALLBACK LoggingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (g_log != nullptr) g_log->Add(message);
  if (message == WM_CREATE) return g_createResult;
  if (message == WM_USER + 100) return static_cast<LRESULT>(wParam * 2);
  if (message == WM_USER + 102) return ++g_sentAnswered;
  if (message == WM_USER + 101) {
    // Sends back to the window given in lParam while the first sender still waits for us.
    return SendMessageW(reinterpret_cast<HWND>(lParam), WM_USER + 100, wParam + 1, 0) + 1;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// A registered class for one test, unregistered at its end.
struct CTestClass {
  std::basic_string<WCHAR> name;
  ATOM atom = 0;
  explicit CTestClass(const WCHAR* className, WNDPROC proc = LoggingProc) : name(className) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = proc;
    wc.lpszClassName = name.c_str();
    atom = RegisterClassExW(&wc);
  }
  ~CTestClass() { UnregisterClassW(name.c_str(), nullptr); }
  HWND Create(HWND parent = nullptr, DWORD style = 0, LPVOID param = nullptr) {
    return CreateWindowExW(0, name.c_str(), TEXT("test"), style, 0, 0, 0, 0, parent, nullptr, nullptr, param);
  }
};

struct CEvent {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~CEvent() { CloseHandle(h); }
  void Set() { SetEvent(h); }
  bool Wait(DWORD ms = kLong) { return WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }
};

// A thread with a message queue that runs `body` once its queue exists.
struct CQueueThread {
  CEvent ready;
  DWORD id = 0;
  std::thread thread;
  template <class F>
  explicit CQueueThread(F body) {
    thread = std::thread([this, body] {
      MSG msg;
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
      id = GetCurrentThreadId();
      ready.Set();
      body();
    });
    ready.Wait();
  }
  ~CQueueThread() {
    if (thread.joinable()) thread.join();
  }
};

TEST(UserClasses, RegisterLookUpAndUnregisterOnlyWithoutWindows) {
  CTestClass cls(TEXT("UserTest.Classes"));
  ASSERT_NE(cls.atom, 0);

  WNDCLASSEXW again{};
  again.cbSize = sizeof(again);
  again.lpfnWndProc = LoggingProc;
  again.lpszClassName = TEXT("usertest.CLASSES");  // names compare without case
  EXPECT_EQ(RegisterClassExW(&again), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
  again.cbSize = 0;
  EXPECT_EQ(RegisterClassExW(&again), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  WNDCLASSEXW info{};
  info.cbSize = sizeof(info);
  EXPECT_EQ(GetClassInfoExW(nullptr, TEXT("UserTest.Classes"), &info), cls.atom);
  EXPECT_EQ(info.lpfnWndProc, &LoggingProc);
  EXPECT_EQ(GetClassInfoExW(nullptr, MAKEINTATOM(cls.atom), &info), cls.atom);
  EXPECT_FALSE(GetClassInfoExW(nullptr, TEXT("UserTest.NoSuchClass"), &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));

  HWND hwnd = cls.Create();
  ASSERT_NE(hwnd, nullptr);
  EXPECT_FALSE(UnregisterClassW(TEXT("UserTest.Classes"), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
  EXPECT_TRUE(DestroyWindow(hwnd));
  EXPECT_TRUE(UnregisterClassW(TEXT("UserTest.Classes"), nullptr));
  EXPECT_FALSE(UnregisterClassW(TEXT("UserTest.Classes"), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
  EXPECT_EQ(CreateWindowExW(0, TEXT("UserTest.Classes"), nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
}

// Window threads register and unregister their class on every start and stop, for as long as the
// process runs.
TEST(UserClasses, AtomsStayInTheirRangeAndNeverNameTwoClasses) {
  CTestClass kept(TEXT("UserTest.KeptClass"));
  ASSERT_NE(kept.atom, 0);
  for (int i = 0; i < 0x10001; ++i) {
    CTestClass passing(TEXT("UserTest.PassingClass"));
    ASSERT_GE(passing.atom, 0xC000) << i;
    ASSERT_NE(passing.atom, kept.atom) << i;
  }
  WNDCLASSEXW info{};
  info.cbSize = sizeof(info);
  EXPECT_EQ(GetClassInfoExW(nullptr, MAKEINTATOM(kept.atom), &info), kept.atom);
}

TEST(UserWindows, CreationAndDestructionMessagesInWindowsOrder) {
  CLog log;
  g_log = &log;
  CTestClass cls(TEXT("UserTest.Lifecycle"));
  HWND parent = cls.Create();
  HWND child = cls.Create(parent, WS_CHILD);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(GetParent(child), parent);
  EXPECT_EQ(GetWindow(parent, GW_CHILD), child);
  EXPECT_EQ(SetWindowLongPtrW(parent, GWLP_USERDATA, 42), 0);
  EXPECT_EQ(GetWindowLongPtrW(parent, GWLP_USERDATA), 42);
  EXPECT_EQ(GetWindowLongPtrW(parent, 12345), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(parent, &pid), GetCurrentThreadId());
  EXPECT_EQ(pid, GetCurrentProcessId());

  log.Clear();
  EXPECT_TRUE(DestroyWindow(parent));
  // WM_DESTROY parent first, WM_NCDESTROY child first.
  EXPECT_EQ(log.Messages(), (std::vector<UINT>{WM_DESTROY, WM_DESTROY, WM_NCDESTROY, WM_NCDESTROY}));
  EXPECT_FALSE(IsWindow(parent));
  EXPECT_FALSE(IsWindow(child));
  EXPECT_FALSE(DestroyWindow(parent));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));

  // WM_CREATE answering -1 fails the creation and destroys the window.
  log.Clear();
  g_createResult = -1;
  EXPECT_EQ(cls.Create(), nullptr);
  g_createResult = 0;
  EXPECT_EQ(log.Messages(), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));

  // WM_CLOSE through DefWindowProcW destroys the window.
  HWND closing = cls.Create();
  EXPECT_EQ(SendMessageW(closing, WM_CLOSE, 0, 0), 0);
  EXPECT_FALSE(IsWindow(closing));
  g_log = nullptr;
}

TEST(UserWindows, OnlyTheOwnerThreadDestroysAndWindowsEndWithTheirThread) {
  CTestClass cls(TEXT("UserTest.Threads"));
  HWND mine = cls.Create();
  HWND theirs = nullptr;
  {
    CQueueThread other([&] {
      theirs = cls.Create();
      EXPECT_FALSE(DestroyWindow(mine));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    });
  }
  EXPECT_NE(theirs, nullptr);
  EXPECT_FALSE(IsWindow(theirs));  // gone with its thread
  EXPECT_TRUE(IsWindow(mine));
  EXPECT_TRUE(DestroyWindow(mine));
  EXPECT_TRUE(UnregisterClassW(TEXT("UserTest.Threads"), nullptr));
}

// Holds the ending thread in its thread storage's destructors until the test has looked.
struct CExitBlocker {
  HANDLE release = nullptr;
  ~CExitBlocker() {
    if (release != nullptr) WaitForSingleObject(release, kLong);
  }
};
thread_local CExitBlocker t_exitBlocker;

struct CEndingWindow {
  CTestClass* cls;
  HANDLE release;
  HWND hwnd = nullptr;
};

DWORD WINAPI CreateWindowAndEnd(LPVOID parameter) {
  auto* ending = static_cast<CEndingWindow*>(parameter);
  ending->hwnd = ending->cls->Create();
  t_exitBlocker.release = ending->release;  // constructed after the queue: destroyed before it
  return 0;
}

TEST(UserWindows, AThreadsWindowsAndQueueEndBeforeItsHandleIsSignalled) {
  CTestClass cls(TEXT("UserTest.EndOrder"));
  CEvent release;
  CEndingWindow ending{&cls, release.h};
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, CreateWindowAndEnd, &ending, 0, &id);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, kLong), WAIT_OBJECT_0);
  EXPECT_NE(ending.hwnd, nullptr);
  EXPECT_FALSE(IsWindow(ending.hwnd));
  EXPECT_FALSE(PostThreadMessageW(id, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
  EXPECT_TRUE(UnregisterClassW(TEXT("UserTest.EndOrder"), nullptr));
  release.Set();
  CloseHandle(thread);
}

TEST(UserMessages, SentThenPostedThenQuitThenTimer) {
  CLog log;
  g_log = &log;
  CTestClass cls(TEXT("UserTest.Order"));
  HWND hwnd = cls.Create();
  log.Clear();

  ASSERT_NE(SetTimer(hwnd, 7, 10, nullptr), 0u);
  // Wait until the timer is due.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, kLong, QS_TIMER, 0), WAIT_OBJECT_0);
  PostQuitMessage(3);
  ASSERT_TRUE(PostMessageW(hwnd, WM_USER + 1, 0, 0));
  std::thread sender([&] { EXPECT_EQ(SendMessageW(hwnd, WM_USER + 100, 21, 0), 42); });
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, kLong, QS_SENDMESSAGE, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0);

  MSG msg{};
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(log.Messages(), std::vector<UINT>{WM_USER + 100});  // the sent message ran inside GetMessageW
  EXPECT_EQ(log.threads.front(), GetCurrentThreadId());
  EXPECT_EQ(msg.message, WM_USER + 1);
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 3u);
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(msg.hwnd, hwnd);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // one WM_TIMER per period
  sender.join();
  EXPECT_TRUE(KillTimer(hwnd, 7));
  EXPECT_FALSE(KillTimer(hwnd, 7));
  DestroyWindow(hwnd);
  g_log = nullptr;
}

TEST(UserMessages, PeekFiltersAndNoRemove) {
  MSG msg{};
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  PostThreadMessageW(GetCurrentThreadId(), WM_USER + 1, 1, 0);
  PostThreadMessageW(GetCurrentThreadId(), WM_USER + 2, 2, 0);
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 2, WM_USER + 2, PM_NOREMOVE));
  EXPECT_EQ(msg.wParam, 2u);
  EXPECT_TRUE(PeekMessageW(&msg, (HWND)(LONG_PTR)-1, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 1u);
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 2u);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST(UserMessages, PostingLimitsAndThreadsWithoutQueue) {
  std::thread noQueue([] {
    DWORD self = GetCurrentThreadId();
    std::thread([self] {
      EXPECT_FALSE(PostThreadMessageW(self, WM_USER, 0, 0));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    }).join();
  });
  noQueue.join();

  CEvent filled, drained, done;
  CQueueThread target([&] {
    filled.Wait();
    MSG msg;
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    drained.Set();
    done.Wait();
  });
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(PostThreadMessageW(target.id, WM_USER, i, 0)) << i;
  EXPECT_FALSE(PostThreadMessageW(target.id, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
  EXPECT_EQ(qvp::GetPostedMessageCount(target.id), 10000u);
  filled.Set();
  ASSERT_TRUE(drained.Wait());
  EXPECT_TRUE(PostThreadMessageW(target.id, WM_USER, 0, 0));
  done.Set();
}

TEST(UserMessages, CrossThreadSendRunsOnTheWindowThreadAndNests) {
  CLog log;
  g_log = &log;
  CTestClass cls(TEXT("UserTest.Send"));
  HWND mine = cls.Create();
  HWND theirs = nullptr;
  CEvent stop, created;
  CQueueThread window([&] {
    theirs = cls.Create();
    created.Set();
    HANDLE h = stop.h;
    // Waits for messages and the stop event; sent messages run in PeekMessageW.
    while (MsgWaitForMultipleObjectsEx(1, &h, kLong, QS_ALLINPUT, MWMO_INPUTAVAILABLE) == WAIT_OBJECT_0 + 1) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
  });
  ASSERT_TRUE(created.Wait());
  log.Clear();
  EXPECT_EQ(SendMessageW(theirs, WM_USER + 100, 5, 0), 10);
  // The window thread sends back to our window while we wait; that runs here.
  EXPECT_EQ(SendMessageW(theirs, WM_USER + 101, 5, reinterpret_cast<LPARAM>(mine)), 13);
  ASSERT_EQ(log.threads.size(), 3u);
  EXPECT_EQ(log.threads[0], window.id);
  EXPECT_EQ(log.threads[1], window.id);
  EXPECT_EQ(log.threads[2], GetCurrentThreadId());
  stop.Set();
  window.thread.join();
  // The window went with its thread: sending fails.
  SetLastError(0);
  EXPECT_EQ(SendMessageW(theirs, WM_USER + 100, 5, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  DestroyWindow(mine);
  g_log = nullptr;
}

// A message sent while the target's PeekMessageW is finishing must still wake its next wait.
TEST(UserMessages, MessagesSentDuringAPeekWakeTheNextWait) {
  CTestClass cls(TEXT("UserTest.SendRace"));
  constexpr int kSenders = 3;
  constexpr int kPerSender = 2000;
  HWND target = nullptr;
  CEvent created;
  std::atomic<int> missed{0};
  g_sentAnswered = 0;
  std::thread window([&] {
    target = cls.Create();
    created.Set();
    MSG msg;
    for (int answered = 0; answered < kSenders * kPerSender;) {
      // The senders keep sending until all are answered, so a wait that sees nothing is a lost wake-up.
      if (MsgWaitForMultipleObjectsEx(0, nullptr, kLong, QS_ALLINPUT, 0) == WAIT_TIMEOUT) ++missed;
      PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
      answered = g_sentAnswered.load();
    }
  });
  ASSERT_TRUE(created.Wait());
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&] {
      for (int i = 0; i < kPerSender; ++i) SendMessageW(target, WM_USER + 102, 0, 0);
    });
  for (auto& sender : senders) sender.join();
  window.join();
  EXPECT_EQ(missed.load(), 0);
}

TEST(UserMessages, SendToAThreadThatEndsWithoutTakingItFails) {
  CTestClass cls(TEXT("UserTest.SendLost"));
  HWND theirs = nullptr;
  CEvent created;
  std::thread window([&] {
    theirs = cls.Create();
    created.Set();
    // Waits until the message has arrived, then ends without looking at it.
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, kLong, QS_SENDMESSAGE, 0), WAIT_OBJECT_0);
  });
  ASSERT_TRUE(created.Wait());
  SetLastError(0);
  EXPECT_EQ(SendMessageW(theirs, WM_USER + 100, 5, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  window.join();
}

TEST(UserWaits, HandlesInputAndTimeOuts) {
  MSG msg{};
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  CEvent signalled;
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &signalled.h, 0, QS_ALLINPUT, 0), WAIT_TIMEOUT);
  signalled.Set();
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &signalled.h, 0, QS_ALLINPUT, 0), WAIT_OBJECT_0);
  ResetEvent(signalled.h);

  // Input posted by another thread while we wait ends the wait.
  DWORD self = GetCurrentThreadId();
  std::thread poster([self] { PostThreadMessageW(self, WM_USER, 0, 0); });
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &signalled.h, kLong, QS_ALLINPUT, 0), WAIT_OBJECT_0 + 1);
  poster.join();

  // Input seen by a peek is no longer new; MWMO_INPUTAVAILABLE still counts it.
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &signalled.h, 0, QS_ALLINPUT, 0), WAIT_TIMEOUT);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &signalled.h, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &signalled.h, 0, QS_TIMER, MWMO_INPUTAVAILABLE), WAIT_TIMEOUT);
  EXPECT_EQ(HIWORD(GetQueueStatus(QS_ALLINPUT)), QS_POSTMESSAGE);
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &signalled.h, 0, QS_ALLINPUT, MWMO_WAITALL), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &signalled.h, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
}

std::atomic<int> g_timerCalls{0};
void CALLBACK CountingTimerProc(HWND, UINT, UINT_PTR, DWORD) { ++g_timerCalls; }
void CALLBACK ForgedTimerProc(HWND, UINT, UINT_PTR, DWORD) { ADD_FAILURE() << "a posted lParam was run"; }

TEST(UserTimers, ThreadTimerProcRunsAndForgedTimerMessagesDoNot) {
  UINT_PTR id = SetTimer(nullptr, 0, 10, CountingTimerProc);
  ASSERT_NE(id, 0u);
  MSG msg{};
  ASSERT_EQ(GetMessageW(&msg, nullptr, WM_TIMER, WM_TIMER), TRUE);
  EXPECT_EQ(msg.wParam, id);
  g_timerCalls = 0;
  DispatchMessageW(&msg);
  EXPECT_EQ(g_timerCalls, 1);
  EXPECT_TRUE(KillTimer(nullptr, id));

  PostThreadMessageW(GetCurrentThreadId(), WM_TIMER, id, reinterpret_cast<LPARAM>(&ForgedTimerProc));
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  DispatchMessageW(&msg);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 30, QS_TIMER, 0), WAIT_TIMEOUT);  // killed
}

TEST(UserTree, ForeignWindowsAnswerTheTreeQueries) {
  qvp::ForeignWindow frame;
  frame.className = TEXT("Chrome_WidgetWin_1");
  frame.title = TEXT("Page - Browser");
  frame.windowRect = RECT{100, 100, 900, 700};
  frame.clientRect = RECT{108, 130, 892, 692};
  frame.processId = 4321;
  HWND browser = qvp::AddForeignWindow(frame);
  ASSERT_NE(browser, nullptr);
  qvp::ForeignWindow render;
  render.className = TEXT("Chrome_RenderWidgetHostHWND");
  render.parent = browser;
  render.windowRect = RECT{108, 200, 892, 692};
  render.clientRect = render.windowRect;
  HWND page = qvp::AddForeignWindow(render);
  render.style = 0;  // a hidden sibling after it
  HWND hidden = qvp::AddForeignWindow(render);
  qvp::ForeignWindow popup = frame;
  popup.style = WS_VISIBLE | WS_POPUP;
  popup.owner = browser;
  HWND owned = qvp::AddForeignWindow(popup);

  EXPECT_EQ(FindWindowExW(nullptr, nullptr, TEXT("chrome_widgetwin_1"), nullptr), browser);
  EXPECT_EQ(FindWindowExW(nullptr, browser, TEXT("Chrome_WidgetWin_1"), nullptr), owned);
  EXPECT_EQ(FindWindowW(TEXT("Chrome_WidgetWin_1"), TEXT("Page - Browser")), browser);
  EXPECT_EQ(FindWindowExW(browser, nullptr, TEXT("Chrome_RenderWidgetHostHWND"), nullptr), page);
  EXPECT_EQ(FindWindowExW(browser, page, TEXT("Chrome_RenderWidgetHostHWND"), nullptr), hidden);
  EXPECT_EQ(FindWindowExW(browser, hidden, nullptr, nullptr), nullptr);

  WCHAR name[8];
  EXPECT_EQ(GetClassNameW(browser, name, 8), 7);  // cut to fit, terminated
  EXPECT_EQ(std::basic_string<WCHAR>(name), TEXT("Chrome_"));
  EXPECT_EQ(GetParent(page), browser);
  EXPECT_EQ(GetParent(browser), nullptr);
  EXPECT_EQ(GetParent(owned), browser);  // a popup's parent is its owner
  EXPECT_EQ(GetWindow(owned, GW_OWNER), browser);
  EXPECT_EQ(GetWindow(browser, GW_CHILD), page);
  EXPECT_EQ(GetWindow(page, GW_HWNDNEXT), hidden);
  EXPECT_EQ(GetWindow(hidden, GW_HWNDPREV), page);
  EXPECT_EQ(GetWindow(page, GW_HWNDLAST), hidden);

  RECT rect{};
  EXPECT_TRUE(GetWindowRect(browser, &rect));
  EXPECT_EQ(rect.right, 900);
  EXPECT_TRUE(GetClientRect(browser, &rect));
  EXPECT_EQ(rect.left, 0);
  EXPECT_EQ(rect.right, 784);
  EXPECT_EQ(rect.bottom, 562);
  POINT point{10, 20};
  EXPECT_TRUE(ClientToScreen(browser, &point));
  EXPECT_EQ(point.x, 118);
  EXPECT_EQ(point.y, 150);
  EXPECT_TRUE(ScreenToClient(page, &point));
  EXPECT_EQ(point.x, 10);
  EXPECT_EQ(point.y, -50);

  EXPECT_EQ(WindowFromPoint(POINT{300, 300}), page);  // the deepest visible child
  EXPECT_EQ(WindowFromPoint(POINT{300, 150}), browser);
  EXPECT_EQ(WindowFromPoint(POINT{5000, 5000}), nullptr);
  EXPECT_TRUE(IsWindowVisible(page));
  EXPECT_FALSE(IsWindowVisible(hidden));
  EXPECT_TRUE(qvp::SetForeignWindowStyle(browser, 0));
  EXPECT_FALSE(IsWindowVisible(page));  // its parent is hidden now
  EXPECT_NE(WindowFromPoint(POINT{300, 300}), page);

  DWORD pid = 0;
  EXPECT_NE(GetWindowThreadProcessId(browser, &pid), 0u);
  EXPECT_EQ(pid, 4321u);
  EXPECT_EQ(SetWindowLongPtrW(browser, GWLP_USERDATA, 1), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(DestroyWindow(browser));

  EXPECT_TRUE(qvp::RemoveForeignWindow(browser));
  EXPECT_FALSE(IsWindow(browser));
  EXPECT_FALSE(IsWindow(page));
  EXPECT_TRUE(qvp::RemoveForeignWindow(owned));
  EXPECT_EQ(qvp::AddForeignWindow(render), nullptr);  // its parent is gone
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST(UserTree, TheForegroundWindowIsAForeignOneUntilItGoes) {
  EXPECT_EQ(GetForegroundWindow(), nullptr);
  qvp::ForeignWindow spec;
  spec.className = TEXT("Chrome_WidgetWin_1");
  HWND frame = qvp::AddForeignWindow(spec);
  spec.className = TEXT("Chrome_RenderWidgetHostHWND");
  spec.parent = frame;
  HWND page = qvp::AddForeignWindow(spec);
  ASSERT_NE(page, nullptr);

  ASSERT_TRUE(qvp::SetForegroundWindowForTest(frame));
  EXPECT_EQ(GetForegroundWindow(), frame);
  // A window of this process, or a handle that names none, leaves the foreground as it was.
  CTestClass cls(TEXT("UserTest.Foreground"));
  HWND own = cls.Create(nullptr);
  ASSERT_NE(own, nullptr);
  SetLastError(0);
  EXPECT_FALSE(qvp::SetForegroundWindowForTest(own));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_FALSE(qvp::SetForegroundWindowForTest(reinterpret_cast<HWND>(0x7)));
  EXPECT_EQ(GetForegroundWindow(), frame);
  EXPECT_TRUE(DestroyWindow(own));

  // Removing its top-level window takes a foreground child along.
  ASSERT_TRUE(qvp::SetForegroundWindowForTest(page));
  EXPECT_EQ(GetForegroundWindow(), page);
  EXPECT_TRUE(qvp::RemoveForeignWindow(frame));
  EXPECT_EQ(GetForegroundWindow(), nullptr);
  EXPECT_TRUE(qvp::SetForegroundWindowForTest(nullptr));
}

TEST(UserTree, MessageOnlyWindowsAreListedOnlyUnderHwndMessage) {
  CTestClass cls(TEXT("UserTest.MessageOnly"));
  HWND hwnd = cls.Create(HWND_MESSAGE);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(FindWindowExW(nullptr, nullptr, TEXT("UserTest.MessageOnly"), nullptr), nullptr);
  EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, TEXT("UserTest.MessageOnly"), nullptr), hwnd);
  EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, MAKEINTATOM(cls.atom), nullptr), hwnd);
  EXPECT_FALSE(IsWindowVisible(hwnd));
  DestroyWindow(hwnd);
}

BOOL CALLBACK CollectWindows(HWND hwnd, LPARAM list) {
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(hwnd);
  return TRUE;
}

BOOL CALLBACK StopAtFirst(HWND hwnd, LPARAM list) {
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(hwnd);
  return FALSE;
}

TEST(UserTree, EnumThreadWindowsListsOnlyThatThreadsTopLevelWindows) {
  CTestClass cls(TEXT("UserTest.ThreadWindows"));
  HWND first = cls.Create();
  HWND second = cls.Create();
  HWND owned = cls.Create(first, WS_POPUP);
  HWND child = cls.Create(first, WS_CHILD);
  HWND messageOnly = cls.Create(HWND_MESSAGE);
  ASSERT_TRUE(first && second && owned && child && messageOnly);
  std::vector<HWND> other;
  std::vector<HWND> otherListed;
  CEvent made, listed;
  CQueueThread thread([&] {
    other.push_back(cls.Create());
    made.Set();
    listed.Wait();
    for (HWND hwnd : other) DestroyWindow(hwnd);
  });
  ASSERT_TRUE(made.Wait());

  std::vector<HWND> windows;
  EXPECT_TRUE(EnumThreadWindows(GetCurrentThreadId(), &CollectWindows, reinterpret_cast<LPARAM>(&windows)));
  EXPECT_EQ(windows, (std::vector<HWND>{owned, second, first}));
  EXPECT_TRUE(EnumThreadWindows(thread.id, &CollectWindows, reinterpret_cast<LPARAM>(&otherListed)));
  EXPECT_EQ(otherListed, other);
  listed.Set();
  thread.thread.join();

  std::vector<HWND> stopped;
  EXPECT_FALSE(EnumThreadWindows(GetCurrentThreadId(), &StopAtFirst, reinterpret_cast<LPARAM>(&stopped)));
  EXPECT_EQ(stopped.size(), 1u);
  std::vector<HWND> none;
  EXPECT_FALSE(EnumThreadWindows(thread.id, &CollectWindows, reinterpret_cast<LPARAM>(&none)));
  EXPECT_TRUE(none.empty());

  DestroyWindow(messageOnly);
  DestroyWindow(second);
  DestroyWindow(first);  // takes its owned and child windows along
  EXPECT_FALSE(IsWindow(owned));
  EXPECT_FALSE(EnumThreadWindows(GetCurrentThreadId(), &CollectWindows, reinterpret_cast<LPARAM>(&none)));
}

// The z-order stays linked as windows come and go in the middle of it.
TEST(UserTree, SiblingStepsFollowTheZOrderAsWindowsComeAndGo) {
  CTestClass cls(TEXT("UserTest.Siblings"));
  HWND parent = cls.Create();
  std::vector<HWND> children;
  for (int i = 0; i < 5; ++i) children.push_back(cls.Create(parent, WS_CHILD));
  HWND top = cls.Create();  // a new top-level window goes to the top
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(GetWindow(top, GW_HWNDNEXT), parent);
  EXPECT_EQ(GetWindow(parent, GW_HWNDPREV), top);
  EXPECT_EQ(GetWindow(parent, GW_HWNDFIRST), top);

  DestroyWindow(children[2]);
  DestroyWindow(children[0]);
  DestroyWindow(children[4]);
  const std::vector<HWND> left{children[1], children[3]};
  std::vector<HWND> walked;
  for (HWND hwnd = FindWindowExW(parent, nullptr, nullptr, nullptr); hwnd != nullptr;
       hwnd = FindWindowExW(parent, hwnd, nullptr, nullptr))
    walked.push_back(hwnd);
  EXPECT_EQ(walked, left);
  EXPECT_EQ(GetWindow(parent, GW_CHILD), left[0]);
  EXPECT_EQ(GetWindow(left[0], GW_HWNDPREV), nullptr);
  EXPECT_EQ(GetWindow(left[0], GW_HWNDNEXT), left[1]);
  EXPECT_EQ(GetWindow(left[1], GW_HWNDPREV), left[0]);
  EXPECT_EQ(GetWindow(left[1], GW_HWNDNEXT), nullptr);
  EXPECT_EQ(GetWindow(left[0], GW_HWNDLAST), left[1]);
  HWND added = cls.Create(parent, WS_CHILD);  // a new child goes to the bottom
  EXPECT_EQ(GetWindow(left[1], GW_HWNDNEXT), added);
  EXPECT_EQ(GetWindow(left[0], GW_HWNDLAST), added);

  // A window that is not among the parent's children is refused as the one to search after.
  SetLastError(0);
  EXPECT_EQ(FindWindowExW(parent, top, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(FindWindowExW(nullptr, left[0], nullptr, nullptr), nullptr);
  EXPECT_EQ(FindWindowExW(nullptr, top, TEXT("UserTest.Siblings"), nullptr), parent);

  DestroyWindow(top);
  DestroyWindow(parent);
  EXPECT_FALSE(IsWindow(added));
}

}  // namespace
