// Per-thread message queues: posted and sent messages, WM_QUIT, timers, and the waits on them.
#include "UserInternal.h"

#include <qvplatform/kobject.h>
#include <qvplatform/trace.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

namespace qvp::user {

namespace {

// Gives each thread a message queue and carries messages between threads. CurrentQueue creates the
// queue and registers it by thread id, and FindQueue lets other threads reach it to post. The
// owner takes messages through Retrieve and blocks in Wait, which publishes the awaited bits in
// m_waitMask; whoever adds a matching message then sets m_wake. A queue's state is guarded by its
// m_lock, which is released before a window procedure runs. When the thread ends, its queue leaves
// the registry and is closed.
struct CQueueRegistry {
  std::mutex lock;
  std::unordered_map<DWORD, QueuePtr> queues;
};

// Never destroyed: queues of threads still running at exit refer to it.
CQueueRegistry& Registry() {
  static CQueueRegistry* registry = new CQueueRegistry;
  return *registry;
}

// Ends the thread's queue when the thread ends.
struct CThreadQueue {
  QueuePtr queue;
  // Stays true after End, so that CurrentQueue returns null instead of making a new queue for a
  // thread that is ending.
  bool ended = false;
  ~CThreadQueue() { End(); }
  void End() {
    ended = true;
    // End can run twice, from the thread end hook and from the destructor; the second run stops
    // here.
    if (!queue) return;
    DWORD threadId = queue->ThreadId();
    {
      // The queue leaves the registry first, so that no new sender finds it. One that already
      // holds the pointer is turned away by m_closed once Close has run.
      std::lock_guard<std::mutex> guard(Registry().lock);
      auto it = Registry().queues.find(threadId);
      if (it != Registry().queues.end() && it->second == queue) Registry().queues.erase(it);
    }
    RemoveThreadWindows(threadId);
    queue->Close();
    queue.reset();
  }
};

thread_local CThreadQueue t_queue;

// A thread of this layer ends its windows and queue before its handle is signalled, as on Windows.
void EndCurrentThreadQueue() { t_queue.End(); }
// Initialised for its side effect: the hook is set during static initialisation.
const bool g_endHookSet = (SetThreadEndHook(&EndCurrentThreadQueue), true);

std::atomic<UINT_PTR> g_nextThreadTimerId{0x7FF0};

ULONGLONG Now() { return GetTickCount64(); }

}  // namespace

QueuePtr CurrentQueue() {
  // Needs no lock, as t_queue belongs to the calling thread.
  if (t_queue.queue || t_queue.ended) return t_queue.queue;
  QueuePtr queue = std::make_shared<CMessageQueue>(GetCurrentThreadId());
  {
    std::lock_guard<std::mutex> guard(Registry().lock);
    Registry().queues[queue->ThreadId()] = queue;
  }
  t_queue.queue = queue;
  return queue;
}

QueuePtr ExistingCurrentQueue() { return t_queue.queue; }

QueuePtr FindQueue(DWORD threadId) {
  std::lock_guard<std::mutex> guard(Registry().lock);
  auto it = Registry().queues.find(threadId);
  return it == Registry().queues.end() ? nullptr : it->second;
}

bool CFilter::Matches(HWND target, UINT message) const {
  // (HWND)-1 takes only messages without a window, while NULL takes those of any window and of
  // none.
  if (hwnd == (HWND)(LONG_PTR)-1) {
    if (target != nullptr) return false;
  } else if (hwnd != nullptr && target != hwnd) {
    return false;
  }
  return MatchesMessage(message);
}

CMessageQueue::CMessageQueue(DWORD threadId) : m_threadId(threadId) {
  m_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Such a queue still accepts messages, but Wait refuses to block on it.
  if (m_wake == nullptr) QVP_TRACE(TRACE_LEVEL_ERROR, 3001, "message queue: no wake event");
}

CMessageQueue::~CMessageQueue() {
  if (m_wake != nullptr) CloseHandle(m_wake);
}

// Takes the lock held and leaves it released, so callers must finish their changes first. The
// event is set after the unlock, so that the woken owner does not run straight into a held lock.
void CMessageQueue::WakeIfWaiting(std::unique_lock<std::mutex>& lock, DWORD bits) {
  bool wake = (m_waitMask & bits) != 0;
  lock.unlock();
  if (wake) SetEvent(m_wake);
}

BOOL CMessageQueue::Post(const MSG& msg, DWORD deadError) {
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_closed) {
    SetLastError(deadError);
    return FALSE;
  }
  if (m_posted.size() >= POSTED_MESSAGE_LIMIT) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  m_posted.push_back(msg);
  // Recorded even when nobody waits, so that a later GetStatus or ChangedInput wait still learns
  // of the message.
  m_changeBits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  WakeIfWaiting(lock, QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
  return TRUE;
}

bool CMessageQueue::PushSent(const SentPtr& sent) {
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_closed) return false;
  m_sent.push_back(sent);
  m_changeBits |= QS_SENDMESSAGE;
  WakeIfWaiting(lock, QS_SENDMESSAGE);
  return true;
}

// Runs on the sender's queue. The result is stored before the lock is released, so a sender that
// sees done under the same lock also sees the result.
void CMessageQueue::Reply(CSentMessage& sent, LRESULT result, bool failed) {
  std::unique_lock<std::mutex> lock(m_lock);
  sent.result = result;
  sent.failed = failed;
  sent.done = true;
  WakeIfWaiting(lock, QS_REPLY_ARRIVED);
}

bool CMessageQueue::IsReplied(const CSentMessage& sent) {
  std::lock_guard<std::mutex> guard(m_lock);
  return sent.done;
}

void CMessageQueue::PostQuit(int exitCode) {
  std::lock_guard<std::mutex> guard(m_lock);
  // WM_QUIT is a flag, not an entry in m_posted: it comes out after the matching posted messages,
  // and a second call just replaces the exit code. No wake is needed, as the owner itself calls
  // this.
  m_quit = true;
  m_quitCode = exitCode;
  m_changeBits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
}

bool CMessageQueue::ProcessOneSent() {
  SentPtr sent;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_sent.empty()) return false;
    // Taken off the queue under the lock but run without it, so that the window procedure may use
    // this queue, even to process further sent messages.
    sent = std::move(m_sent.front());
    m_sent.pop_front();
  }
  LRESULT result = 0;
  // Stays true when the window is gone or is not this thread's, and the sender is told so.
  bool failed = true;
  if (WNDPROC proc = GetOwnWindowProc(sent->hwnd)) {
    result = CallProc(proc, sent->hwnd, sent->message, sent->wParam, sent->lParam);
    failed = false;
  }
  sent->sender->Reply(*sent, result, failed);
  return true;
}

bool CMessageQueue::FindLocked(MSG* msg, const CFilter& filter, bool remove, ULONGLONG now) {
  // The oldest matching message wins; those the filter skips keep their place.
  for (auto it = m_posted.begin(); it != m_posted.end(); ++it) {
    if (!filter.Matches(it->hwnd, it->message)) continue;
    if (msg != nullptr) *msg = *it;
    if (remove) m_posted.erase(it);
    return true;
  }
  // WM_QUIT passes every filter.
  if (m_quit) {
    if (msg != nullptr)
      *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(static_cast<LONG_PTR>(m_quitCode)), 0, static_cast<DWORD>(now),
                 {},      0};
    if (remove) m_quit = false;
    return true;
  }
  for (CTimer& timer : m_timers) {
    if (timer.due > now || !filter.Matches(timer.hwnd, WM_TIMER)) continue;
    if (msg != nullptr)
      *msg = MSG{timer.hwnd, WM_TIMER, timer.id, reinterpret_cast<LPARAM>(timer.proc), static_cast<DWORD>(now), {}, 0};
    // One WM_TIMER per period however long the thread did not look.
    if (remove) timer.due = now + timer.elapse;
    return true;
  }
  return false;
}

bool CMessageQueue::Retrieve(MSG* msg, const CFilter& filter, bool remove) {
  for (;;) {
    // Sent messages run whatever the filter says, before anything is looked up.
    while (ProcessOneSent()) {
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // One sent after the last look runs here too: clearing its change bit would hide it from
    // the next wait on new input.
    if (!m_sent.empty()) continue;
    // Cleared even when the filter finds nothing: the owner has now looked at its input, so a
    // ChangedInput wait ends only for something newer or a due timer.
    m_changeBits = 0;
    return FindLocked(msg, filter, remove, Now());
  }
}

// Tells what is in the queue now, whereas m_changeBits tells what has arrived since the last look.
DWORD CMessageQueue::WakeBitsLocked(ULONGLONG now) const {
  DWORD bits = 0;
  if (!m_posted.empty() || m_quit) bits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  if (!m_sent.empty()) bits |= QS_SENDMESSAGE;
  for (const CTimer& timer : m_timers) {
    if (timer.due <= now) {
      bits |= QS_TIMER;
      break;
    }
  }
  return bits;
}

DWORD CMessageQueue::GetStatus(UINT flags) {
  std::lock_guard<std::mutex> guard(m_lock);
  DWORD current = WakeBitsLocked(Now()) & flags;
  // A due timer counts as new until its WM_TIMER is taken.
  DWORD added = (m_changeBits | (current & QS_TIMER)) & flags & current;
  m_changeBits &= ~flags;
  // New input goes in the low word, present input in the high word. With one fresh posted message
  // and flags QS_POSTMESSAGE (0x0008), the first call gives 0x00080008 and the next 0x00080000.
  return MAKELONG(added, current);
}

bool CMessageQueue::IsReadyLocked(const WaitFor& what, ULONGLONG now) const {
  switch (what.ready) {
    // An incoming sent message also ends the wait; otherwise two threads sending to each other
    // would both block for ever.
    case Ready::Reply: return what.sent->done || !m_sent.empty();
    case Ready::AnyInput: return (WakeBitsLocked(now) & what.mask) != 0;
    case Ready::ChangedInput: {
      DWORD current = WakeBitsLocked(now);
      // Change bits count only while such input is still there, so a message already taken wakes
      // nobody.
      return (((m_changeBits & current) | (current & QS_TIMER)) & what.mask) != 0;
    }
    case Ready::Filter:
      if (!m_sent.empty()) return true;
      // With remove false FindLocked changes nothing, which makes the const_cast sound.
      return const_cast<CMessageQueue*>(this)->FindLocked(nullptr, *what.filter, false, now);
  }
  return false;
}

ULONGLONG CMessageQueue::NextTimerDueLocked(const CFilter* filter) const {
  ULONGLONG next = ~0ull;
  for (const CTimer& timer : m_timers) {
    if (filter != nullptr && !filter->Matches(timer.hwnd, WM_TIMER)) continue;
    next = std::min(next, timer.due);
  }
  return next;
}

DWORD CMessageQueue::Wait(DWORD count, const HANDLE* handles, DWORD timeoutMs, BOOL alertable, const WaitFor& what) {
  // One place is kept for m_wake, so count must stay below MAXIMUM_WAIT_OBJECTS.
  if (count >= MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr) || m_wake == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  HANDLE all[MAXIMUM_WAIT_OBJECTS];
  std::copy(handles, handles + count, all);
  // Last in the array, so the caller's handles keep their indexes and win when several are
  // signalled.
  all[count] = m_wake;
  const ULONGLONG start = Now();
  // All ones stands for no deadline.
  const ULONGLONG deadline = timeoutMs == INFINITE ? ~0ull : start + timeoutMs;
  DWORD mask = what.mask;
  if (what.ready == Ready::Reply) mask = QS_SENDMESSAGE | QS_REPLY_ARRIVED;
  for (;;) {
    ULONGLONG now = Now();
    ULONGLONG wakeAt = deadline;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (IsReadyLocked(what, now)) {
        m_waitMask = 0;
        break;
      }
      // Nobody sets m_wake when a timer falls due, so the wait itself is cut short at the next
      // one. A filter wait counts only the timers its filter lets through.
      if ((mask & QS_TIMER) != 0 && what.ready != Ready::Reply)
        wakeAt = std::min(wakeAt, NextTimerDueLocked(what.ready == Ready::Filter ? what.filter : nullptr));
      // Set under the same lock as the readiness test: input that arrives later finds the mask and
      // sets the event, so no wake-up is lost between the test and the wait.
      m_waitMask = mask;
    }
    // The cap keeps a long wait from being truncated or read as INFINITE; a wait that ends before
    // the deadline just goes round again.
    DWORD waitMs = wakeAt == ~0ull
                       ? INFINITE
                       : static_cast<DWORD>(wakeAt > now ? std::min<ULONGLONG>(wakeAt - now, 0x7FFFFFFF) : 0);
    DWORD result = WaitForMultipleObjectsEx(count + 1, all, FALSE, waitMs, alertable);
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_waitMask = 0;
    }
    // The event is only a hint. One left over from an earlier wait costs an extra round, as
    // readiness is tested again.
    if (result == WAIT_OBJECT_0 + count) continue;
    if (result == WAIT_TIMEOUT) {
      // The time ran out for a timer or the cap, not for the caller.
      if (Now() < deadline) continue;
      std::lock_guard<std::mutex> guard(m_lock);
      // A last look, so that input arriving right at the deadline is reported rather than a
      // timeout.
      return IsReadyLocked(what, Now()) ? WAIT_OBJECT_0 + count : WAIT_TIMEOUT;
    }
    return result;
  }
  // The queue is ready; a signalled handle still comes first, as the queue is the last object.
  if (count > 0) {
    DWORD result = WaitForMultipleObjectsEx(count, handles, FALSE, 0, FALSE);
    if (result != WAIT_TIMEOUT) return result;
  }
  return WAIT_OBJECT_0 + count;
}

UINT_PTR CMessageQueue::SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  elapse = std::clamp<UINT>(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = std::find_if(m_timers.begin(), m_timers.end(),
                         [&](const CTimer& timer) { return timer.hwnd == hwnd && timer.id == id; });
  if (hwnd == nullptr && (id == 0 || it == m_timers.end())) {
    // A thread timer gets an id of its own unless it replaces one of the thread's.
    id = ++g_nextThreadTimerId;
    it = m_timers.end();
  }
  // Replacing a timer also restarts its period from now.
  CTimer timer{hwnd, id, elapse, proc, Now() + elapse};
  if (it != m_timers.end())
    *it = timer;
  else
    m_timers.push_back(timer);
  // Zero would mean failure, so a window timer with id 0 reports 1 though it is stored under 0. A
  // thread timer reports the id that KillTimer needs.
  return hwnd == nullptr ? id : (id != 0 ? id : 1);
}

BOOL CMessageQueue::KillTimer(HWND hwnd, UINT_PTR id) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = std::find_if(m_timers.begin(), m_timers.end(),
                         [&](const CTimer& timer) { return timer.hwnd == hwnd && timer.id == id; });
  if (it == m_timers.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  m_timers.erase(it);
  return TRUE;
}

void CMessageQueue::KillWindowTimers(HWND hwnd) {
  std::lock_guard<std::mutex> guard(m_lock);
  std::erase_if(m_timers, [&](const CTimer& timer) { return timer.hwnd == hwnd; });
}

// Compares with the lParam form in which FindLocked hands out the procedure; false once the timer
// is killed or has another procedure.
bool CMessageQueue::IsTimerProc(HWND hwnd, UINT_PTR id, LPARAM proc) {
  std::lock_guard<std::mutex> guard(m_lock);
  return std::any_of(m_timers.begin(), m_timers.end(), [&](const CTimer& timer) {
    return timer.hwnd == hwnd && timer.id == id && reinterpret_cast<LPARAM>(timer.proc) == proc;
  });
}

void CMessageQueue::Close() {
  std::deque<SentPtr> sent;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_closed = true;
    // Moved out so that the replies run without m_lock: Reply locks the sender's queue, and two
    // ending threads that each held their own lock could deadlock.
    sent.swap(m_sent);
    m_posted.clear();
    m_timers.clear();
    m_quit = false;
  }
  for (const SentPtr& message : sent) message->sender->Reply(*message, 0, true);
}

size_t CMessageQueue::PostedCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_posted.size();
}

}  // namespace qvp::user

using namespace qvp::user;

extern "C" {

BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  QueuePtr queue = FindQueue(idThread);
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  // A thread that ends between the lookup and the post gives the same error as one never found.
  return queue->Post(MSG{nullptr, Msg, wParam, lParam, GetTickCount(), {}, 0}, ERROR_INVALID_THREAD_ID);
}

BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (lpMsg == nullptr) {
    SetLastError(ERROR_NOACCESS);
    // Errors give -1, as FALSE already means WM_QUIT.
    return -1;
  }
  if (hWnd != nullptr && hWnd != (HWND)(LONG_PTR)-1 && !IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  QueuePtr queue = CurrentQueue();
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return -1;
  }
  CFilter filter{hWnd, wMsgFilterMin, wMsgFilterMax};
  CMessageQueue::WaitFor what{CMessageQueue::Ready::Filter, QS_ALLINPUT, &filter, nullptr};
  // Wait takes nothing out, and a sent message also ends it, so Retrieve may find no message and
  // the wait starts again.
  for (;;) {
    if (queue->Retrieve(lpMsg, filter, true)) return lpMsg->message == WM_QUIT ? FALSE : TRUE;
    if (queue->Wait(0, nullptr, INFINITE, FALSE, what) == WAIT_FAILED) return -1;
  }
}

BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (lpMsg == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  if (hWnd != nullptr && hWnd != (HWND)(LONG_PTR)-1 && !IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  QueuePtr queue = CurrentQueue();
  if (!queue) return FALSE;
  // WM_QUIT counts as a message here and gives TRUE, unlike in GetMessageW.
  return queue->Retrieve(lpMsg, CFilter{hWnd, wMsgFilterMin, wMsgFilterMax}, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE
                                                                                                            : FALSE;
}

void WINAPI PostQuitMessage(int nExitCode) {
  if (QueuePtr queue = CurrentQueue()) queue->PostQuit(nExitCode);
}

DWORD WINAPI GetQueueStatus(UINT flags) {
  QueuePtr queue = CurrentQueue();
  return queue ? queue->GetStatus(flags) : 0;
}

BOOL WINAPI TranslateMessage(const MSG* lpMsg) {
  // No keyboard here, so no key message ever becomes a character message.
  (void)lpMsg;
  return FALSE;
}

DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds, DWORD dwWakeMask,
                                         DWORD dwFlags) {
  if ((dwFlags & ~(MWMO_ALERTABLE | MWMO_INPUTAVAILABLE)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  QueuePtr queue = CurrentQueue();
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return WAIT_FAILED;
  }
  // MWMO_INPUTAVAILABLE also accepts input the thread has already looked at and left in the queue.
  CMessageQueue::WaitFor what{
      (dwFlags & MWMO_INPUTAVAILABLE) != 0 ? CMessageQueue::Ready::AnyInput : CMessageQueue::Ready::ChangedInput,
      dwWakeMask, nullptr, nullptr};
  return queue->Wait(nCount, pHandles, dwMilliseconds, (dwFlags & MWMO_ALERTABLE) != 0, what);
}

DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                       DWORD dwWakeMask) {
  // MWMO_WAITALL is not among the accepted flags, so a call with fWaitAll set fails with
  // ERROR_INVALID_PARAMETER.
  return MsgWaitForMultipleObjectsEx(nCount, pHandles, dwMilliseconds, dwWakeMask, fWaitAll ? MWMO_WAITALL : 0);
}

}  // extern "C"

namespace qvp {
// Counts neither sent messages, due timers nor a pending quit; a thread without a queue gives 0.
size_t GetPostedMessageCount(DWORD threadId) {
  QueuePtr queue = user::FindQueue(threadId);
  return queue ? queue->PostedCount() : 0;
}
}  // namespace qvp
