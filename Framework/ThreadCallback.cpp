/*
 * Runs callbacks on registered threads. RegisterThread gives the calling thread a hidden window
 * and returns a cookie. Dispatch calls the target directly when it is already on the right thread,
 * or else stores a request and sends its id to the window by message or timer. There the window
 * procedure hands the id to OnWindowRequest, which takes the request out and executes the target
 * with the lock released. m_lock guards the maps of windows, registrations and requests. A window
 * holds one reference per registration on its thread and itself references the service, so cookies
 * must be unregistered before the service can end.
 */
#include "ThreadCallback.h"

#include <exception>
#include <mutex>
#include <new>

#include "qvKorErrorInstance.h"
#include "qvLockGuard.h"
#include "qvModuleState.h"
#include "qvTrace.h"

namespace {

constexpr WCHAR kWindowClass[] = TEXT("qvThreadCallbackWindow");
constexpr DWORD kSlowCallMs = 100;
constexpr DWORD kSlowQueueMs = 200;
constexpr UINT kQuotaFallbackMs = 100;
// A negative due time is relative. One millisecond is 10,000 units, so 100 ms gives -1,000,000.
constexpr LONGLONG kRetryDue = -10000LL * kQuotaFallbackMs;  // relative, 100 ns units
constexpr uint32_t kManyTimers = 100;

HINSTANCE ModuleInstance() {
  HMODULE module = qv::GetCurrentModule();
  return module != nullptr ? module : GetModuleHandleW(nullptr);
}

void ReportFailure(DWORD result) {
  void* site = nullptr;
  qv::CaptureCodeAddress(&site);
  qv::CErrorInstance().Report(nullptr, site, 0, result, 0, false, true, 1, nullptr);
}

}  // namespace

// ---- window

CThreadCallbackWindow::CThreadCallbackWindow(IThreadCallbackSink* sink) : m_sink(sink) { m_sink->AddRef(); }

// This gives back the window's hold on the service, so the end of the last window may also be the
// end of the service.
CThreadCallbackWindow::~CThreadCallbackWindow() { m_sink->Release(); }

qv::Result CThreadCallbackWindow::QueryInterface(const GUID& id, void** out) {
  return QueryInterfaceSelf(static_cast<qv::IObject*>(this), id, out);
}

// The mutex joins the check and the registration into one step; otherwise two threads making their
// first windows could both find the class absent, and the slower one would fail to register it.
bool CThreadCallbackWindow::RegisterWindowClass() {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  HINSTANCE instance = ModuleInstance();
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  if (GetClassInfoExW(instance, kWindowClass, &wc)) {
    if (wc.lpfnWndProc == &CThreadCallbackWindow::WindowProc) {
      return true;
    }
    // Left behind by an earlier load of this code.
    UnregisterClassW(kWindowClass, instance);
  }
  // GetClassInfoExW may have filled the structure with the old class, so it is cleared to keep
  // those values out of the new registration.
  wc = WNDCLASSEXW{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &CThreadCallbackWindow::WindowProc;
  wc.hInstance = instance;
  wc.lpszClassName = kWindowClass;
  return RegisterClassExW(&wc) != 0;
}

HRESULT CThreadCallbackWindow::Create(IThreadCallbackSink* sink, CThreadCallbackWindow** out) {
  *out = nullptr;
  if (sink == nullptr) {
    QV_TRACE_ERROR(10, TEXT("CThreadCallbackWindow::Create: no sink"));
    return E_INVALIDARG;
  }
  CThreadCallbackWindow* window = new (std::nothrow) CThreadCallbackWindow(sink);
  if (window == nullptr) {
    QV_TRACE_ERROR(11, TEXT("CThreadCallbackWindow::Create: no memory"));
    return E_OUTOFMEMORY;
  }
  HWND hwnd = nullptr;
  if (RegisterWindowClass()) {
    hwnd = CreateWindowExW(0, kWindowClass, TEXT(""), WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr, nullptr,
                           ModuleInstance(), nullptr);
  }
  if (hwnd == nullptr) {
    QV_TRACE_ERROR(12, TEXT("CThreadCallbackWindow::Create: no window, error %u"), GetLastError());
    // No reference has been taken yet, so the object is deleted directly; its destructor returns
    // the reference on the sink.
    delete window;
    return E_FAIL;
  }
  window->m_window = hwnd;
  // Messages sent during CreateWindowExW arrive before this pointer is stored. WindowProc finds
  // null for them and leaves them to DefWindowProcW.
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
  window->AddRef();
  *out = window;
  return S_OK;
}

void CThreadCallbackWindow::AddContext(uint32_t contextId) {
  if (!m_contexts.insert(contextId).second) {
    QV_TRACE_ERROR(13, TEXT("context %u is on the window already"), contextId);
  }
}

void CThreadCallbackWindow::RemoveContext(uint32_t contextId) {
  if (m_contexts.erase(contextId) == 0) {
    QV_TRACE_ERROR(14, TEXT("context %u is not on the window"), contextId);
  }
}

LRESULT CALLBACK CThreadCallbackWindow::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null before Create stores the pointer and again once Uninitialize has cleared it; in both
  // cases the message gets default handling.
  auto* self = reinterpret_cast<CThreadCallbackWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self != nullptr) {
    if (message == WM_REQUEST) {
      return self->OnRequestMessage(static_cast<uint32_t>(wParam));
    }
    if (message == WM_TIMER) {
      self->OnTimerMessage(static_cast<uint32_t>(wParam));
      return 0;
    }
    if (message == WM_ARM_TIMER) {
      self->OnArmTimerMessage(static_cast<uint32_t>(wParam), static_cast<UINT>(lParam));
      return 0;
    }
    if (message == WM_RELEASE) {
      self->OnReleaseMessage();
      return 0;
    }
    if (message == WM_NCDESTROY) {
      QV_TRACE_INFO(15, TEXT("thread callback window %p: final message"), hwnd);
    }
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

LRESULT CThreadCallbackWindow::OnRequestMessage(uint32_t requestId) {
  // Execute may pump messages and so nest another dispatch, which is why the old value is kept and
  // not simply reset. The outer call sees FALSE and the inner one TRUE; the inner puts TRUE back,
  // and only the outer returns the flag to FALSE.
  const BOOL previous = m_inDispatch.exchange(TRUE);
  LRESULT result = S_FALSE;
  if (m_sink != nullptr && IsWindow(m_window)) {
    result = m_sink->OnWindowRequest(m_window, requestId);
  } else {
    QV_TRACE_ERROR(16, TEXT("request %u: no sink or window"), requestId);
  }
  // A release that was held back may run in here and destroy this object, so only the local result
  // is used afterwards.
  LeaveDispatch(previous);
  return result;
}

void CThreadCallbackWindow::OnTimerMessage(uint32_t timerId) {
  // Marked here as well, so that the nested OnRequestMessage is not the outermost dispatch and
  // cannot let the window go before TimerGone has run.
  const BOOL previous = m_inDispatch.exchange(TRUE);
  // Window timers repeat until killed. Killing it first makes it fire once, even when the target
  // pumps messages for longer than the delay.
  if (!KillTimer(m_window, timerId)) {
    QV_TRACE_ERROR(17, TEXT("timer %u not killed, error %u"), timerId, GetLastError());
  }
  const LRESULT result = OnRequestMessage(timerId);
  // S_OK means the request was taken out by this call, so its timer is counted down here. S_FALSE
  // means it was no longer in the map; CancelDelayed has already counted down for a cancelled one,
  // and doing it again would count twice.
  if (result == S_OK) {
    TimerGone();
  } else if (FAILED(result)) {
    QV_TRACE_ERROR(18, TEXT("timer request %u: 0x%08X"), timerId, static_cast<unsigned>(result));
  }
  LeaveDispatch(previous);
}

// The message carries the reference that UnregisterThread took out of the window map, and the
// Release here consumes it on the window's own thread.
void CThreadCallbackWindow::OnReleaseMessage() {
  if (m_inDispatch.load()) {
    m_releasePending = true;  // a target's Execute pumps messages; the window outlives it
    return;
  }
  Release();
}

void CThreadCallbackWindow::LeaveDispatch(BOOL previous) {
  m_inDispatch.store(previous);
  // Only the outermost dispatch may carry out a postponed release. The flag is cleared first
  // because the object may not exist after Release.
  if (!previous && m_releasePending) {
    m_releasePending = false;
    Release();
  }
}

// Runs on the window's thread, since SetTimer cannot set a timer for a window of another thread.
// Dispatch counts the timer when it hands the arming over, so a failure here has to count it down.
void CThreadCallbackWindow::OnArmTimerMessage(uint32_t timerId, UINT delayMs) {
  if (SetTimer(m_window, timerId, delayMs, nullptr) == 0) {
    const DWORD error = GetLastError();
    QV_TRACE_ERROR(24, TEXT("timer %u not set, error %u"), timerId, error);
    ReportFailure(error);
    TimerGone();
  }
}

void CThreadCallbackWindow::Uninitialize() {
  QV_TRACE_INFO(19, TEXT("thread callback window %p goes"), m_window);
  if (m_timerCount.load() != 0) {
    QV_TRACE_WARNING(20, TEXT("window goes with %u timers"), m_timerCount.load());
  }
  if (m_inDispatch.load()) {
    QV_TRACE_ERROR(21, TEXT("window goes inside a dispatch"));
  }
  if (IsWindow(m_window)) {
    // DestroyWindow sends messages synchronously. Clearing the pointer first keeps them from
    // reaching an object that is being taken down.
    SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
    if (DestroyWindow(m_window)) {
      QV_TRACE_INFO(22, TEXT("window %p destroyed"), m_window);
    } else {
      QV_TRACE_ERROR(23, TEXT("window %p not destroyed, error %u"), m_window, GetLastError());
    }
  }
}

// ---- service

HRESULT ThreadCallback::Create(ThreadCallback** out) {
  ThreadCallback* service = new (std::nothrow) ThreadCallback();
  if (service == nullptr) {
    return E_OUTOFMEMORY;
  }
  service->AddRef();
  *out = service;
  return S_OK;
}

qv::Result ThreadCallback::QueryInterface(const GUID& id, void** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IThreadCallback) {
    return qv::AnswerInterface(static_cast<IThreadCallback*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

// Works in two locked steps: find or make the calling thread's window, then issue the cookie. A
// thread with two registrations has one window with two references, which is how UnregisterThread
// recognises the last one.
HRESULT ThreadCallback::RegisterThread(uint32_t contextId, uint32_t* cookie) {
  const DWORD threadId = GetCurrentThreadId();
  CThreadCallbackWindow* window = nullptr;  // this registration's reference
  {
    qv::CLockGuard guard(m_lock);
    if (!m_enabled) {
      QV_TRACE_ERROR(30, TEXT("RegisterThread: service disabled"));
      return E_ABORT;
    }
    auto it = m_windows.find(threadId);
    if (it != m_windows.end()) {
      if (it->second == nullptr) {
        QV_TRACE_ERROR(31, TEXT("RegisterThread: thread %u has an entry without window"), threadId);
        m_windows.erase(it);
        return E_FAIL;
      }
      window = it->second;
      window->AddContext(contextId);
      window->AddRef();
    }
  }
  if (window == nullptr) {
    // The window is made without the lock. The map key is the calling thread's own id, so no other
    // thread can add this entry in the meantime.
    HRESULT hr = CThreadCallbackWindow::Create(this, &window);
    if (FAILED(hr)) {
      QV_TRACE_ERROR(32, TEXT("RegisterThread: no window (0x%08X)"), static_cast<unsigned>(hr));
      return hr;
    }
    window->AddContext(contextId);
    qv::CLockGuard guard(m_lock);
    try {
      m_windows[threadId] = window;  // this entry's reference serves the first registration
    } catch (const std::exception& e) {
      QV_TRACE_ERROR(33, TEXT("RegisterThread: %hs"), e.what());
      // Unlocked first, because the Release destroys the window and that runs window code and lets
      // go of the service.
      guard.Unlock();
      window->Release();
      return E_FAIL;
    }
  }
  HRESULT hr = S_OK;
  {
    qv::CLockGuard guard(m_lock);
    try {
      if (m_registrations.emplace(m_nextCookie, threadId).second) {
        *cookie = m_nextCookie++;
        QV_TRACE_INFO(34, TEXT("RegisterThread: cookie %u for thread %u"), *cookie, threadId);
        return S_OK;
      }
      QV_TRACE_ERROR(35, TEXT("RegisterThread: cookie %u exists"), m_nextCookie);
      hr = E_FAIL;
    } catch (const std::exception& e) {
      QV_TRACE_ERROR(36, TEXT("RegisterThread: %hs"), e.what());
      hr = E_FAIL;
    }
    // Give this registration's window reference back; a window that dies with it leaves the map.
    if (window->GetReferenceCount() == 1) {
      m_windows.erase(threadId);
    }
  }
  window->Release();
  return hr;
}

// Loading the module again by its path raises its load count, and nothing here lowers it, so the
// window procedure's code stays mapped for a window that is never destroyed.
void ThreadCallback::PinModule() {
  HMODULE module = qv::GetCurrentModule();
  if (module == nullptr) {
    return;
  }
  WCHAR path[261];
  const DWORD length = GetModuleFileNameW(module, path, 261);
  // GetModuleFileNameW returns the buffer size when the path was cut off, and a shortened path
  // must not be loaded.
  if (length == 0 || length >= 261) {
    QV_TRACE_ERROR(40, TEXT("module path not had, error %u"), GetLastError());
    return;
  }
  if (LoadLibraryW(path) == nullptr) {
    QV_TRACE_ERROR(41, TEXT("module %s not pinned, error %u"), path, GetLastError());
  }
}

// What happens to the window depends on its count and on the calling thread: other registrations
// keep it, a foreign thread hands it over, its own thread destroys it, and inside a dispatch it is
// kept for good. An unknown cookie is traced but still answered with S_OK.
HRESULT ThreadCallback::UnregisterThread(uint32_t cookie) {
  CThreadCallbackWindow* release = nullptr;
  {
    qv::CLockGuard guard(m_lock);
    auto registration = m_registrations.find(cookie);
    if (registration == m_registrations.end()) {
      QV_TRACE_ERROR(50, TEXT("UnregisterThread: unknown cookie %u"), cookie);
      return S_OK;
    }
    const DWORD threadId = registration->second;
    auto it = m_windows.find(threadId);
    if (it != m_windows.end() && it->second == nullptr) {
      QV_TRACE_ERROR(51, TEXT("UnregisterThread: entry without window"));
      m_windows.erase(it);
    } else if (it != m_windows.end()) {
      CThreadCallbackWindow* window = it->second;
      if (window->GetReferenceCount() != 1) {
        // Not the last reference, so no window code runs; released here so that two threads
        // giving up the window's last two registrations cannot both take it for someone else's.
        window->Release();
      } else if (threadId != GetCurrentThreadId()) {
        // Only the window's thread may destroy it, and a dispatch of it may be running there now.
        m_windows.erase(it);
        // The entry is already out of the map, so no Dispatch can pick the window up while its
        // thread destroys it. The handle is read beforehand because the window may be gone as soon
        // as the post succeeds.
        const HWND hwnd = window->GetWindow();
        if (PostMessageW(hwnd, CThreadCallbackWindow::WM_RELEASE, 0, 0)) {
          QV_TRACE_INFO(54, TEXT("UnregisterThread: window of thread %u handed to it"), threadId);
        } else if (GetLastError() != ERROR_NOT_ENOUGH_QUOTA ||
                   !DeferPost(PendingPost{0, GetTickCount(), window, hwnd})) {
          release = window;  // the window and its thread are gone
        }
      } else if (!window->IsInDispatch()) {
        QV_TRACE_INFO(52, TEXT("UnregisterThread: last registration of thread %u"), threadId);
        m_windows.erase(it);
        release = window;
      } else {
        // Called from a target's Execute on this window: the window cannot go under its own
        // handler, so it stays for the rest of the process with its registration, and the
        // module with it.
        window->AddRef();
        QV_TRACE_INFO(53, TEXT("UnregisterThread: window kept, inside its dispatch"));
        PinModule();
        return S_FALSE;
      }
    }
    if (release == nullptr) {
      DropRequestsOf(cookie);
      m_registrations.erase(cookie);
      return S_OK;
    }
  }
  // Released without the lock, since destroying the window runs its messages and drops its
  // reference on the service. The caller must hold a reference of its own, because members are
  // used again below.
  release->Release();
  qv::CLockGuard guard(m_lock);
  DropRequestsOf(cookie);
  m_registrations.erase(cookie);
  return S_OK;
}

// Expects m_lock to be held. The timer is armed only when the list is empty, as an entry already
// waiting means it is armed. Arming comes before the push: if the push throws, the timer merely
// fires for an empty list.
bool ThreadCallback::DeferPost(const PendingPost& post) {
  try {
    if (!m_retryStarted) {
      if (!m_retryTimer.Start()) {
        return false;
      }
      m_retryStarted = true;
    }
    if (m_pendingPosts.empty()) {
      LARGE_INTEGER due;
      due.QuadPart = kRetryDue;
      if (!m_retryTimer.Set(&due)) {
        QV_TRACE_ERROR(72, TEXT("retry timer not set, error %u"), GetLastError());
        return false;
      }
    }
    m_pendingPosts.push_back(post);
    return true;
  } catch (const std::exception& e) {
    QV_TRACE_ERROR(73, TEXT("DeferPost: %hs"), e.what());
    return false;
  }
}

void ThreadCallback::RetryPendingPosts() {
  std::vector<CThreadCallbackWindow*> release;
  {
    qv::CLockGuard guard(m_lock);
    std::vector<PendingPost> pending;
    // The list is swapped out so that posts that fail again can be appended to m_pendingPosts
    // without disturbing the loop.
    pending.swap(m_pendingPosts);
    for (const PendingPost& post : pending) {
      auto request = m_requests.end();
      if (post.release == nullptr) {
        request = m_requests.find(post.requestId);
        if (request == m_requests.end()) {
          continue;  // cancelled, or its registration went
        }
      }
      const DWORD now = GetTickCount();
      // The signed difference copes with the tick count wrapping to zero. With dueTick 50 and now
      // 0xFFFFFFF0, 66 ms are left; with dueTick 1000 and now 1100 it is -100, so the delay
      // becomes 0 and the timer is due at once.
      const DWORD left = static_cast<LONG>(post.dueTick - now) > 0 ? post.dueTick - now : 0;
      const BOOL posted = post.release != nullptr ? PostMessageW(post.window, CThreadCallbackWindow::WM_RELEASE, 0, 0)
                                                  : PostMessageW(post.window, CThreadCallbackWindow::WM_ARM_TIMER,
                                                                 post.requestId, static_cast<LPARAM>(left));
      if (posted) {
        continue;
      }
      const DWORD error = GetLastError();
      if (error == ERROR_NOT_ENOUGH_QUOTA) {
        m_pendingPosts.push_back(post);
        continue;
      }
      // An error other than a full queue means the window cannot be reached any more. Its
      // reference is collected here and released after the lock is gone.
      if (post.release != nullptr) {
        release.push_back(post.release);
        continue;
      }
      QV_TRACE_ERROR(74, TEXT("request %u: timer not armed, error %u"), post.requestId, error);
      // The registration leads to the window whose timer count must fall. This comes before
      // DropRequest, which erases the entry the cookie is read from.
      auto registration = m_registrations.find(request->second.cookie);
      auto window = registration != m_registrations.end() ? m_windows.find(registration->second) : m_windows.end();
      if (window != m_windows.end() && window->second != nullptr) {
        window->second->TimerGone();
      }
      DropRequest(request);
    }
    // Whatever was put back needs a new timer, because DeferPost arms one only for an empty list.
    if (!m_pendingPosts.empty()) {
      LARGE_INTEGER due;
      due.QuadPart = kRetryDue;
      if (!m_retryTimer.Set(&due)) {
        QV_TRACE_ERROR(75, TEXT("retry timer not set again, error %u"), GetLastError());
      }
    }
  }
  // Last: the final window may take the service with it.
  for (CThreadCallbackWindow* window : release) {
    window->Release();
  }
}

void ThreadCallback::DropRequest(std::map<uint32_t, Request>::iterator it) {
  // The pointer is copied and the entry erased before Release, so a target whose destructor calls
  // the service again does not meet its own request.
  IThreadCallbackTarget* target = it->second.target;
  m_requests.erase(it);
  if (target != nullptr) {
    target->Release();
  }
}

void ThreadCallback::DropRequestsOf(uint32_t cookie) {
  for (auto it = m_requests.begin(); it != m_requests.end();) {
    // Erasing from a std::map invalidates just the erased iterator, so the next one is fetched
    // beforehand.
    auto next = std::next(it);
    if (it->second.cookie == cookie) {
      DropRequest(it);
    }
    it = next;
  }
}

HRESULT ThreadCallback::Invoke(uint32_t cookie, IThreadCallbackTarget* target, uint64_t param1, uint64_t param2,
                               bool forceAsync) {
  uint32_t ignored = 0;
  return Dispatch(cookie, target, param1, param2, 0, forceAsync, &ignored);
}

HRESULT ThreadCallback::InvokeDelayed(uint32_t cookie, IThreadCallbackTarget* target, uint64_t param1,
                                      uint64_t param2, uint32_t delayMs, uint32_t* requestId) {
  // Forced to be asynchronous, so even a call from the registered thread with no delay goes
  // through the queue and does not run inside this call.
  return Dispatch(cookie, target, param1, param2, delayMs, true, requestId);
}

HRESULT ThreadCallback::Dispatch(uint32_t cookie, IThreadCallbackTarget* target, uint64_t param1, uint64_t param2,
                                 uint32_t delayMs, bool forceAsync, uint32_t* requestId) {
  qv::CLockGuard guard(m_lock);
  if (!m_enabled) {
    QV_TRACE_ERROR(60, TEXT("Dispatch: service disabled"));
    return E_ABORT;
  }
  if (target == nullptr) {
    QV_TRACE_ERROR(61, TEXT("Dispatch: no target"));
    return E_INVALIDARG;
  }
  auto registration = m_registrations.find(cookie);
  if (registration == m_registrations.end()) {
    QV_TRACE_ERROR(62, TEXT("Dispatch: unknown cookie %u"), cookie);
    return E_INVALIDARG;
  }
  const DWORD threadId = registration->second;
  if (threadId == GetCurrentThreadId() && !forceAsync) {
    // The target runs unlocked, so it may call the service and other threads are not held up while
    // it works.
    guard.Unlock();
    const DWORD start = GetTickCount();
    target->Execute(param1, param2);
    // Unsigned subtraction gives the right elapsed time even when the tick count wraps in between.
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= kSlowCallMs) {
      QV_TRACE_WARNING(63, TEXT("cookie %u: direct call took %u ms"), cookie, elapsed);
    }
    return S_OK;
  }
  auto it = m_windows.find(threadId);
  if (it == m_windows.end() || it->second == nullptr) {
    QV_TRACE_ERROR(64, TEXT("Dispatch: no window for thread %u"), threadId);
    return E_FAIL;
  }
  CThreadCallbackWindow* window = it->second;
  HWND hwnd = window->GetWindow();
  // Windows may reuse the handle value of a destroyed window, so the owning thread is compared too
  // and not just the handle's existence.
  if (!IsWindow(hwnd) || GetWindowThreadProcessId(hwnd, nullptr) != threadId) {
    QV_TRACE_ERROR(65, TEXT("Dispatch: window of thread %u is gone"), threadId);
    return E_FAIL;
  }
  const uint32_t id = m_nextRequestId;
  try {
    if (!m_requests.emplace(id, Request{cookie, target, param1, param2, GetTickCount()}).second) {
      QV_TRACE_ERROR(66, TEXT("Dispatch: request %u exists"), id);
      return E_FAIL;
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception& e) {
    QV_TRACE_ERROR(67, TEXT("Dispatch: %hs"), e.what());
    return E_FAIL;
  }
  // Taken after the insertion, so the failures above owe no Release. The lock is still held, so
  // the window's thread cannot take the request out before it is counted.
  target->AddRef();
  UINT delay = delayMs;
  if (delayMs == 0) {
    if (PostMessageW(hwnd, CThreadCallbackWindow::WM_REQUEST, id, 0)) {
      ++m_nextRequestId;
      return S_OK;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_NOT_ENOUGH_QUOTA) {
      QV_TRACE_ERROR(68, TEXT("Dispatch: post failed, error %u"), error);
      DropRequest(m_requests.find(id));
      return E_FAIL;
    }
    // A full queue refuses posted messages, but WM_TIMER is generated when the queue is read and
    // takes no place in it. A request without delay therefore becomes a 100 ms timer.
    QV_TRACE_WARNING(69, TEXT("Dispatch: queue of thread %u full, %u requests pending"), threadId,
                     CountPendingRequests(threadId));
    delay = kQuotaFallbackMs;
  }
  // Another thread's window timer is armed by its thread; a full queue takes the arming message
  // a little later, as the full queue takes the request itself.
  const bool armed = threadId == GetCurrentThreadId()
                         ? SetTimer(hwnd, id, delay, nullptr) != 0
                         : PostMessageW(hwnd, CThreadCallbackWindow::WM_ARM_TIMER, id, static_cast<LPARAM>(delay)) ||
                               (GetLastError() == ERROR_NOT_ENOUGH_QUOTA &&
                                DeferPost(PendingPost{id, GetTickCount() + delay, nullptr, hwnd}));
  // The thread that owns the window sets its timer directly; another thread posts the arming, or
  // defers that post when the queue is full. The deferred entry stores an absolute due tick, so
  // time spent waiting for a retry is taken off the delay.
  if (!armed) {
    const DWORD error = GetLastError();
    QV_TRACE_ERROR(70, TEXT("Dispatch: timer not set, error %u"), error);
    ReportFailure(error);
    DropRequest(m_requests.find(id));
    return E_FAIL;
  }
  // Counted before the lock goes. OnWindowRequest needs that lock, so a timer that fires at once
  // cannot be counted down before it has been counted up.
  window->TimerSet();
  if (window->GetTimerCount() > kManyTimers) {
    QV_TRACE_WARNING(71, TEXT("%u timers live on thread %u"), window->GetTimerCount(), threadId);
  }
  *requestId = id;
  ++m_nextRequestId;
  return S_OK;
}

HRESULT ThreadCallback::CancelDelayed(uint32_t cookie, uint32_t requestId) {
  qv::CLockGuard guard(m_lock);
  auto registration = m_registrations.find(cookie);
  if (registration == m_registrations.end()) {
    QV_TRACE_ERROR(80, TEXT("CancelDelayed: unknown cookie %u"), cookie);
    return E_INVALIDARG;
  }
  auto window = m_windows.find(registration->second);
  if (window == m_windows.end() || window->second == nullptr) {
    QV_TRACE_ERROR(81, TEXT("CancelDelayed: no window"));
    return E_FAIL;
  }
  auto request = m_requests.find(requestId);
  if (request == m_requests.end() || request->second.target == nullptr) {
    QV_TRACE_ERROR(82, TEXT("CancelDelayed: unknown request %u"), requestId);
    return E_INVALIDARG;
  }
  // A timer that is not killed does not fail the cancel. With the request gone from the map, a
  // late WM_TIMER gets S_FALSE from OnWindowRequest and executes nothing.
  if (!KillTimer(window->second->GetWindow(), requestId)) {
    QV_TRACE_ERROR(83, TEXT("CancelDelayed: timer %u not killed, error %u"), requestId, GetLastError());
  }
  window->second->TimerGone();
  DropRequest(request);
  return S_OK;
}

HRESULT ThreadCallback::OnWindowRequest(HWND, uint32_t requestId) {
  qv::CLockGuard guard(m_lock);
  if (!m_enabled) {
    QV_TRACE_ERROR(90, TEXT("request %u: service disabled"), requestId);
    return E_ABORT;
  }
  auto it = m_requests.find(requestId);
  if (it == m_requests.end()) {
    return S_FALSE;
  }
  if (it->second.target == nullptr) {
    m_requests.erase(it);
    QV_TRACE_ERROR(91, TEXT("request %u without target"), requestId);
    return S_OK;
  }
  // The local pointer has to carry the target through Execute, because DropRequest returns the
  // map's reference. The parameters are copied for the same reason: the entry is erased before the
  // call.
  qv::CObjectPtr<IThreadCallbackTarget> target(it->second.target);
  const uint64_t param1 = it->second.param1;
  const uint64_t param2 = it->second.param2;
  const DWORD waited = GetTickCount() - it->second.queuedTick;
  if (waited >= kSlowQueueMs) {
    QV_TRACE_WARNING(92, TEXT("request %u waited %u ms"), requestId, waited);
  }
  DropRequest(it);
  // The request is out of the map and the lock is free before Execute, so a target that pumps
  // messages cannot be run twice for one request, and it may dispatch or unregister from inside
  // the call.
  guard.Unlock();
  const DWORD start = GetTickCount();
  target->Execute(param1, param2);
  const DWORD elapsed = GetTickCount() - start;
  if (elapsed >= kSlowQueueMs) {
    QV_TRACE_WARNING(93, TEXT("request %u ran %u ms"), requestId, elapsed);
  }
  return S_OK;
}

// Looks up the calling thread's window, so it has to run on the thread that registered the
// context. The cookie and its requests are not touched.
void ThreadCallback::ReleaseContext(uint32_t contextId) {
  qv::CLockGuard guard(m_lock);
  auto it = m_windows.find(GetCurrentThreadId());
  if (it == m_windows.end() || it->second == nullptr) {
    QV_TRACE_INFO(100, TEXT("ReleaseContext %u: no window on this thread"), contextId);
    return;
  }
  it->second->RemoveContext(contextId);
}

// From here on RegisterThread and Dispatch return E_ABORT, and requests already queued are not
// executed. They stay in the map, with their targets held, until they are cancelled, their cookie
// is unregistered or Uninitialize runs.
void ThreadCallback::Disable() {
  qv::CLockGuard guard(m_lock);
  m_enabled = false;
}

// Dispatch calls this with m_lock held, so the lock must be re-entrant. The requests are scanned
// once per cookie of the thread: cookies with 2 and 4 requests give 6.
uint32_t ThreadCallback::CountPendingRequests(DWORD threadId) {
  qv::CLockGuard guard(m_lock);
  uint32_t count = 0;
  for (const auto& [cookie, thread] : m_registrations) {
    if (thread != threadId) {
      continue;
    }
    uint32_t forCookie = 0;
    for (const auto& entry : m_requests) {
      if (entry.second.cookie == cookie) {
        ++forCookie;
      }
    }
    QV_TRACE_INFO(101, TEXT("cookie %u: %u requests pending"), cookie, forCookie);
    count += forCookie;
  }
  return count;
}

void ThreadCallback::Uninitialize() {
  // Outside the lock: a retry that runs now takes it. A window waiting to be handed over would
  // still hold this service, so only timers can be pending here.
  m_retryTimer.Stop();
  qv::CLockGuard guard(m_lock);
  m_pendingPosts.clear();
  // Starts from begin() each time, because releasing a target may run code that changes the map.
  while (!m_requests.empty()) {
    DropRequest(m_requests.begin());
  }
  for (const auto& [cookie, threadId] : m_registrations) {
    QV_TRACE_ERROR(110, TEXT("cookie %u of thread %u still registered"), cookie, threadId);
    m_windows.erase(threadId);  // a window can only be destroyed on its own thread
  }
  m_registrations.clear();
  // The loop above took out the windows that still had a registration; one that is left has lost
  // its cookie without being released, which is reported as unexpected.
  if (!m_windows.empty()) {
    QV_TRACE_ERROR(111, TEXT("%u thread callback windows left"), static_cast<unsigned>(m_windows.size()));
    ReportFailure(static_cast<DWORD>(E_UNEXPECTED));
  }
  m_windows.clear();
}
