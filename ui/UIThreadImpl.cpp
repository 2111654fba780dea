#include "UIThreadImpl.h"

#include <atlstr.h>
#include <new>

#include "bridge/DomListenerCall.h"
#include "bridge/UIThreadId.h"
#include "qvCriticalSection.h"
#include "qvExceptionInfo.h"
#include "qvLockGuard.h"
#include "qvModuleState.h"
#include "qvTrace.h"

namespace {

// Guards the singleton pointer and the reference count.
qv::CCriticalSection g_uiThreadLock;
UIThreadImpl* g_uiThread = nullptr;
uint64_t g_uiThreadRefs = 0;  // under g_uiThreadLock
std::atomic<bool> g_failWindowForTest{false};

}  // namespace

// The thread's hidden window: it records the thread's id when it is created and ends the thread's
// message loop when it is destroyed.
class UIThreadImpl::HiddenWindow : public qv::CCountedObject {
 public:
  uint64_t AddRef() { return ++m_refs; }
  uint64_t Release() {
    uint64_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

  // Registers the class when needed and creates the window on the calling thread.
  BOOL Create(UIThreadImpl* owner) {
    HINSTANCE instance = qv::GetCurrentModule();
    const CStringW className = ClassName();
    const WCHAR* name = className.GetString();
    WNDCLASSEXW existing{};
    existing.cbSize = sizeof(existing);
    if (!GetClassInfoExW(instance, name, &existing)) {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof(wc);
      wc.lpfnWndProc = &HiddenWindow::WindowProc;
      wc.hInstance = instance;
      wc.lpszClassName = name;
      if (RegisterClassExW(&wc) == 0 && !GetClassInfoExW(instance, name, &existing)) {
        QV_TRACE_ERROR(10, TEXT("UI thread: window class %s not registered, error %u"), name, GetLastError());
        return FALSE;
      }
    }
    m_owner = owner;
    if (g_failWindowForTest.load()) {
      QV_TRACE_ERROR(15, TEXT("UI thread: hidden window not created (test)"));
      return FALSE;
    }
    HWND window = CreateWindowExW(0, name, TEXT(""), 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                  nullptr, nullptr, instance, this);
    if (window == nullptr) {
      QV_TRACE_ERROR(11, TEXT("UI thread: hidden window not created, error %u"), GetLastError());
      return FALSE;
    }
    m_window.store(window, std::memory_order_release);
    return TRUE;
  }
  HWND Get() const { return m_window.load(std::memory_order_acquire); }

  // The class is named after its class information, as the class library names its classes.
  static CStringW ClassName() {
    CStringW name;
    name.Format(TEXT("ATL:%p"), static_cast<const void*>(&s_classInfo));
    return name;
  }
  // After the thread's window is gone, so that no class of an unloaded module stays behind.
  static void UnregisterWindowClass() { UnregisterClassW(ClassName().GetString(), qv::GetCurrentModule()); }

 private:
  ~HiddenWindow() override = default;

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
      case WM_NCCREATE: {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        break;
      }
      case WM_CREATE: {
        auto* self = reinterpret_cast<HiddenWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        const DWORD id = GetCurrentThreadId();
        if (self != nullptr && self->m_owner != nullptr) self->m_owner->m_windowThreadId.store(id);
        RecordUIThreadId(id);
        return 1;
      }
      case WM_DESTROY: {
        auto* self = reinterpret_cast<HiddenWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self != nullptr) self->m_window.store(nullptr, std::memory_order_release);
        PostQuitMessage(1);
        return 0;
      }
      default: break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }

  static const int s_classInfo;
  std::atomic<uint64_t> m_refs{1};
  std::atomic<HWND> m_window{nullptr};
  UIThreadImpl* m_owner = nullptr;
};

const int UIThreadImpl::HiddenWindow::s_classInfo = 0;

UIThreadImpl::UIThreadImpl() = default;

void UIThreadImpl::FailWindowCreationForTest(bool fail) { g_failWindowForTest.store(fail); }

UIThreadImpl::~UIThreadImpl() {
  // Freed by its own thread after a release there: the module lock goes with the object.
  if (m_freedByThread && GetHost() != nullptr) GetHost()->UnlockModule(qv::GetCurrentModule());
}

qv::Result UIThreadImpl::QueryInterface(const GUID& interfaceId, void** out) {
  return qv::CHostedObject::QueryNoInterface(interfaceId, out);
}

uint64_t UIThreadImpl::AddRef() {
  qv::CLockGuard guard(g_uiThreadLock);
  return ++g_uiThreadRefs;
}

uint64_t UIThreadImpl::Release() {
  {
    qv::CLockGuard guard(g_uiThreadLock);
    if (--g_uiThreadRefs != 0) return g_uiThreadRefs;
    if (g_uiThread == this) g_uiThread = nullptr;
  }
  Uninitialize();
  if (m_freedByThread) return 0;  // its thread deletes it on the way out
  qv::IModuleLifetimeMgr* host = GetHost();
  if (host != nullptr) host->AddRef();
  delete this;
  if (host != nullptr) {
    host->UnlockModule(qv::GetCurrentModule());
    host->Release();
  }
  return 0;
}

qv::Result UIThreadImpl::Initialize() {
  QV_TRACE_INFO(1, TEXT("UI thread: starting"));
  qv::CExceptionInfo info;
  try {
    m_loop.AddMessageFilter(this);
    if (m_window != nullptr) m_window->Release();
    m_window = new (std::nothrow) HiddenWindow();
    if (m_window == nullptr) {
      QV_TRACE_ERROR(2, TEXT("UI thread: no hidden window object; the thread is not started"));
      return RESULT_NOT_RUNNING;
    }
    m_windowReady.Reset();
    if (!Start()) {
      QV_TRACE_ERROR(3, TEXT("UI thread: the thread did not start"));
      return RESULT_NOT_RUNNING;
    }
    // Callers address the thread by the id its window records: it is known when this returns.
    m_windowReady.Lock(INFINITE);
    if (GetWindowThreadId() == 0) {
      QV_TRACE_ERROR(4, TEXT("UI thread: no hidden window; no listener calls will run"));
      return RESULT_NOT_RUNNING;
    }
    QV_TRACE_INFO(5, TEXT("UI thread %u runs"), GetThreadId());
    return qv::Result::Ok;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return RESULT_NOT_RUNNING;
}

void UIThreadImpl::ForgetThreadId() {
  const DWORD own = m_windowThreadId.exchange(0);
  if (own != 0 && GetRecordedUIThreadId() == own) RecordUIThreadId(0);
}

void UIThreadImpl::Uninitialize() {
  QV_TRACE_INFO(6, TEXT("UI thread: stopping"));
  qv::CExceptionInfo info;
  try {
    SignalStop();
    ForgetThreadId();
    const bool onOwnThread = GetThreadId() != 0 && GetCurrentThreadId() == GetThreadId() && IsRunning();
    if (m_window != nullptr) {
      if (HWND window = m_window->Get()) {
        if (onOwnThread) {
          DestroyWindow(window);  // its WM_DESTROY ends the loop once this listener call returns
        } else {
          SendMessageW(window, WM_CLOSE, 0, 0);
        }
      }
    }
    if (onOwnThread) {
      // Waiting here would wait for this very thread: it frees the object when it ends.
      m_freedByThread = true;
      GetOptions().autoDelete = TRUE;
    } else if (IsRunning()) {
      Wait(INFINITE);
    }
    if (m_window != nullptr) {
      m_window->Release();
      m_window = nullptr;
    }
    m_loop.RemoveMessageFilter(this);
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) QV_TRACE_EXCEPTION(info);
  QV_TRACE_INFO(7, TEXT("UI thread: stopped"));
}

DWORD UIThreadImpl::Run() {
  QV_TRACE_INFO(8, TEXT("UI thread %u: running"), GetCurrentThreadId());
  if (m_window == nullptr || !m_window->Create(this)) {
    // Without a window no close message could ever end the loop: the thread ends here.
    QV_TRACE_ERROR(9, TEXT("UI thread %u: no hidden window, ending"), GetCurrentThreadId());
    m_windowReady.Set();
    return 1;
  }
  m_windowReady.Set();
  DWORD exitCode = 0;
  while (!IsStopRequested() && exitCode == 0) exitCode = static_cast<DWORD>(m_loop.Run());
  ForgetThreadId();
  DiscardQueuedCalls();
  HiddenWindow::UnregisterWindowClass();
  QV_TRACE_INFO(12, TEXT("UI thread %u: ends with %u"), GetCurrentThreadId(), exitCode);
  return exitCode;
}

void UIThreadImpl::DiscardQueuedCalls() {
  MSG msg{};
  while (PeekMessageW(&msg, nullptr, WM_DOMLISTENER_CALL, WM_DOMLISTENER_CALL, PM_REMOVE)) {
    if (msg.message == WM_DOMLISTENER_CALL) DomListenerCall::Discard(msg.wParam);  // WM_QUIT passes any filter
  }
}

BOOL UIThreadImpl::PreTranslateMessage(MSG* msg) {
  if (msg == nullptr) return FALSE;
  if (msg->message != WM_DOMLISTENER_CALL) {
    QV_TRACE_INFO(13, TEXT("UI thread: message 0x%04x passes on"), msg->message);
    return FALSE;
  }
  // A failed listener call is traced there; the message then goes on to dispatch, which does
  // nothing for a thread message.
  return DomListenerCall::Run(msg->wParam);
}

UIThreadImpl* GetUIThread(qv::IModuleLifetimeMgr* host) {
  qv::CLockGuard guard(g_uiThreadLock);
  if (g_uiThread != nullptr) {
    ++g_uiThreadRefs;
    return g_uiThread;
  }
  auto* thread = new (std::nothrow) UIThreadImpl();
  if (thread == nullptr) return nullptr;
  thread->Initialize();  // kept whatever it answers
  if (host != nullptr) {
    qv::CExceptionInfo info;
    try {
      // A host that does not know this module keeps no lock of it; the thread runs on without it.
      qv::Result attached = thread->Attach(host);
      if (qv::Failed(attached))
        QV_TRACE_WARNING(14, TEXT("UI thread: the host keeps no lock of this module (0x%08x)"),
                         static_cast<unsigned>(attached));
    }
    QV_CATCH_ALLOC(info)
    if (info.IsSet()) {
      QV_TRACE_EXCEPTION(info);
      thread->Uninitialize();
      delete thread;
      return nullptr;
    }
  }
  g_uiThread = thread;
  g_uiThreadRefs = 1;
  return thread;
}
