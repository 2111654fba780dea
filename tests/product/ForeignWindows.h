// Windows as another process (the browser, the main user interface) shows them on the desktop:
// the platform layer's foreign windows on Linux; real windows of this process's own classes of the
// same names on Windows, whose process and thread are then the test's own.
#pragma once

#include <windows.h>

#include <vector>

#ifdef _WIN32

#include "qvWString.h"

namespace producttest {

struct ForeignWindow {
  qv::WString className;
  qv::WString title;
  HWND parent = nullptr;  // a window added before, HWND_MESSAGE, or NULL for a top-level window
  HWND owner = nullptr;
  DWORD style = WS_VISIBLE;
  DWORD exStyle = 0;
  RECT windowRect{};    // screen coordinates
  RECT clientRect{};    // the whole window here: the windows have no frame
  DWORD processId = 0;  // 0 only: a window of another process is not ours to make
  DWORD threadId = 0;   // 0 only
};

inline HWND AddForeignWindow(const ForeignWindow& window) {
  if (window.processId != 0 || window.threadId != 0) return nullptr;
  WNDCLASSEXW type{sizeof type};
  type.lpfnWndProc = DefWindowProcW;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = window.className.c_str();
  RegisterClassExW(&type);  // once per name; it stays registered
  // A window below a parent window is its child, in its client coordinates; the others are
  // frameless pop-ups, so that their client area is the whole window.
  const bool child = window.parent != nullptr && window.parent != HWND_MESSAGE;
  const DWORD style = window.style | (child ? WS_CHILD : (window.parent == nullptr ? WS_POPUP : 0));
  POINT origin{window.windowRect.left, window.windowRect.top};
  if (child) ScreenToClient(window.parent, &origin);
  return CreateWindowExW(
      window.exStyle, window.className.c_str(), window.title.c_str(), style, origin.x, origin.y,
      window.windowRect.right - window.windowRect.left, window.windowRect.bottom - window.windowRect.top,
      window.parent != nullptr ? window.parent : window.owner, nullptr, GetModuleHandleW(nullptr), nullptr);
}
inline BOOL RemoveForeignWindow(HWND window) { return DestroyWindow(window); }
// The processes that this one let take the foreground: Windows keeps no record it tells.
inline std::vector<DWORD> ForegroundGrants() { return {}; }
inline BOOL SetForeignWindowStyle(HWND window, DWORD style) {
  SetLastError(ERROR_SUCCESS);
  return SetWindowLongPtrW(window, GWL_STYLE, static_cast<LONG_PTR>(style)) != 0 || GetLastError() == ERROR_SUCCESS;
}

}  // namespace producttest

#else

#include <qvplatform/user.h>

namespace producttest {

using qvp::AddForeignWindow;
using qvp::ForeignWindow;
using qvp::RemoveForeignWindow;
using qvp::SetForeignWindowStyle;
inline std::vector<DWORD> ForegroundGrants() { return qvp::GetForegroundGrantsForTest(); }

}  // namespace producttest

#endif
