// A thread that owns one hidden top-level window and runs a plain message loop until the window
// is destroyed. A subclass handles the window's messages and the session-end notifications.
#pragma once

#include "qvThread.h"

#include <atlstr.h>

#include <atomic>

namespace qv {

class CWindowThread : public CThread {
 public:
  CWindowThread();
  // Stops the thread without limit.
  ~CWindowThread() override;

  // TRUE when the thread runs and its window exists. Both names must be given; a running thread
  // is stopped first.
  BOOL Start(LPCWSTR className, LPCWSTR windowName);
  void StopAndReset();
  // Closes the window (or, without one, ends the thread's loop), then the base's stop signal.
  BOOL SignalStop() override;

  HWND GetWindowHandle() const { return m_window.load(); }

 protected:
  DWORD Run() override;
  BOOL OnThreadStart() override;
  void OnThreadExit() override;

  // Called while the window is being destroyed.
  virtual void OnDestroy() = 0;
  // The answer to WM_QUERYENDSESSION.
  virtual BOOL OnQueryEndSession() = 0;
  // ending: the session ends; shutdown: the system shuts down rather than the user logging off.
  virtual void OnEndSession(bool ending, bool shutdown) = 0;
  virtual LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

 private:
  static LRESULT CALLBACK StaticWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void DisableInputMethod();
  BOOL CreateThreadWindow();

  // Written by the window thread, read by SignalStop on the owner's thread.
  std::atomic<HWND> m_window;
  ATOM m_classAtom;  // not 0 only when this thread registered the class
  CStringW m_className;
  CStringW m_windowName;
};

}  // namespace qv
