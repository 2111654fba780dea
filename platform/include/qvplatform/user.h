// Window system: message queues, window classes, windows, messages, window timers (user area).
//
// Every thread gets its message queue on its first call that needs one (GetMessageW, PeekMessageW,
// MsgWaitForMultipleObjects(Ex), GetQueueStatus, CreateWindowExW, SetTimer, SendMessageW,
// PostQuitMessage); a thread's windows, timers and queue go with it when it ends. Windows of other
// processes (the browser's) are added through the test interface at the end of this file; they
// take part in the window tree and its queries, but receive no messages.
#pragma once

#include <qvplatform/base.h>

#include <string>

// Window messages.
#define WM_NULL 0x0000u
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_MOVE 0x0003u
#define WM_SIZE 0x0005u
#define WM_ACTIVATE 0x0006u
#define WM_SETFOCUS 0x0007u
#define WM_KILLFOCUS 0x0008u
#define WM_ENABLE 0x000Au
#define WM_SETTEXT 0x000Cu
#define WM_GETTEXT 0x000Du
#define WM_GETTEXTLENGTH 0x000Eu
#define WM_PAINT 0x000Fu
#define WM_CLOSE 0x0010u
#define WM_QUERYENDSESSION 0x0011u
#define WM_QUIT 0x0012u
#define WM_ENDSESSION 0x0016u
#define WM_SHOWWINDOW 0x0018u
#define WM_SETTINGCHANGE 0x001Au
#define WM_NCCREATE 0x0081u
#define WM_NCDESTROY 0x0082u
#define WM_KEYFIRST 0x0100u
#define WM_KEYDOWN 0x0100u
#define WM_KEYUP 0x0101u
#define WM_CHAR 0x0102u
#define WM_KEYLAST 0x0109u
#define WM_COMMAND 0x0111u
#define WM_TIMER 0x0113u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

#define ENDSESSION_CLOSEAPP 0x00000001u
#define ENDSESSION_CRITICAL 0x40000000u
#define ENDSESSION_LOGOFF 0x80000000u

// PeekMessageW options.
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u

// Queue status bits (GetQueueStatus, MsgWaitForMultipleObjects).
#define QS_KEY 0x0001u
#define QS_MOUSEMOVE 0x0002u
#define QS_MOUSEBUTTON 0x0004u
#define QS_POSTMESSAGE 0x0008u
#define QS_TIMER 0x0010u
#define QS_PAINT 0x0020u
#define QS_SENDMESSAGE 0x0040u
#define QS_HOTKEY 0x0080u
#define QS_ALLPOSTMESSAGE 0x0100u
#define QS_RAWINPUT 0x0400u
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_INPUT (QS_MOUSE | QS_KEY | QS_RAWINPUT)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY | QS_SENDMESSAGE)

// MsgWaitForMultipleObjectsEx flags.
#define MWMO_WAITALL 0x0001u
#define MWMO_ALERTABLE 0x0002u
#define MWMO_INPUTAVAILABLE 0x0004u

// Window styles.
#define WS_OVERLAPPED 0x00000000u
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_MINIMIZE 0x20000000u
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_CLIPSIBLINGS 0x04000000u
#define WS_CLIPCHILDREN 0x02000000u
#define WS_MAXIMIZE 0x01000000u
#define WS_CAPTION 0x00C00000u
#define WS_BORDER 0x00800000u
#define WS_SYSMENU 0x00080000u
#define WS_THICKFRAME 0x00040000u
#define WS_OVERLAPPEDWINDOW 0x00CF0000u
#define WS_EX_TOOLWINDOW 0x00000080u
#define WS_EX_TOPMOST 0x00000008u
#define WS_EX_NOACTIVATE 0x08000000u
#define CW_USEDEFAULT ((int)0x80000000)

// Class styles (kept, without effect).
#define CS_VREDRAW 0x0001u
#define CS_HREDRAW 0x0002u
#define CS_DBLCLKS 0x0008u
#define CS_GLOBALCLASS 0x4000u

// Window long indexes.
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)

// GetWindow relations.
#define GW_HWNDFIRST 0u
#define GW_HWNDLAST 1u
#define GW_HWNDNEXT 2u
#define GW_HWNDPREV 3u
#define GW_OWNER 4u
#define GW_CHILD 5u
#define GW_ENABLEDPOPUP 6u

#define HWND_MESSAGE ((HWND)(LONG_PTR)-3)
#define HWND_BROADCAST ((HWND)0xffff)
#define HWND_DESKTOP ((HWND)0)

#define USER_TIMER_MINIMUM 0x0000000Au
#define USER_TIMER_MAXIMUM 0x7FFFFFFFu

#define MAKEINTATOM(i) ((LPCWSTR)((ULONG_PTR)((WORD)(i))))
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)

#define ERROR_INVALID_INDEX 1413L
#define ERROR_TLW_WITH_WSCHILD 1406L

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void(CALLBACK* TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);
typedef BOOL(CALLBACK* WNDENUMPROC)(HWND, LPARAM);

typedef struct tagWNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
} WNDCLASSEXW, *PWNDCLASSEXW, *LPWNDCLASSEXW;

typedef struct tagCREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
} CREATESTRUCTW, *LPCREATESTRUCTW;

typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
  DWORD lPrivate;
} MSG, *PMSG, *LPMSG;

extern "C" {
// Window classes. A class is known by its name (case-insensitive) or its atom; the instance handle
// is kept but does not take part in the lookup.
QVP_API ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpwcx);
QVP_API BOOL WINAPI GetClassInfoExW(HINSTANCE hInstance, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx);
QVP_API BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);

// Windows.
QVP_API HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X,
                                    int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                                    LPVOID lpParam);
QVP_API BOOL WINAPI DestroyWindow(HWND hWnd);
QVP_API BOOL WINAPI IsWindow(HWND hWnd);
QVP_API BOOL WINAPI IsWindowVisible(HWND hWnd);
QVP_API DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
QVP_API LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
QVP_API LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex);
QVP_API LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// The window tree.
QVP_API HWND WINAPI FindWindowExW(HWND hWndParent, HWND hWndChildAfter, LPCWSTR lpszClass, LPCWSTR lpszWindow);
QVP_API HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);
// The thread's top-level windows (not its child or message-only ones); FALSE when the callback
// stops the walk or the thread has none.
QVP_API BOOL WINAPI EnumThreadWindows(DWORD dwThreadId, WNDENUMPROC lpfn, LPARAM lParam);
QVP_API int WINAPI GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount);
QVP_API HWND WINAPI GetParent(HWND hWnd);
QVP_API HWND WINAPI GetWindow(HWND hWnd, UINT uCmd);
QVP_API BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect);
QVP_API BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect);
QVP_API BOOL WINAPI ClientToScreen(HWND hWnd, LPPOINT lpPoint);
QVP_API BOOL WINAPI ScreenToClient(HWND hWnd, LPPOINT lpPoint);
QVP_API HWND WINAPI WindowFromPoint(POINT Point);
// The window of another process that the user works in (see SetForegroundWindowForTest); NULL
// when there is none or it was removed. This process's windows never become the foreground one.
QVP_API HWND WINAPI GetForegroundWindow(void);
// The cursor: one screen position per process, (0, 0) until set. GetCursorPos fails with
// ERROR_INVALID_PARAMETER for a null point.
QVP_API BOOL WINAPI GetCursorPos(LPPOINT lpPoint);
QVP_API BOOL WINAPI SetCursorPos(int X, int Y);
// The desktop: a window that IsWindow accepts and that no window gives as its parent.
QVP_API HWND WINAPI GetDesktopWindow(void);

// Messages.
QVP_API BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
QVP_API BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
QVP_API LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
QVP_API BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
QVP_API BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
QVP_API BOOL WINAPI TranslateMessage(const MSG* lpMsg);
QVP_API LRESULT WINAPI DispatchMessageW(const MSG* lpMsg);
QVP_API void WINAPI PostQuitMessage(int nExitCode);
QVP_API DWORD WINAPI GetQueueStatus(UINT flags);

// Timers.
QVP_API UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
QVP_API BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// Waits that also end on input in the calling thread's queue (WAIT_OBJECT_0 + nCount). Without
// MWMO_INPUTAVAILABLE only input that arrived since the thread last looked at its queue counts.
// MWMO_WAITALL is not supported (ERROR_INVALID_PARAMETER).
QVP_API DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                                 DWORD dwWakeMask, DWORD dwFlags);
QVP_API DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                               DWORD dwMilliseconds, DWORD dwWakeMask);
}

#define RegisterClassEx RegisterClassExW
#define GetClassInfoEx GetClassInfoExW
#define UnregisterClass UnregisterClassW
#define CreateWindowEx CreateWindowExW
#define SetWindowLongPtr SetWindowLongPtrW
#define GetWindowLongPtr GetWindowLongPtrW
#define DefWindowProc DefWindowProcW
#define FindWindowEx FindWindowExW
#define FindWindow FindWindowW
#define GetClassName GetClassNameW
#define PostMessage PostMessageW
#define PostThreadMessage PostThreadMessageW
#define SendMessage SendMessageW
#define GetMessage GetMessageW
#define PeekMessage PeekMessageW
#define DispatchMessage DispatchMessageW
#define WNDCLASSEX WNDCLASSEXW
#define CREATESTRUCT CREATESTRUCTW

namespace qvp {

// Test interface: a window of another process, as the desktop would show it.
struct ForeignWindow {
  std::u16string className;
  std::u16string title;
  HWND parent = nullptr;  // a window added before (foreign), HWND_MESSAGE, or NULL for a top-level window
  HWND owner = nullptr;   // top-level windows only
  DWORD style = WS_VISIBLE;
  DWORD exStyle = 0;
  RECT windowRect{};    // screen coordinates
  RECT clientRect{};    // screen coordinates of the client area
  DWORD processId = 0;  // 0: a process id that is not ours
  DWORD threadId = 0;   // 0: a thread id that is none of ours
};

// Adds the window below its existing siblings (so siblings list in the order they were added)
// and returns its handle; NULL with ERROR_INVALID_WINDOW_HANDLE when the parent is unknown.
QVP_API HWND AddForeignWindow(const ForeignWindow& window);
// Removes a foreign window with all its children (the browser closed it).
QVP_API BOOL RemoveForeignWindow(HWND hWnd);
// Moves or resizes a foreign window; its children keep their own rectangles.
QVP_API BOOL SetForeignWindowRects(HWND hWnd, const RECT& windowRect, const RECT& clientRect);
QVP_API BOOL SetForeignWindowStyle(HWND hWnd, DWORD style);
// Makes a foreign window the foreground one (NULL: none is). FALSE with ERROR_INVALID_WINDOW_HANDLE
// for a handle that is no foreign window; the foreground window is then unchanged.
QVP_API BOOL SetForegroundWindowForTest(HWND hWnd);

// Number of messages posted to a thread's queue and not yet taken (0 for a thread without one).
QVP_API size_t GetPostedMessageCount(DWORD threadId);

}  // namespace qvp
