// The window the user works in, as the browser shows it: the platform layer's foreground seam over
// its foreign windows on Linux; on Windows the real foreground window, one of the test's own
// windows (ForeignWindows.h). Windows makes only a top-level window the foreground one: a window
// that is to be the foreground one while it belongs to another is a pop-up owned by it (GetParent
// answers the owner). "No browser window" is one of the test's own there, as the foreground may
// be another test's window, even one of a browser's class.
#pragma once

#include <windows.h>

#include "../product/ForeignWindows.h"
#include "qvWString.h"

namespace testsupport {

#ifdef _WIN32

// The window in the foreground while `window` is to be (NULL: a window of the test's own of no
// browser's class, made on the calling thread when it has none).
inline HWND ForegroundStandIn(HWND window) {
  static HWND none = nullptr;
  if (window == nullptr && !IsWindow(none)) {
    producttest::ForeignWindow spec;
    spec.className = TEXT("qvTestNoBrowserWindow");
    none = producttest::AddForeignWindow(spec);
  }
  return window != nullptr ? window : none;
}

// Makes `window` the foreground one; whether it is now.
inline bool SetForegroundForTest(HWND window) {
  const HWND wanted = ForegroundStandIn(window);
  SetForegroundWindow(wanted);
  return GetForegroundWindow() == wanted;
}

// Only a top-level window becomes the foreground one.
constexpr bool kForegroundIsTopLevel = true;

#else

inline HWND ForegroundStandIn(HWND window) { return window; }
inline bool SetForegroundForTest(HWND window) { return qvp::SetForegroundWindowForTest(window) != FALSE; }

constexpr bool kForegroundIsTopLevel = false;

#endif

// A window of the class that can become the foreground one and whose parent is `parent`.
inline HWND AddForegroundCandidate(const WCHAR* className, HWND parent) {
  producttest::ForeignWindow spec;
  spec.className = className;
  (kForegroundIsTopLevel ? spec.owner : spec.parent) = parent;
  return producttest::AddForeignWindow(spec);
}

}  // namespace testsupport
