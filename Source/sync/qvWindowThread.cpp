/*
 * Runs a message loop on its own thread for one hidden window. The start hook creates the window
 * on the new thread, because a window's messages go to the thread that created it, and Run then
 * pumps until WM_QUIT. SignalStop posts WM_CLOSE, whose default handling destroys the window;
 * WM_DESTROY clears m_window and calls SignalStop again, which now posts the WM_QUIT that ends the
 * loop.
 */
#include "qvWindowThread.h"

#include "qvExceptionInfo.h"
#include "qvTrace.h"

namespace qv {

namespace {

// Turns a failed string allocation into false, so Start can refuse instead of throwing.
bool CopyName(LPCWSTR source, CStringW& target) {
  CExceptionInfo info;
  try {
    target = source;
    return true;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}

}  // namespace

// Start has to wait for OnThreadStart's result, or it could not tell whether the window was
// created.
CWindowThread::CWindowThread() : m_window(nullptr), m_classAtom(0) { GetOptions().waitForStartup = TRUE; }

// Stopped here because in ~CThread the virtual SignalStop is already the base version, which posts
// no message to end the loop.
CWindowThread::~CWindowThread() { StopAndReset(); }

BOOL CWindowThread::Start(LPCWSTR className, LPCWSTR windowName) {
  if (className == nullptr || className[0] == 0 || windowName == nullptr || windowName[0] == 0) {
    QV_TRACE_ERROR(1, TEXT("window thread needs a class and a window name"));
    return FALSE;
  }
  // The old thread may still use the stored names, so it has to end before they are replaced.
  StopAndReset();
  if (!CopyName(className, m_className) || !CopyName(windowName, m_windowName)) {
    QV_TRACE_ERROR(2, TEXT("window thread could not keep its names"));
    return FALSE;
  }
  if (!CThread::Start()) {
    QV_TRACE_ERROR(3, TEXT("window thread \"%s\" did not start"), m_className.GetString());
    return FALSE;
  }
  return TRUE;
}

void CWindowThread::StopAndReset() {
  Stop(INFINITE);
  m_className.Empty();
  m_windowName.Empty();
}

BOOL CWindowThread::SignalStop() {
  // Loaded once, since the window thread can clear it between the test and the post.
  HWND window = m_window.load();
  if (window != nullptr) {
    if (!PostMessageW(window, WM_CLOSE, 0, 0))
      QV_TRACE_WARNING(4, TEXT("WM_CLOSE not posted to the window thread, error %u"), GetLastError());
  } else if (GetThreadId() != 0) {
    if (!PostThreadMessageW(GetThreadId(), WM_QUIT, 0, 0))
      QV_TRACE_INFO(5, TEXT("WM_QUIT not posted to thread %u, error %u"), GetThreadId(), GetLastError());
  }
  // The base also resumes a suspended thread, which could not fetch the posted message otherwise.
  return CThread::SignalStop();
}

DWORD CWindowThread::Run() {
  QV_TRACE_INFO(6, TEXT("window thread %u runs its message loop"), GetCurrentThreadId());
  MSG msg{};
  // GetMessageW returns 0 for WM_QUIT and -1 on an error, so a test for non-zero would go on after
  // an error. The WM_QUIT from SignalStop has wParam 0, which becomes the exit code.
  while (GetMessageW(&msg, nullptr, 0, 0) == 1) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return static_cast<DWORD>(msg.wParam);
}

void CWindowThread::DisableInputMethod() {
  WCHAR folder[MAX_PATH];
  UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  // With too small a buffer the call returns the size it needs, so a length of MAX_PATH or more
  // means that folder holds no path.
  if (length == 0 || length >= MAX_PATH) {
    QV_TRACE_WARNING(7, TEXT("no system folder for the input-method library, error %u"), GetLastError());
    return;
  }
  CStringW path(folder);
  path += TEXT("\\imm32.dll");
  HMODULE library = LoadLibraryExW(path.GetString(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library == nullptr) {
    QV_TRACE_WARNING(8, TEXT("input-method library not loaded, error %u"), GetLastError());
    return;
  }
  typedef BOOL(WINAPI * PFN_ImmDisableIME)(DWORD threadId);
  // Thread id 0 means the calling thread, so this runs on the window thread, before it creates its
  // window. Failures are traced and do not stop the start-up.
  auto disable = reinterpret_cast<PFN_ImmDisableIME>(GetProcAddress(library, "ImmDisableIME"));
  if (disable == nullptr)
    QV_TRACE_WARNING(9, TEXT("ImmDisableIME not found, error %u"), GetLastError());
  else if (!disable(0))
    QV_TRACE_WARNING(10, TEXT("ImmDisableIME failed, error %u"), GetLastError());
  FreeLibrary(library);
}

BOOL CWindowThread::CreateThreadWindow() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  // A class that is already registered is used as it is. m_classAtom then stays 0, so OnThreadExit
  // leaves that class alone.
  if (!GetClassInfoExW(instance, m_className.GetString(), &wc)) {
    wc = WNDCLASSEXW{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &CWindowThread::StaticWindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = m_className.GetString();
    m_classAtom = RegisterClassExW(&wc);
    // Another window thread may have registered it in the meantime.
    if (m_classAtom == 0 && !GetClassInfoExW(instance, m_className.GetString(), &wc)) {
      QV_TRACE_ERROR(11, TEXT("window class \"%s\" not registered, error %u"), m_className.GetString(), GetLastError());
      return FALSE;
    }
  }
  // Without a parent it is a top-level window, which receives the session-end messages; a
  // message-only window would not.
  HWND window = CreateWindowExW(0, m_className.GetString(), m_windowName.GetString(), 0, 0, 0, 0, 0, nullptr, nullptr,
                                instance, nullptr);
  if (window == nullptr) {
    QV_TRACE_ERROR(12, TEXT("window of thread %u not created, error %u"), GetCurrentThreadId(), GetLastError());
    return FALSE;
  }
  // Stored before the object is attached, so OnThreadExit destroys the window even if attaching
  // fails.
  m_window.store(window);
  // The call returns the previous value, which is 0 for a new window as well as on failure. Only
  // the last error tells these apart, so it is cleared first.
  SetLastError(0);
  if (SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this)) == 0 && GetLastError() != 0) {
    QV_TRACE_ERROR(13, TEXT("window thread object not attached to its window, error %u"), GetLastError());
    return FALSE;
  }
  return TRUE;
}

BOOL CWindowThread::OnThreadStart() {
  QV_TRACE_INFO(14, TEXT("window thread %u starts"), GetCurrentThreadId());
  DisableInputMethod();
  return CreateThreadWindow();
}

void CWindowThread::OnThreadExit() {
  QV_TRACE_INFO(15, TEXT("window thread %u ends"), GetCurrentThreadId());
  // Null if WM_DESTROY has already cleared it. The window has to go first, because a class with
  // open windows cannot be unregistered.
  if (HWND window = m_window.exchange(nullptr)) DestroyWindow(window);
  if (m_classAtom != 0) {
    if (!UnregisterClassW(MAKEINTATOM(m_classAtom), GetModuleHandleW(nullptr)))
      QV_TRACE_WARNING(16, TEXT("window class \"%s\" kept, error %u"), m_className.GetString(), GetLastError());
    m_classAtom = 0;
  }
}

LRESULT CWindowThread::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DESTROY:
      QV_TRACE_INFO(17, TEXT("window of thread %u destroyed"), GetCurrentThreadId());
      // Detached first, so later messages such as WM_NCDESTROY get default handling. m_window is
      // cleared before SignalStop, which would otherwise post WM_CLOSE instead of WM_QUIT.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      m_window.store(nullptr);
      OnDestroy();
      SignalStop();
      return 0;
    case WM_QUERYENDSESSION:
      QV_TRACE_INFO(18, TEXT("window thread %u: WM_QUERYENDSESSION"), GetCurrentThreadId());
      return OnQueryEndSession();
    case WM_ENDSESSION:
      QV_TRACE_INFO(19, TEXT("window thread %u: WM_ENDSESSION %I64u 0x%08I64x"), GetCurrentThreadId(),
                    static_cast<ULONGLONG>(wParam), static_cast<ULONGLONG>(lParam));
      // ENDSESSION_LOGOFF is a bit in lParam: an lParam of 0 gives shutdown true, one with that
      // bit set gives false.
      OnEndSession(wParam != 0, (static_cast<DWORD>(lParam) & ENDSESSION_LOGOFF) == 0);
      return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

LRESULT CALLBACK CWindowThread::StaticWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* thread = reinterpret_cast<CWindowThread*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Messages sent while CreateWindowExW is still running arrive before the object is attached, so
  // WindowProc does not see WM_CREATE.
  if (thread == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
  return thread->WindowProc(hwnd, message, wParam, lParam);
}

}  // namespace qv
