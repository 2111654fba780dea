// Waitable timers. One service thread keeps every armed timer in due order and signals each when
// its time comes.
#include "KernelInternal.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <new>
#include <set>
#include <thread>

namespace qvp {

namespace {

using Clock = std::chrono::steady_clock;

class CTimerObject : public CWaitableObject {
 public:
  explicit CTimerObject(bool manualReset) : m_manualReset(manualReset) {}
  bool IsSignaledFor(DWORD) const override { return m_signaled; }
  bool Acquire(DWORD) override {
    if (!m_manualReset) m_signaled = false;
    return false;
  }

  bool m_manualReset;
  bool m_signaled = false;  // under the dispatcher lock
  // Under the service lock.
  ULONGLONG m_generation = 0;
  Clock::time_point m_due{};
  LONG m_periodMs = 0;
  bool m_armed = false;

 protected:
  void OnLastHandleClosed() override;
};

struct CSchedule {
  Clock::time_point due;
  CTimerObject* timer;
  ULONGLONG generation;
  bool operator<(const CSchedule& other) const {
    if (due != other.due) return due < other.due;
    if (timer != other.timer) return timer < other.timer;
    return generation < other.generation;
  }
};

// Lock order: the service lock, then the dispatcher lock.
class CTimerService {
 public:
  static CTimerService& Get() {
    static CTimerService* service = new CTimerService();  // lives as long as the process
    return *service;
  }

  bool Arm(CTimerObject* timer, Clock::time_point due, LONG periodMs) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_started) {
      try {
        std::thread(&CTimerService::Main, this).detach();
      } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
      }
      m_started = true;
    }
    RemoveLocked(timer);
    {
      CDispatcherLock lock;
      timer->m_signaled = false;  // setting a timer withdraws an earlier expiry
    }
    try {
      m_schedule.insert(CSchedule{due, timer, timer->m_generation});
    } catch (const std::bad_alloc&) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    timer->AddRef();  // the schedule's reference
    timer->m_due = due;
    timer->m_periodMs = periodMs;
    timer->m_armed = true;
    m_changed.notify_one();
    return true;
  }

  void Cancel(CTimerObject* timer) {
    std::lock_guard<std::mutex> guard(m_lock);
    RemoveLocked(timer);
  }

 private:
  void RemoveLocked(CTimerObject* timer) {
    if (timer->m_armed) {
      m_schedule.erase(CSchedule{timer->m_due, timer, timer->m_generation});
      timer->m_armed = false;
      timer->Release();
    }
    ++timer->m_generation;
  }

  void Main() {
    // The process's timer thread outlives any module that armed the first timer: named, so that
    // it is told apart from the threads a module leaves behind.
    pthread_setname_np(pthread_self(), "qv-timers");
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
      if (m_schedule.empty()) {
        m_changed.wait(guard);
        continue;
      }
      auto first = m_schedule.begin();
      if (Clock::now() < first->due) {
        Clock::time_point due = first->due;  // the entry may go while this waits
        m_changed.wait_until(guard, due);
        continue;
      }
      CSchedule entry = *first;
      m_schedule.erase(first);
      CTimerObject* timer = entry.timer;
      {
        CDispatcherLock lock;
        timer->m_signaled = true;
        timer->SatisfyWaiters(lock);
      }
      if (timer->m_periodMs > 0) {
        timer->m_due = entry.due + std::chrono::milliseconds(timer->m_periodMs);
        try {
          m_schedule.insert(CSchedule{timer->m_due, timer, timer->m_generation});
          continue;  // the schedule keeps its reference
        } catch (const std::bad_alloc&) {
          QVP_TRACE(TRACE_LEVEL_ERROR, 2, "periodic timer could not be rearmed");
        }
      }
      timer->m_armed = false;
      guard.unlock();
      timer->Release();
      guard.lock();
    }
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::set<CSchedule> m_schedule;
  bool m_started = false;
};

void CTimerObject::OnLastHandleClosed() { CTimerService::Get().Cancel(this); }

// A FILETIME (100 ns since 1601, UTC) as a point of the monotonic clock.
Clock::time_point DueFromAbsolute(LONGLONG fileTime) {
  constexpr LONGLONG kUnixEpochAsFileTime = 116444736000000000LL;
  auto systemNow = std::chrono::system_clock::now();
  auto sinceUnix = std::chrono::duration_cast<std::chrono::nanoseconds>(systemNow.time_since_epoch());
  LONGLONG nowFileTime = kUnixEpochAsFileTime + sinceUnix.count() / 100;
  LONGLONG ahead = fileTime - nowFileTime;
  return Clock::now() + std::chrono::nanoseconds(ahead > 0 ? ahead * 100 : 0);
}

}  // namespace

}  // namespace qvp

using namespace qvp;

extern "C" {

HANDLE WINAPI CreateWaitableTimerW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, LPCWSTR lpTimerName) {
  if (lpTimerName != nullptr && *lpTimerName != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);  // no caller names a timer
    return nullptr;
  }
  CTimerObject* timer = new (std::nothrow) CTimerObject(bManualReset != FALSE);
  if (timer == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE handle = InsertHandle(timer);
  if (handle == nullptr) timer->Release();
  return handle;
}

BOOL WINAPI SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                             PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID, BOOL) {
  if (lpDueTime == nullptr || lPeriod < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (pfnCompletionRoutine != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);  // completion routines need asynchronous procedure calls
    return FALSE;
  }
  CTimerObject* timer = ReferenceHandleAs<CTimerObject>(hTimer);
  if (timer == nullptr) return FALSE;
  LONGLONG due = lpDueTime->QuadPart;
  Clock::time_point when = due < 0 ? Clock::now() + std::chrono::nanoseconds(-due * 100) : DueFromAbsolute(due);
  BOOL ok = CTimerService::Get().Arm(timer, when, lPeriod) ? TRUE : FALSE;
  timer->Release();
  return ok;
}

// Stops the timer; a timer that already expired stays signalled, as on Windows.
BOOL WINAPI CancelWaitableTimer(HANDLE hTimer) {
  CTimerObject* timer = ReferenceHandleAs<CTimerObject>(hTimer);
  if (timer == nullptr) return FALSE;
  CTimerService::Get().Cancel(timer);
  timer->Release();
  return TRUE;
}

}  // extern "C"
