/*
 * Checks qv::CMessageLock, a wait on handles that can dispatch the calling thread's window
 * messages while it waits. Tests post or send messages to a window owned by the test thread, wait,
 * and then compare the wait's result with the number of messages TestProc counted and with what is
 * left in the queue. The tests share one thread and so one queue, which is why the fixture drains
 * it before and after each of them.
 */
#include "qvMessageLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

constexpr DWORD kLong = 10000;  // generous bound for what must happen

constexpr UINT WM_SIGNAL = WM_USER + 1;  // wParam: event to set
constexpr UINT WM_COUNT = WM_USER + 2;
constexpr UINT WM_REPOST = WM_USER + 3;  // posts itself again

std::atomic<int> g_dispatched{0};

LRESULT CALLBACK TestProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SIGNAL:
      ++g_dispatched;
      // The handle comes in through wParam, so it becomes signalled inside a dispatch, in the
      // middle of the wait under test.
      SetEvent(reinterpret_cast<HANDLE>(wParam));
      return 0;
    case WM_COUNT: ++g_dispatched; return 0;
    case WM_REPOST:
      ++g_dispatched;
      // Posting again from the handler keeps the queue from running empty, so a wait that looked
      // at its time-out only on an empty queue would not end.
      PostMessageW(hwnd, WM_REPOST, 0, 0);
      return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// A window of the calling thread on a fresh queue state; the queue is emptied at both ends.
class MessageLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Drain();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = TestProc;
    wc.lpszClassName = TEXT("MessageLockTest");
    RegisterClassExW(&wc);
    m_hwnd = CreateWindowExW(0, TEXT("MessageLockTest"), TEXT(""), 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(m_hwnd, nullptr);
    // Manual reset: a successful wait does not use up the signal, so it can be tested again.
    m_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_dispatched = 0;
  }
  void TearDown() override {
    DestroyWindow(m_hwnd);
    UnregisterClassW(TEXT("MessageLockTest"), nullptr);
    CloseHandle(m_event);
    Drain();
  }
  static void Drain() {
    MSG msg;
    // The null window also takes thread messages, and PeekMessageW returns a WM_QUIT like any
    // other message, so a leftover quit cannot reach the next test.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  HWND m_hwnd = nullptr;
  HANDLE m_event = nullptr;
};

TEST_F(MessageLockTest, ZeroTimeOutWithNothingToDoTimesOutAtOnce) {
  qv::CMessageLock lock(TRUE, FALSE);
  EXPECT_EQ(lock.WaitOne(m_event, 0), WAIT_TIMEOUT);
  SetEvent(m_event);
  EXPECT_EQ(lock.WaitOne(m_event, 0), WAIT_OBJECT_0);
}

TEST_F(MessageLockTest, HandleSignalledByADispatchedMessageEndsTheWaitBeforeTheNext) {
  PostMessageW(m_hwnd, WM_COUNT, 0, 0);
  PostMessageW(m_hwnd, WM_SIGNAL, reinterpret_cast<WPARAM>(m_event), 0);
  PostMessageW(m_hwnd, WM_COUNT, 0, 0);
  HANDLE other = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE handles[2] = {other, m_event};
  qv::CMessageLock lock(TRUE, FALSE);
  // The result carries the index of the signalled handle: `other` is never set and m_event is at
  // 1. WM_COUNT and WM_SIGNAL make the 2 dispatches.
  EXPECT_EQ(lock.Wait(2, handles, TRUE, kLong, FALSE), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(g_dispatched, 2);
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // the third is still queued
  EXPECT_EQ(msg.message, WM_COUNT);
  CloseHandle(other);
}

TEST_F(MessageLockTest, StopOnQuitLeavesTheQuitQueuedAfterEarlierMessages) {
  PostMessageW(m_hwnd, WM_COUNT, 0, 0);
  // The system hands out this WM_QUIT only when no posted messages are left, so WM_COUNT is
  // dispatched first.
  PostQuitMessage(5);
  qv::CMessageLock lock(TRUE, TRUE);
  // With one handle the valid index is 0, so 1 reports the quit.
  EXPECT_EQ(lock.WaitOne(m_event, kLong), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(g_dispatched, 1);
  MSG msg;
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
  EXPECT_EQ(msg.wParam, 5u);
}

TEST_F(MessageLockTest, WithoutStopOnQuitTheWaitGoesOnAndTheQuitIsPostedAgain) {
  // PostQuitMessage sets a flag of the queue, while PostThreadMessageW queues a real message; both
  // must come back once with their exit code.
  for (bool threadMessage : {false, true}) {
    if (threadMessage)
      PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, 9, 0);
    else
      PostQuitMessage(9);
    // The wait takes the WM_QUIT and goes on until its time-out.
    qv::CMessageLock lock(TRUE, FALSE);
    EXPECT_EQ(lock.WaitOne(m_event, 50), WAIT_TIMEOUT);
    MSG msg{};
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) << threadMessage;
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 9u);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));  // posted once, not twice
  }
}

TEST_F(MessageLockTest, FiniteWaitUnderAFloodOfSelfPostedMessagesEndsByItsTimeOut) {
  PostMessageW(m_hwnd, WM_REPOST, 0, 0);
  qv::CMessageLock lock(TRUE, FALSE);
  DWORD start = GetTickCount();
  EXPECT_EQ(lock.WaitOne(m_event, 100), WAIT_TIMEOUT);
  // Unsigned subtraction stays right when the tick count wraps.
  DWORD elapsed = GetTickCount() - start;
  EXPECT_GE(elapsed, 100u);
  EXPECT_LT(elapsed, kLong);
  EXPECT_GT(g_dispatched, 1);
  // A zero time-out dispatches one message and ends.
  g_dispatched = 0;
  EXPECT_EQ(lock.WaitOne(m_event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(g_dispatched, 1);
}

TEST_F(MessageLockTest, PlainWaitDispatchesNothing) {
  PostMessageW(m_hwnd, WM_SIGNAL, reinterpret_cast<WPARAM>(m_event), 0);
  qv::CMessageLock lock(FALSE, FALSE);
  EXPECT_EQ(lock.WaitOne(m_event, 20), WAIT_TIMEOUT);
  EXPECT_EQ(g_dispatched, 0);
}

TEST_F(MessageLockTest, MessagesSentByAnotherThreadRunWhileTheOwnerWaits) {
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread sender([&] {
    // Returns only after this thread's TestProc has run, so `done` is set only if the wait lets
    // sent messages in.
    SendMessageW(m_hwnd, WM_SIGNAL, reinterpret_cast<WPARAM>(m_event), 0);
    SetEvent(done);
  });
  qv::CMessageLock lock(TRUE, FALSE);
  EXPECT_EQ(lock.WaitOne(done, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m_event, 0), WAIT_OBJECT_0);
  sender.join();
  CloseHandle(done);
}

}  // namespace
