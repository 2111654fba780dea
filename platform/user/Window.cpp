// Window classes, the window table with its tree, and the messages that address a window.
#include "UserInternal.h"

#include <algorithm>
#include <unordered_map>

namespace qvp::user {

namespace {

// Made-up ids for the windows of other processes, unless a test gives its own.
constexpr DWORD FOREIGN_PROCESS_ID = 0x7FFFFF00u;
constexpr DWORD FOREIGN_THREAD_ID = 0x7FFFFF04u;

// A registered class. It is shared: the table holds one reference and each of its windows another.
// `windows` goes up in CreateWindowExW and down in RemoveLocked, and UnregisterClassW refuses to
// drop the class until it is back at 0.
struct CClass {
  std::u16string name;
  ATOM atom = 0;
  WNDCLASSEXW info{};
  UINT windows = 0;
};
using ClassPtr = std::shared_ptr<CClass>;

// Siblings in z-order, top first, linked through the windows themselves so that the next or the
// previous sibling and a removal cost the same however many windows there are.
struct CSiblings {
  HWND first = nullptr;
  HWND last = nullptr;
};

// Destroying is set on a whole subtree before the first WM_DESTROY goes out. The windows stay in
// the table until the last WM_NCDESTROY has returned, so their procedures can still use the
// handles.
enum class State { Alive, Destroying };

struct CWindow {
  HWND hwnd = nullptr;
  // A foreign window has no `cls`, `proc` or `queue`, so code that needs one of these tests this
  // flag or the pointer first.
  bool foreign = false;
  bool messageOnly = false;
  ClassPtr cls;  // own windows
  std::u16string className;
  std::u16string title;
  WNDPROC proc = nullptr;
  LONG_PTR userData = 0;
  LONG_PTR id = 0;
  HINSTANCE instance = nullptr;
  DWORD style = 0;
  DWORD exStyle = 0;
  // Both rectangles are in screen coordinates, for child windows too; GetClientRect and
  // ScreenToClient convert on the way out.
  RECT windowRect{};
  RECT clientRect{};
  // At most one of `parent` and `owner` is set. A parent decides which sibling list holds the
  // window, while an owned window stays in the top-level list.
  HWND parent = nullptr;       // child windows
  HWND owner = nullptr;        // top-level windows
  CSiblings children;
  HWND above = nullptr;  // the previous sibling
  HWND below = nullptr;  // the next sibling
  DWORD threadId = 0;
  DWORD processId = 0;
  QueuePtr queue;  // own windows
  State state = State::Alive;
};
using WindowPtr = std::shared_ptr<CWindow>;

// `lock` guards the maps, the sibling lists and the changeable fields of every window. It is not
// recursive: functions named ...Locked expect it to be held, and no window procedure or callback
// may run under it, since those call back into functions that take it.
struct CWindowTable {
  std::mutex lock;
  std::unordered_map<HWND, WindowPtr> windows;
  CSiblings topLevel;                                     // children of the desktop
  CSiblings messageOnly;                                  // children of HWND_MESSAGE
  std::unordered_map<DWORD, std::vector<HWND>> byThread;  // own windows, in creation order
  std::unordered_map<std::u16string, ClassPtr> classes;  // by folded name
  ATOM nextAtom = 0xC000;
  ULONG_PTR nextHandle = 0x10010;
  HWND foreground = nullptr;  // the window the user works in; NULL when none is
};

// The table is allocated once and never freed, so threads that still run while the process shuts
// down do not meet a destroyed lock or map.
CWindowTable& Table() {
  static CWindowTable* table = new CWindowTable;
  return *table;
}

// A null handle gives a null result because handles start at 0x10010 and null is never a key. The
// list code relies on this to stop at the end of a chain.
WindowPtr FindLocked(HWND hwnd) {
  auto it = Table().windows.find(hwnd);
  return it == Table().windows.end() ? nullptr : it->second;
}

// The returned pointer keeps the record alive even if the window leaves the table right after.
// Fields that can change, such as `style` or `proc`, still need the lock to be read.
WindowPtr Find(HWND hwnd) {
  std::lock_guard<std::mutex> guard(Table().lock);
  return FindLocked(hwnd);
}

WindowPtr FindOrFail(HWND hwnd) {
  WindowPtr window = Find(hwnd);
  if (!window) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return window;
}

// Accepts a name or an atom packed into the pointer. Names are looked up by their folded key,
// whereas atoms need a walk through the classes. A miss returns null without setting an error,
// which is left to the caller.
ClassPtr FindClassLocked(LPCWSTR name) {
  if (name == nullptr) return nullptr;
  if (IS_INTRESOURCE(name)) {
    ATOM atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
    for (auto& entry : Table().classes)
      if (entry.second->atom == atom) return entry.second;
    return nullptr;
  }
  auto it = Table().classes.find(FoldCase(name));
  return it == Table().classes.end() ? nullptr : it->second;
}

// The list a window sits in among its siblings.
CSiblings* SiblingsLocked(const CWindow& window) {
  // Must agree with the list the window was linked into, so `parent` and `messageOnly` may not
  // change while it is linked. Null means that the parent itself is no longer in the table.
  if (window.parent != nullptr) {
    WindowPtr parent = FindLocked(window.parent);
    return parent ? &parent->children : nullptr;
  }
  return window.messageOnly ? &Table().messageOnly : &Table().topLevel;
}

// Expects an unlinked window whose `above` and `below` are null, as only the link towards the
// neighbour is written. With B on top, adding A at the top sets A.below = B, B.above = A and first
// = A. In an empty list there is no neighbour, so both ends become the new window.
void LinkLocked(CSiblings& list, CWindow& window, bool atTop) {
  HWND neighbour = atTop ? list.first : list.last;
  (atTop ? window.below : window.above) = neighbour;
  if (WindowPtr other = FindLocked(neighbour))
    (atTop ? other->above : other->below) = window.hwnd;
  else
    (atTop ? list.last : list.first) = window.hwnd;
  (atTop ? list.first : list.last) = window.hwnd;
}

// Joins the two neighbours to each other. Where one is missing the window was at that end of the
// list, so the end moves instead: removing A from A, B leaves first = B and B.above null.
void UnlinkLocked(CSiblings& list, CWindow& window) {
  if (WindowPtr above = FindLocked(window.above))
    above->below = window.below;
  else
    list.first = window.below;
  if (WindowPtr below = FindLocked(window.below))
    below->above = window.above;
  else
    list.last = window.above;
  // Cleared last, since both branches above read these links.
  window.above = window.below = nullptr;
}

// The window's children, top first.
std::vector<WindowPtr> ChildrenLocked(const CWindow& window) {
  // A copy of the list, so that a caller can unlink children while it loops; unlinking clears
  // `below`, and a walk along the live links would stop there.
  std::vector<WindowPtr> children;
  for (WindowPtr child = FindLocked(window.children.first); child; child = FindLocked(child->below))
    children.push_back(child);
  return children;
}

// Takes a window and its whole subtree out of the table.
void RemoveLocked(const WindowPtr& window) {
  // Children go before the window itself, because SiblingsLocked finds a child's list through its
  // parent, which must still be in the table.
  for (const WindowPtr& child : ChildrenLocked(*window)) RemoveLocked(child);
  if (CSiblings* siblings = SiblingsLocked(*window)) UnlinkLocked(*siblings, *window);
  if (!window->foreign) {
    auto own = Table().byThread.find(window->threadId);
    if (own != Table().byThread.end()) {
      std::erase(own->second, window->hwnd);
      // A thread without windows keeps no entry. This erase invalidates any reference to the
      // thread's vector, which is why RemoveThreadWindows works on a copy.
      if (own->second.empty()) Table().byThread.erase(own);
    }
  }
  if (window->cls) --window->cls->windows;
  // Runs with the table's lock held, so the queue must not call back into anything here that takes
  // that lock.
  if (window->queue) window->queue->KillWindowTimers(window->hwnd);
  // Keeps GetForegroundWindow from handing out a handle that is no longer in the table.
  if (Table().foreground == window->hwnd) Table().foreground = nullptr;
  Table().windows.erase(window->hwnd);
}

// Parent first, then children (the order of WM_DESTROY).
void CollectSubtreeLocked(const WindowPtr& window, std::vector<WindowPtr>& out) {
  // For A with children B and C, where B has a child D, the result is A, B, D, C. Read backwards,
  // C, D, B, A, it puts every child before its parent, which DestroyWindow uses for WM_NCDESTROY.
  out.push_back(window);
  for (const WindowPtr& child : ChildrenLocked(*window)) CollectSubtreeLocked(child, out);
}

// Runs `read` on a live window under the table's lock, for the queries that fill a structure.
template <class T, class F>
BOOL ReadWindow(HWND hwnd, T* out, F read) {
  // The handle is checked before the pointer, so a bad handle together with a null pointer reports
  // the handle. `read` runs under the lock and must not call a function that takes it again.
  std::lock_guard<std::mutex> guard(Table().lock);
  WindowPtr window = FindLocked(hwnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (out == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  read(*window, *out);
  return TRUE;
}

bool Contains(const RECT& rect, POINT point) {
  // The left and top edges belong to the rectangle, the right and bottom ones do not: from 0 to
  // 10, 9 is inside and 10 is outside. A rectangle without width or height contains no point.
  return point.x >= rect.left && point.x < rect.right && point.y >= rect.top && point.y < rect.bottom;
}

// Class atoms come from 0xC000-0xFFFF, as on Windows, and are used again once their class is gone.
ATOM NewAtomLocked() {
  // 0x4000 tries cover the range from 0xC000 to 0xFFFF exactly once, wherever `nextAtom` stands.
  // If every atom is taken the result is 0, which RegisterClassExW turns into an error.
  for (int tries = 0; tries < 0x4000; ++tries) {
    ATOM atom = Table().nextAtom;
    Table().nextAtom = atom == 0xFFFF ? 0xC000 : static_cast<ATOM>(atom + 1);
    bool used = false;
    for (const auto& entry : Table().classes) used = used || entry.second->atom == atom;
    if (!used) return atom;
  }
  return 0;
}

HWND NewHandleLocked() {
  // Handles go up by 2 (0x10010, 0x10012, ...) and those of removed windows are not given out
  // again, so a stale handle fails the lookup instead of naming a newer window.
  HWND hwnd = reinterpret_cast<HWND>(Table().nextHandle);
  Table().nextHandle += 2;
  return hwnd;
}

// The visible, enabled window at a point among `list` and, inside it, its deepest such child.
HWND WindowAtLocked(const CSiblings& list, POINT point) {
  for (WindowPtr window = FindLocked(list.first); window; window = FindLocked(window->below)) {
    // A hidden or disabled window is passed over with all its children, and the search goes on
    // with the sibling below it.
    if ((window->style & WS_VISIBLE) == 0 || (window->style & WS_DISABLED) != 0) continue;
    if (!Contains(window->windowRect, point)) continue;
    // Children are tried only once their parent contains the point, so the part of a child that
    // sticks out of its parent is never hit. If no child matches, the window itself is the answer.
    HWND child = WindowAtLocked(window->children, point);
    return child != nullptr ? child : window->hwnd;
  }
  return nullptr;
}

}  // namespace

// Folds only A to Z: "MyClass" becomes "myclass", while accented letters stay as they are. A null
// text gives an empty string. Stored class keys and searched names must both pass through here to
// match.
std::u16string FoldCase(const WCHAR* text) {
  std::u16string folded;
  for (; text != nullptr && *text != 0; ++text)
    folded.push_back(*text >= u'A' && *text <= u'Z' ? static_cast<WCHAR>(*text - u'A' + u'a') : *text);
  return folded;
}

WNDPROC GetOwnWindowProc(HWND hwnd) {
  std::lock_guard<std::mutex> guard(Table().lock);
  WindowPtr window = FindLocked(hwnd);
  // Null covers three cases: the handle is unknown, the window is foreign, or it belongs to
  // another thread. Window procedures thus run only on the thread that created the window, and
  // CallProc answers 0 for a null procedure.
  if (!window || window->foreign || window->threadId != GetCurrentThreadId()) return nullptr;
  return window->proc;
}

void RemoveThreadWindows(DWORD threadId) {
  std::lock_guard<std::mutex> guard(Table().lock);
  auto own = Table().byThread.find(threadId);
  if (own == Table().byThread.end()) return;
  // Copied because RemoveLocked shortens this vector and finally erases it. Removing a parent also
  // removes its children, so each handle is looked up again before use. No messages are sent on
  // this path.
  const std::vector<HWND> windows = own->second;
  for (HWND hwnd : windows)
    if (WindowPtr window = FindLocked(hwnd)) RemoveLocked(window);
}

// Call it without the table's lock, since the procedure may create, destroy or query windows.
LRESULT CallProc(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return proc != nullptr ? proc(hwnd, message, wParam, lParam) : 0;
}

}  // namespace qvp::user

using namespace qvp::user;

extern "C" {

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpwcx) {
  // A new class needs a real, non-empty name; an atom in its place is refused, and so is a
  // structure whose cbSize does not match exactly.
  if (lpwcx == nullptr || lpwcx->cbSize != sizeof(WNDCLASSEXW) || lpwcx->lpfnWndProc == nullptr ||
      lpwcx->lpszClassName == nullptr || IS_INTRESOURCE(lpwcx->lpszClassName) || lpwcx->lpszClassName[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> guard(Table().lock);
  // Names that differ only in the case of A to Z collide: after "Main", registering "MAIN" fails
  // with ERROR_CLASS_ALREADY_EXISTS.
  std::u16string key = FoldCase(lpwcx->lpszClassName);
  if (Table().classes.count(key) != 0) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  ATOM atom = NewAtomLocked();
  if (atom == 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  auto cls = std::make_shared<CClass>();
  cls->name = lpwcx->lpszClassName;
  cls->atom = atom;
  // This copies the caller's pointers as well. The name is kept separately in `cls->name`, so
  // `info.lpszClassName` must not be read later; GetClassInfoExW overwrites it in its answer.
  cls->info = *lpwcx;
  cls->info.lpszMenuName = nullptr;
  Table().classes.emplace(std::move(key), cls);
  return cls->atom;
}

BOOL WINAPI GetClassInfoExW(HINSTANCE hInstance, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx) {
  (void)hInstance;
  if (lpwcx == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(Table().lock);
  ClassPtr cls = FindClassLocked(lpszClass);
  if (!cls) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  // The caller's cbSize is saved across the copy of the whole structure and put back.
  UINT size = lpwcx->cbSize;
  *lpwcx = cls->info;
  lpwcx->cbSize = size;
  // The caller's name stays valid for as long as the caller holds the structure.
  lpwcx->lpszClassName = lpszClass;
  // The atom serves as the TRUE result: registered classes have atoms from 0xC000 up, so it is
  // never 0.
  return cls->atom;
}

BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance) {
  (void)hInstance;
  std::lock_guard<std::mutex> guard(Table().lock);
  ClassPtr cls = FindClassLocked(lpClassName);
  if (!cls) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (cls->windows != 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  // The key is built from the stored name, as the caller may have passed an atom. `cls` still
  // holds a reference, so the name outlives the erase.
  Table().classes.erase(FoldCase(cls->name.c_str()));
  return TRUE;
}

HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam) {
  // Messages for the window go to the creating thread's queue, so a thread that can get none
  // cannot create windows.
  QueuePtr queue = CurrentQueue();
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return nullptr;
  }
  auto window = std::make_shared<CWindow>();
  {
    std::lock_guard<std::mutex> guard(Table().lock);
    ClassPtr cls = FindClassLocked(lpClassName);
    if (!cls) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    WindowPtr parent;
    if (hWndParent == HWND_MESSAGE) {
      window->messageOnly = true;
    } else if (hWndParent != nullptr) {
      parent = FindLocked(hWndParent);
      if (!parent) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
      }
    }
    // WS_CHILD needs a parent window or HWND_MESSAGE. Under HWND_MESSAGE `parent` stays null and
    // the window joins the message-only list.
    if ((dwStyle & WS_CHILD) != 0 && !parent && !window->messageOnly) {
      SetLastError(ERROR_TLW_WITH_WSCHILD);
      return nullptr;
    }
    // CW_USEDEFAULT counts as 0 here, and a negative width or height is raised to 0. The
    // CREATESTRUCTW below still carries the caller's own values.
    auto coordinate = [](int value) { return value == CW_USEDEFAULT ? 0 : value; };
    LONG x = coordinate(X), y = coordinate(Y);
    LONG width = std::max(0, coordinate(nWidth)), height = std::max(0, coordinate(nHeight));
    // A child's position is relative to its parent's client area: X = 10 and Y = 5 in a client
    // area at (100, 50) give (110, 55) on the screen. `hMenu` is the child's id in this case.
    // Without WS_CHILD the same handle makes an owner and the position stays as given.
    if (parent && (dwStyle & WS_CHILD) != 0) {
      window->parent = hWndParent;
      x += parent->clientRect.left;
      y += parent->clientRect.top;
      window->id = reinterpret_cast<LONG_PTR>(hMenu);
    } else if (parent) {
      window->owner = hWndParent;
    }
    window->hwnd = NewHandleLocked();
    window->cls = cls;
    window->className = cls->name;
    window->title = lpWindowName != nullptr ? lpWindowName : u"";
    window->proc = cls->info.lpfnWndProc;
    window->instance = hInstance;
    window->style = dwStyle;
    window->exStyle = dwExStyle;
    window->windowRect = RECT{x, y, x + width, y + height};
    // There is no frame: the client area of an own window equals its window rectangle.
    window->clientRect = window->windowRect;
    window->threadId = queue->ThreadId();
    window->processId = GetCurrentProcessId();
    window->queue = queue;
    // The window enters the table before its first message, so the procedure can already use the
    // handle during WM_NCCREATE. From here on a failure has to take it out again.
    Table().windows.emplace(window->hwnd, window);
    if (window->parent != nullptr)
      LinkLocked(parent->children, *window, false);  // child windows go below their siblings
    else
      LinkLocked(window->messageOnly ? Table().messageOnly : Table().topLevel, *window, true);
    Table().byThread[window->threadId].push_back(window->hwnd);
    ++cls->windows;
  }
  HWND hwnd = window->hwnd;
  CREATESTRUCTW create{
      lpParam,      hInstance,   hMenu,    hWndParent, nHeight, nWidth, Y, X, static_cast<LONG>(dwStyle),
      lpWindowName, lpClassName, dwExStyle};
  // A result of 0 refuses the window. It then gets WM_NCDESTROY but no WM_DESTROY, unless its
  // procedure has already destroyed it.
  if (!CallProc(GetOwnWindowProc(hwnd), hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create))) {
    if (IsWindow(hwnd)) {
      CallProc(GetOwnWindowProc(hwnd), hwnd, WM_NCDESTROY, 0, 0);
      std::lock_guard<std::mutex> guard(Table().lock);
      // Looked up again because the procedure ran without the lock and may have removed the
      // window.
      if (WindowPtr still = FindLocked(hwnd)) RemoveLocked(still);
    }
    return nullptr;
  }
  // Read afresh, as WM_NCCREATE may have installed another procedure through SetWindowLongPtrW.
  WNDPROC proc = GetOwnWindowProc(hwnd);
  if (proc == nullptr) return nullptr;  // destroyed during WM_NCCREATE
  // Only -1 refuses here, unlike the 0 above. DestroyWindow then sends both WM_DESTROY and
  // WM_NCDESTROY.
  if (CallProc(proc, hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
    DestroyWindow(hwnd);
    return nullptr;
  }
  // The procedure may have destroyed the window during WM_CREATE and still returned success.
  return IsWindow(hwnd) ? hwnd : nullptr;
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
  std::vector<HWND> owned;
  {
    std::lock_guard<std::mutex> guard(Table().lock);
    WindowPtr window = FindLocked(hWnd);
    if (!window) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    // Only the creating thread may destroy a window, because the messages below have to run on
    // that thread.
    if (window->foreign || window->threadId != GetCurrentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // A procedure that calls DestroyWindow again from WM_DESTROY or WM_NCDESTROY ends here, so the
    // messages are not sent twice.
    if (window->state != State::Alive) return TRUE;
    // Handles are gathered first and destroyed after the lock is released, since each
    // DestroyWindow takes it again. Only windows of the same thread are looked at.
    for (HWND hwnd : Table().byThread[window->threadId])
      if (WindowPtr other = FindLocked(hwnd); other && other->owner == hWnd) owned.push_back(hwnd);
  }
  // Owned windows go first.
  for (HWND hwnd : owned) DestroyWindow(hwnd);
  std::vector<WindowPtr> subtree;
  {
    std::lock_guard<std::mutex> guard(Table().lock);
    WindowPtr window = FindLocked(hWnd);
    // The owned windows' procedures have run in between and may have destroyed this window as
    // well, which counts as success.
    if (!window || window->state != State::Alive) return TRUE;
    CollectSubtreeLocked(window, subtree);
    for (const WindowPtr& member : subtree) member->state = State::Destroying;
  }
  // The procedure is fetched anew for each member, so one that has left the table meanwhile gets
  // no call.
  for (const WindowPtr& member : subtree) CallProc(GetOwnWindowProc(member->hwnd), member->hwnd, WM_DESTROY, 0, 0);
  for (auto it = subtree.rbegin(); it != subtree.rend(); ++it)
    CallProc(GetOwnWindowProc((*it)->hwnd), (*it)->hwnd, WM_NCDESTROY, 0, 0);
  std::lock_guard<std::mutex> guard(Table().lock);
  // Members may have gone already, either through a procedure or with a parent.
  for (auto it = subtree.rbegin(); it != subtree.rend(); ++it)
    if (Table().windows.count((*it)->hwnd) != 0) RemoveLocked(*it);
  return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd) { return hWnd != nullptr && Find(hWnd) ? TRUE : FALSE; }

BOOL WINAPI IsWindowVisible(HWND hWnd) {
  std::lock_guard<std::mutex> guard(Table().lock);
  WindowPtr window = FindLocked(hWnd);
  if (!window) return FALSE;
  // Each parent up to the top must be visible too: a child with WS_VISIBLE in a hidden parent is
  // reported as not visible. Owners do not count.
  for (; window; window = window->parent != nullptr ? FindLocked(window->parent) : nullptr)
    if ((window->style & WS_VISIBLE) == 0) return FALSE;
  return TRUE;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  WindowPtr window = FindOrFail(hWnd);
  if (!window) return 0;
  if (lpdwProcessId != nullptr) *lpdwProcessId = window->processId;
  // Readable without the lock because the thread and process ids are not changed once the window
  // is in the table.
  return window->threadId;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) {
  std::lock_guard<std::mutex> guard(Table().lock);
  WindowPtr window = FindLocked(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (nIndex) {
    case GWLP_USERDATA: return window->userData;
    case GWLP_WNDPROC: return window->foreign ? 0 : reinterpret_cast<LONG_PTR>(window->proc);
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(window->instance);
    // One index serves both relations: the parent of a child window, otherwise the owner, or 0
    // when there is neither.
    case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>(window->parent != nullptr ? window->parent : window->owner);
    case GWLP_ID: return window->id;
    // The cast to LONG extends the sign: where LONG_PTR has 64 bits, a style of 0x80000000 comes
    // back as 0xFFFFFFFF80000000. SetWindowLongPtrW returns the old style in the same form.
    case GWL_STYLE: return static_cast<LONG>(window->style);
    case GWL_EXSTYLE: return static_cast<LONG>(window->exStyle);
  }
  SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  std::lock_guard<std::mutex> guard(Table().lock);
  WindowPtr window = FindLocked(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (window->foreign) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  // The old value may itself be 0, and success does not touch the last error, so a caller that
  // must tell the two apart clears the last error beforehand.
  LONG_PTR previous = 0;
  switch (nIndex) {
    case GWLP_USERDATA:
      previous = window->userData;
      window->userData = dwNewLong;
      break;
    case GWLP_WNDPROC:
      if (dwNewLong == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      previous = reinterpret_cast<LONG_PTR>(window->proc);
      window->proc = reinterpret_cast<WNDPROC>(dwNewLong);
      break;
    case GWLP_HINSTANCE:
      previous = reinterpret_cast<LONG_PTR>(window->instance);
      window->instance = reinterpret_cast<HINSTANCE>(dwNewLong);
      break;
    case GWLP_ID:
      previous = window->id;
      window->id = dwNewLong;
      break;
    case GWL_STYLE:
      previous = static_cast<LONG>(window->style);
      // Only the bits are stored; parent, owner and place among the siblings stay as they are, and
      // no message is sent.
      window->style = static_cast<DWORD>(dwNewLong);
      break;
    case GWL_EXSTYLE:
      previous = static_cast<LONG>(window->exStyle);
      window->exStyle = static_cast<DWORD>(dwNewLong);
      break;
    default: SetLastError(ERROR_INVALID_INDEX); return 0;
  }
  return previous;
}

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  (void)wParam;
  (void)lParam;
  switch (Msg) {
    // A procedure that passes WM_NCCREATE on to here needs this TRUE, as CreateWindowExW gives up
    // on 0. For WM_CREATE the 0 at the end is the answer that lets creation go on.
    case WM_NCCREATE: return TRUE;
    case WM_CLOSE: DestroyWindow(hWnd); return 0;
    case WM_QUERYENDSESSION: return TRUE;
  }
  return 0;
}

HWND WINAPI FindWindowExW(HWND hWndParent, HWND hWndChildAfter, LPCWSTR lpszClass, LPCWSTR lpszWindow) {
  std::lock_guard<std::mutex> guard(Table().lock);
  // Without a parent only top-level windows are searched; message-only ones are found through
  // HWND_MESSAGE alone. The search covers one sibling list and does not go down into children.
  const CSiblings* list = &Table().topLevel;
  if (hWndParent == HWND_MESSAGE) {
    list = &Table().messageOnly;
  } else if (hWndParent != nullptr) {
    WindowPtr parent = FindLocked(hWndParent);
    if (!parent) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    list = &parent->children;
  }
  WindowPtr window = FindLocked(list->first);
  if (hWndChildAfter != nullptr) {
    WindowPtr after = FindLocked(hWndChildAfter);
    // The start window must sit in the very list being searched, which comparing the list
    // addresses proves. The search then begins just below it, so passing the last hit back finds
    // the next one.
    if (!after || SiblingsLocked(*after) != list) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    window = FindLocked(after->below);
  }
  const bool byAtom = lpszClass != nullptr && IS_INTRESOURCE(lpszClass);
  const ATOM atom = byAtom ? static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(lpszClass)) : 0;
  const std::u16string className = lpszClass != nullptr && !byAtom ? FoldCase(lpszClass) : std::u16string();
  const std::u16string title = lpszWindow != nullptr ? FoldCase(lpszWindow) : std::u16string();
  for (; window; window = FindLocked(window->below)) {
    // Foreign windows have no class object, so a search by atom never finds them; a search by name
    // does. A null class or title matches everything, whereas an empty title matches only windows
    // without one.
    if (byAtom && (!window->cls || window->cls->atom != atom)) continue;
    if (lpszClass != nullptr && !byAtom && FoldCase(window->className.c_str()) != className) continue;
    if (lpszWindow != nullptr && FoldCase(window->title.c_str()) != title) continue;
    return window->hwnd;
  }
  return nullptr;
}

BOOL WINAPI EnumThreadWindows(DWORD dwThreadId, WNDENUMPROC lpfn, LPARAM lParam) {
  if (lpfn == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The handles are copied so that the callback runs without the lock and may create or destroy
  // windows. Those destroyed by an earlier callback are skipped below, and new ones are not
  // visited.
  std::vector<HWND> windows;
  {
    std::lock_guard<std::mutex> guard(Table().lock);
    auto own = Table().byThread.find(dwThreadId);
    if (own != Table().byThread.end()) {
      // Newest first, as they stand in the z-order; child and message-only windows are not listed.
      for (auto it = own->second.rbegin(); it != own->second.rend(); ++it) {
        WindowPtr window = FindLocked(*it);
        if (window && window->parent == nullptr && !window->messageOnly) windows.push_back(*it);
      }
    }
  }
  bool any = false;
  for (HWND hwnd : windows) {
    if (!IsWindow(hwnd)) continue;
    any = true;
    if (!lpfn(hwnd, lParam)) return FALSE;
  }
  // FALSE also means that no window was listed, which includes every thread id known only from
  // foreign windows, as `byThread` holds own windows.
  return any ? TRUE : FALSE;
}

HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
  return FindWindowExW(nullptr, nullptr, lpClassName, lpWindowName);
}

int WINAPI GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount) {
  WindowPtr window = FindOrFail(hWnd);
  if (!window) return 0;
  if (lpClassName == nullptr || nMaxCount <= 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // One place is kept for the terminating zero: "Button" with nMaxCount 4 gives "But" and returns
  // 3. With nMaxCount 1 the text is empty and the result is 0.
  int length = static_cast<int>(std::min<size_t>(window->className.size(), static_cast<size_t>(nMaxCount - 1)));
  std::copy_n(window->className.data(), length, lpClassName);
  lpClassName[length] = 0;
  return length;
}

HWND WINAPI GetParent(HWND hWnd) {
  WindowPtr window = FindOrFail(hWnd);
  if (!window) return nullptr;
  // Taken only after FindOrFail has released it, because the lock is not recursive.
  std::lock_guard<std::mutex> guard(Table().lock);
  if ((window->style & WS_CHILD) != 0) return window->parent;
  // An owner is reported for WS_POPUP windows only; for other owned windows GetWindow with
  // GW_OWNER gives it.
  if ((window->style & WS_POPUP) != 0) return window->owner;
  return nullptr;
}

HWND WINAPI GetWindow(HWND hWnd, UINT uCmd) {
  std::lock_guard<std::mutex> guard(Table().lock);
  WindowPtr window = FindLocked(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  switch (uCmd) {
    case GW_OWNER: return window->owner;
    case GW_CHILD: return window->children.first;
    case GW_ENABLEDPOPUP: return nullptr;
    case GW_HWNDFIRST:
    case GW_HWNDLAST:
    case GW_HWNDNEXT:
    case GW_HWNDPREV: {
      const CSiblings* siblings = SiblingsLocked(*window);
      if (siblings == nullptr) return nullptr;
      if (uCmd == GW_HWNDFIRST) return siblings->first;
      if (uCmd == GW_HWNDLAST) return siblings->last;
      // Null at either end of the list is a normal answer and sets no error.
      return uCmd == GW_HWNDNEXT ? window->below : window->above;
    }
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
  return ReadWindow(hWnd, lpRect, [](const CWindow& window, RECT& rect) { rect = window.windowRect; });
}

BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
  return ReadWindow(hWnd, lpRect, [](const CWindow& window, RECT& rect) {
    const RECT& client = window.clientRect;
    // The client area always starts at (0, 0): a stored (100, 50, 300, 200) becomes (0, 0, 200,
    // 150).
    rect = RECT{0, 0, client.right - client.left, client.bottom - client.top};
  });
}

BOOL WINAPI ClientToScreen(HWND hWnd, LPPOINT lpPoint) {
  return ReadWindow(hWnd, lpPoint, [](const CWindow& window, POINT& point) {
    // Adds the client area's corner: (10, 5) in a client area at (100, 50) becomes (110, 55).
    // ScreenToClient subtracts the same corner and so reverses it.
    point.x += window.clientRect.left;
    point.y += window.clientRect.top;
  });
}

BOOL WINAPI ScreenToClient(HWND hWnd, LPPOINT lpPoint) {
  return ReadWindow(hWnd, lpPoint, [](const CWindow& window, POINT& point) {
    point.x -= window.clientRect.left;
    point.y -= window.clientRect.top;
  });
}

HWND WINAPI GetForegroundWindow(void) {
  std::lock_guard<std::mutex> guard(Table().lock);
  // Only SetForegroundWindowForTest sets this; creating a window leaves it alone.
  return Table().foreground;
}

HWND WINAPI WindowFromPoint(POINT Point) {
  std::lock_guard<std::mutex> guard(Table().lock);
  // Message-only windows are not in this list, so no point ever hits them.
  return WindowAtLocked(Table().topLevel, Point);
}

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  // Without a window the message goes to the calling thread's own queue, and DispatchMessageW
  // later drops it unless it is a timer with a procedure.
  if (hWnd == nullptr) {
    QueuePtr queue = CurrentQueue();
    if (!queue) {
      SetLastError(ERROR_INVALID_THREAD_ID);
      return FALSE;
    }
    return queue->Post(MSG{nullptr, Msg, wParam, lParam, GetTickCount(), {}, 0}, ERROR_INVALID_THREAD_ID);
  }
  WindowPtr window = FindOrFail(hWnd);
  if (!window) return FALSE;
  // Another process's window: the message leaves this process and nothing here sees it again.
  if (window->foreign) return TRUE;
  return window->queue->Post(MSG{hWnd, Msg, wParam, lParam, GetTickCount(), {}, 0}, ERROR_INVALID_WINDOW_HANDLE);
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  WindowPtr window = FindOrFail(hWnd);
  if (!window || window->foreign) return 0;
  // On the window's own thread the procedure is called directly, past the queue. The pointer is
  // read under the lock, which is released before the call because the procedure may come back
  // into these functions.
  if (window->threadId == GetCurrentThreadId()) {
    std::unique_lock<std::mutex> lock(Table().lock);
    WNDPROC proc = window->proc;
    lock.unlock();
    return CallProc(proc, hWnd, Msg, wParam, lParam);
  }
  // Sending to another thread needs a queue on this side too, since the reply is awaited there.
  QueuePtr self = CurrentQueue();
  if (!self) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return 0;
  }
  auto sent = std::make_shared<CSentMessage>(CSentMessage{hWnd, Msg, wParam, lParam, self});
  if (!window->queue->PushSent(sent)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Messages sent to this thread meanwhile run here, so two threads sending to each other go on.
  CMessageQueue::WaitFor what{CMessageQueue::Ready::Reply, 0, nullptr, sent.get()};
  // A wake-up may come from an incoming sent message instead of the reply, so each round first
  // runs all waiting ones and then checks whether the reply has come. `failed` and `result` are
  // read only after IsReplied says so.
  for (;;) {
    while (self->ProcessOneSent()) {
    }
    if (self->Wait(0, nullptr, INFINITE, FALSE, what) == WAIT_FAILED) return 0;
    if (self->IsReplied(*sent)) break;
  }
  if (sent->failed) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return sent->result;
}

LRESULT WINAPI DispatchMessageW(const MSG* lpMsg) {
  if (lpMsg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
    // Only a procedure this thread gave SetTimer is called; a posted lParam is never run as code.
    QueuePtr queue = ExistingCurrentQueue();
    // If the queue does not know this procedure, WM_TIMER goes on to the window procedure like any
    // other message.
    if (queue && queue->IsTimerProc(lpMsg->hwnd, lpMsg->wParam, lpMsg->lParam)) {
      reinterpret_cast<TIMERPROC>(lpMsg->lParam)(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, GetTickCount());
      return 0;
    }
  }
  if (lpMsg->hwnd == nullptr) return 0;
  WNDPROC proc = GetOwnWindowProc(lpMsg->hwnd);
  if (proc == nullptr) {
    // GetOwnWindowProc gives null for several reasons: a window that still exists is foreign or
    // another thread's, otherwise the handle is no longer valid.
    SetLastError(IsWindow(lpMsg->hwnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return CallProc(proc, lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
  QueuePtr queue;
  if (hWnd == nullptr) {
    queue = CurrentQueue();
  } else {
    WindowPtr window = FindOrFail(hWnd);
    if (!window) return 0;
    // Timers are set only by the window's own thread, whereas KillTimer accepts a window of any
    // thread in this process.
    if (window->foreign || window->threadId != GetCurrentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    queue = window->queue;
  }
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return 0;
  }
  return queue->SetTimer(hWnd, nIDEvent, uElapse, lpTimerFunc);
}

BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
  QueuePtr queue;
  if (hWnd == nullptr) {
    queue = ExistingCurrentQueue();
  } else {
    WindowPtr window = FindOrFail(hWnd);
    if (!window) return FALSE;
    queue = window->queue;
  }
  // Also reached for a foreign window, whose `queue` is null.
  if (!queue) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return queue->KillTimer(hWnd, uIDEvent);
}

}  // extern "C"

namespace qvp {

HWND AddForeignWindow(const ForeignWindow& spec) {
  std::lock_guard<std::mutex> guard(Table().lock);
  WindowPtr parent;
  if (spec.parent != nullptr && spec.parent != HWND_MESSAGE) {
    // Checked before anything is created, so a failure leaves the table unchanged. The parent may
    // be an own or a foreign window.
    parent = FindLocked(spec.parent);
    if (!parent) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
  }
  auto window = std::make_shared<CWindow>();
  window->hwnd = NewHandleLocked();
  window->foreign = true;
  window->className = spec.className;
  window->title = spec.title;
  window->style = spec.style;
  window->exStyle = spec.exStyle;
  window->windowRect = spec.windowRect;
  window->clientRect = spec.clientRect;
  window->processId = spec.processId != 0 ? spec.processId : FOREIGN_PROCESS_ID;
  window->threadId = spec.threadId != 0 ? spec.threadId : FOREIGN_THREAD_ID;
  // Foreign windows are entered here but not in `byThread`, so EnumThreadWindows and
  // RemoveThreadWindows do not meet them by thread.
  Table().windows.emplace(window->hwnd, window);
  if (parent) {
    window->parent = spec.parent;
    // WS_CHILD is made to agree with the place in the tree, whatever the given style says, because
    // GetParent decides by this bit.
    window->style |= WS_CHILD;
    LinkLocked(parent->children, *window, false);
  } else if (spec.parent == HWND_MESSAGE) {
    // A message-only window of the other process: found only below HWND_MESSAGE.
    window->messageOnly = true;
    LinkLocked(Table().messageOnly, *window, false);
  } else {
    window->owner = spec.owner;
    window->style &= ~WS_CHILD;
    // Added at the bottom, unlike own top-level windows, so windows added as A, B, C stand in that
    // z-order with A on top.
    LinkLocked(Table().topLevel, *window, false);
  }
  return window->hwnd;
}

namespace {
// An own window gets the same error as an unknown handle, which keeps the functions below from
// changing windows that belong to this process.
WindowPtr FindForeignLocked(HWND hwnd) {
  WindowPtr window = FindLocked(hwnd);
  if (window && window->foreign) return window;
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return nullptr;
}
}  // namespace

BOOL RemoveForeignWindow(HWND hWnd) {
  std::lock_guard<std::mutex> guard(Table().lock);
  WindowPtr window = FindForeignLocked(hWnd);
  if (!window) return FALSE;
  // The whole subtree goes with it, and no messages are sent.
  RemoveLocked(window);
  return TRUE;
}

BOOL SetForeignWindowRects(HWND hWnd, const RECT& windowRect, const RECT& clientRect) {
  std::lock_guard<std::mutex> guard(Table().lock);
  WindowPtr window = FindForeignLocked(hWnd);
  if (!window) return FALSE;
  // Children keep their own screen rectangles, so a caller who wants them to move along has to set
  // theirs too.
  window->windowRect = windowRect;
  window->clientRect = clientRect;
  return TRUE;
}

BOOL SetForegroundWindowForTest(HWND hWnd) {
  std::lock_guard<std::mutex> guard(Table().lock);
  // Null clears the foreground window; any other handle must name a foreign one.
  if (hWnd != nullptr && !FindForeignLocked(hWnd)) return FALSE;
  Table().foreground = hWnd;
  return TRUE;
}

BOOL SetForeignWindowStyle(HWND hWnd, DWORD style) {
  std::lock_guard<std::mutex> guard(Table().lock);
  WindowPtr window = FindForeignLocked(hWnd);
  if (!window) return FALSE;
  // WS_CHILD is kept from the window and ignored in `style`, as it has to go on matching the list
  // the window is linked in.
  window->style = (style & ~WS_CHILD) | (window->style & WS_CHILD);
  return TRUE;
}

}  // namespace qvp
