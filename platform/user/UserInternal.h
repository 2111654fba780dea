// Shared state of the window system: message queues and the window table.
//
// Lock order: the window table's lock, then a queue's lock. No window procedure or timer
// procedure is ever called with either held.
#pragma once

#include <qvplatform/kernel.h>
#include <qvplatform/user.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvp::user {

// Posted messages a queue holds at most, as on Windows.
constexpr size_t POSTED_MESSAGE_LIMIT = 10000;
// Private wake bit: the reply to a message this thread sent has arrived.
constexpr DWORD QS_REPLY_ARRIVED = 0x80000000u;

class CMessageQueue;
using QueuePtr = std::shared_ptr<CMessageQueue>;

struct CSentMessage {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  QueuePtr sender;
  // Under the sender queue's lock.
  LRESULT result = 0;
  bool done = false;
  bool failed = false;
};
using SentPtr = std::shared_ptr<CSentMessage>;

struct CTimer {
  HWND hwnd;
  UINT_PTR id;
  UINT elapse;
  TIMERPROC proc;
  ULONGLONG due;
};

// A message filter of GetMessageW / PeekMessageW.
struct CFilter {
  HWND hwnd = nullptr;  // NULL any, (HWND)-1 thread messages only, else that window's
  UINT min = 0;
  UINT max = 0;
  bool Matches(HWND target, UINT message) const;
  bool MatchesMessage(UINT message) const { return (min == 0 && max == 0) || (message >= min && message <= max); }
};

class CMessageQueue {
 public:
  explicit CMessageQueue(DWORD threadId);
  ~CMessageQueue();
  CMessageQueue(const CMessageQueue&) = delete;
  CMessageQueue& operator=(const CMessageQueue&) = delete;

  DWORD ThreadId() const { return m_threadId; }

  // Any thread. FALSE with ERROR_NOT_ENOUGH_QUOTA when full, `deadError` when the thread is gone.
  BOOL Post(const MSG& msg, DWORD deadError);
  // Any thread: queues a message sent by another thread; false when this queue's thread is gone.
  bool PushSent(const SentPtr& sent);
  // Any thread (the target's): hands the result back to the sender waiting in this queue.
  void Reply(CSentMessage& sent, LRESULT result, bool failed);
  bool IsReplied(const CSentMessage& sent);

  // Owner thread only.
  void PostQuit(int exitCode);
  // Runs one message sent by another thread; false when there was none.
  bool ProcessOneSent();
  // Sent messages first, then a posted message, WM_QUIT, a due timer.
  bool Retrieve(MSG* msg, const CFilter& filter, bool remove);
  DWORD GetStatus(UINT flags);
  UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc);
  BOOL KillTimer(HWND hwnd, UINT_PTR id);
  void KillWindowTimers(HWND hwnd);
  bool IsTimerProc(HWND hwnd, UINT_PTR id, LPARAM proc);

  enum class Ready { Filter, ChangedInput, AnyInput, Reply };
  struct WaitFor {
    Ready ready;
    DWORD mask = QS_ALLINPUT;
    const CFilter* filter = nullptr;     // Ready::Filter
    const CSentMessage* sent = nullptr;  // Ready::Reply
  };
  // Waits for what `what` names, or for one of the handles (WaitForMultipleObjectsEx results);
  // WAIT_OBJECT_0 + count when the queue is ready. Owner thread only.
  DWORD Wait(DWORD count, const HANDLE* handles, DWORD timeoutMs, BOOL alertable, const WaitFor& what);

  // The owner thread ends: messages sent to it fail, the rest is dropped.
  void Close();

  size_t PostedCount();

 private:
  DWORD WakeBitsLocked(ULONGLONG now) const;
  bool IsReadyLocked(const WaitFor& what, ULONGLONG now) const;
  bool FindLocked(MSG* msg, const CFilter& filter, bool remove, ULONGLONG now);
  ULONGLONG NextTimerDueLocked(const CFilter* filter) const;
  void WakeIfWaiting(std::unique_lock<std::mutex>& lock, DWORD bits);

  const DWORD m_threadId;
  HANDLE m_wake;  // auto-reset: the owner is waiting and something it waits for arrived
  std::mutex m_lock;
  std::deque<MSG> m_posted;
  std::deque<SentPtr> m_sent;
  std::vector<CTimer> m_timers;
  bool m_quit = false;
  int m_quitCode = 0;
  DWORD m_changeBits = 0;
  DWORD m_waitMask = 0;  // non-zero while the owner waits
  bool m_closed = false;
};

// The calling thread's queue, created on first use; NULL only when the thread is ending.
QueuePtr CurrentQueue();
// The calling thread's queue when it has one.
QueuePtr ExistingCurrentQueue();
QueuePtr FindQueue(DWORD threadId);

// Window table, used by the queues.
// The window's procedure when it is a live window of the calling thread (NULL otherwise).
WNDPROC GetOwnWindowProc(HWND hwnd);
// Called once on a thread's end: its windows vanish without messages.
void RemoveThreadWindows(DWORD threadId);
// Calls a window procedure of the calling thread.
LRESULT CallProc(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

std::u16string FoldCase(const WCHAR* text);

}  // namespace qvp::user
