// The thread callback service: runs a target's Execute on a registered thread, at once or after a
// delay, through a hidden window the service keeps for that thread.
#pragma once

#include <atomic>
#include <map>
#include <set>

#include <vector>

#include "IThreadCallback.h"
#include "qvCriticalSection.h"
#include "qvHostedObject.h"
#include "qvThreadPoolTimer.h"

// The face through which a thread's window hands its requests back to the service.
class IThreadCallbackSink : public qv::IObject {
 public:
  virtual HRESULT OnWindowRequest(HWND window, uint32_t requestId) = 0;

 protected:
  ~IThreadCallbackSink() = default;
};

// The hidden window of one registered thread; created, used and destroyed on that thread.
class CThreadCallbackWindow : public qv::CHostedObject, public qv::IObject {
 public:
  static constexpr UINT WM_REQUEST = WM_USER + 1;
  // A window timer can only be set by its window's thread: another thread's delayed request
  // asks the window to set it (request id in wParam, delay in lParam).
  static constexpr UINT WM_ARM_TIMER = WM_USER + 2;
  // Another thread gave up the window's last registration: its reference is released here, on
  // the window's own thread, once no dispatch of the window runs.
  static constexpr UINT WM_RELEASE = WM_USER + 3;

  static HRESULT Create(IThreadCallbackSink* sink, CThreadCallbackWindow** out);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

  HWND GetWindow() const { return m_window; }
  uint64_t GetReferenceCount() const { return m_refCount.load(); }
  bool IsInDispatch() const { return m_inDispatch.load() != FALSE; }
  void AddContext(uint32_t contextId);
  void RemoveContext(uint32_t contextId);
  void TimerSet() { ++m_timerCount; }
  void TimerGone() { --m_timerCount; }
  uint32_t GetTimerCount() const { return m_timerCount.load(); }

  // Destroys the window (on its thread).
  void Uninitialize() override;

 private:
  explicit CThreadCallbackWindow(IThreadCallbackSink* sink);
  ~CThreadCallbackWindow() override;

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static bool RegisterWindowClass();
  LRESULT OnRequestMessage(uint32_t requestId);
  void OnTimerMessage(uint32_t timerId);
  void OnArmTimerMessage(uint32_t timerId, UINT delayMs);
  void OnReleaseMessage();
  // Ends a dispatch; the outermost one gives up a reference handed over meanwhile, after which
  // the object may be gone.
  void LeaveDispatch(BOOL previous);

  IThreadCallbackSink* m_sink;  // one reference
  HWND m_window = nullptr;
  std::atomic<uint32_t> m_timerCount{0};
  std::set<uint32_t> m_contexts;
  std::atomic<BOOL> m_inDispatch{FALSE};
  bool m_releasePending = false;  // only touched on the window's thread
};

class ThreadCallback : public qv::CHostedObject, public IThreadCallback, public IThreadCallbackSink {
 public:
  static HRESULT Create(ThreadCallback** out);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()
  HRESULT RegisterThread(uint32_t contextId, uint32_t* cookie) override;
  HRESULT UnregisterThread(uint32_t cookie) override;
  HRESULT Invoke(uint32_t cookie, IThreadCallbackTarget* target, uint64_t param1, uint64_t param2,
                 bool forceAsync) override;
  HRESULT InvokeDelayed(uint32_t cookie, IThreadCallbackTarget* target, uint64_t param1, uint64_t param2,
                        uint32_t delayMs, uint32_t* requestId) override;
  HRESULT CancelDelayed(uint32_t cookie, uint32_t requestId) override;
  HRESULT OnWindowRequest(HWND window, uint32_t requestId) override;

  // The context goes away: the calling thread's window forgets it.
  void ReleaseContext(uint32_t contextId);
  // From now on new work is refused with E_ABORT; never enabled again.
  void Disable();
  uint32_t CountPendingRequests(DWORD threadId);

  // Drops what is still queued and forgets windows that were never unregistered.
  void Uninitialize() override;

 private:
  struct Request {
    uint32_t cookie;
    IThreadCallbackTarget* target;  // one reference
    uint64_t param1;
    uint64_t param2;
    DWORD queuedTick;
  };

  ThreadCallback() = default;
  ~ThreadCallback() override = default;

  HRESULT Dispatch(uint32_t cookie, IThreadCallbackTarget* target, uint64_t param1, uint64_t param2, uint32_t delayMs,
                   bool forceAsync, uint32_t* requestId);
  // Removes the request and releases its target; caller holds the lock.
  void DropRequest(std::map<uint32_t, Request>::iterator it);
  void DropRequestsOf(uint32_t cookie);
  // Keeps this module loaded for a window that can never be destroyed.
  static void PinModule();
  // A message that could not be posted because the window's queue was full; tried again about
  // 100 ms later from a thread-pool thread. Either arms the timer of a request or hands the
  // window's last reference (`release`) to its thread.
  struct PendingPost {
    uint32_t requestId;
    DWORD dueTick;
    CThreadCallbackWindow* release;  // one reference, or null for a timer
    HWND window;
  };
  class CRetryTimer : public qv::CThreadPoolTimer {
   public:
    explicit CRetryTimer(ThreadCallback* owner) : m_owner(owner) {}

   protected:
    void OnSignaled(HANDLE, bool) override { m_owner->RetryPendingPosts(); }

   private:
    ThreadCallback* m_owner;
  };
  // Caller holds the lock.
  bool DeferPost(const PendingPost& post);
  void RetryPendingPosts();

  std::map<uint32_t, DWORD> m_registrations;
  std::map<DWORD, CThreadCallbackWindow*> m_windows;  // one reference each
  std::map<uint32_t, Request> m_requests;
  uint32_t m_nextCookie = 1;
  uint32_t m_nextRequestId = 1;
  bool m_enabled = true;
  std::vector<PendingPost> m_pendingPosts;
  bool m_retryStarted = false;
  CRetryTimer m_retryTimer{this};
  qv::CCriticalSection m_lock;
};
