// The toolbar's events: the extension's page events and browser-action button, script events and
// the refresh after navigations, all handled on the tab thread; and the show and hide paths.
#include <atlstr.h>

#include <new>

#include "HTMLWindow.h"
#include "HTMLWindowHelper.h"
#include "IUIElement.h"
#include "KeyboardEventImpl.h"
#include "UiEventKind.h"
#include "UIElementImpl.h"
#include "UIHostSrvcImpl.h"
#include "browser/BrowserInstance.h"
#include "browser/PluginManager.h"
#include "browser/TabInstance.h"
#include "dom/IHTMLElement.h"
#include "dom/IHTMLEvents.h"
#include "qvLockGuard.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace {

// Brings the toolbar's document, element, button and script events to the tab thread and hands
// them to the registered sinks there. Each is packed into a heap record or a counted reference and
// posted under a HostTask value; ExecuteTask takes ownership back and runs the handler, while
// DiscardTask frees what a task that never ran still holds. Document and element events also carry
// a screen point, from which the tab's content and frame windows are learned. The show and hide
// paths share m_setting, which they update before they render, close or reload, because
// navigations read it.
constexpr const WCHAR* CONTENT_CLASS = TEXT("Chrome_RenderWidgetHostHWND");
constexpr const WCHAR* FRAME_CLASS = TEXT("Chrome_WidgetWin_1");
// Delay from the first navigation of a burst to the refresh: with navigations at 0, 50 and 120 ms,
// the request stored at 0 ms keeps the later two from starting a timer.
constexpr uint32_t NAVIGATION_REFRESH_MS = 150;

// A kind that carries data needs a case in both ExecuteTask and DiscardTask, or its data leaks
// when the task is dropped.
enum HostTask : uintptr_t {
  TaskRefresh = 0,
  TaskDocumentLoaded = 1,
  TaskElementEvent = 2,
  TaskBrowserAction = 3,
  TaskScriptEvent = 4,
};

struct DocumentLoadedRecord {
  int32_t x = 0;
  int32_t y = 0;
};

bool HasClass(HWND window, const WCHAR* name) {
  // A class name longer than 63 characters is cut to fit, so it cannot equal the short names
  // tested here.
  WCHAR text[64] = {};
  return window != nullptr && GetClassNameW(window, text, 64) > 0 && _wcsicmp(text, name) == 0;
}

// Whether `window` is `root` or lies below it.
bool IsWithin(HWND window, HWND root) {
  // GetParent gives the owner of an owned popup, so a popup owned by a window inside `root` counts
  // as within it too. A null `window` skips the loop and gives false.
  for (HWND w = window; w != nullptr; w = GetParent(w)) {
    if (w == root) return true;
  }
  return false;
}

}  // namespace

// An element event on its way to the tab thread; owns one reference to the element and the event.
struct UIHostElementEventRecord {
  ~UIHostElementEventRecord() {
    if (element != nullptr) element->Release();
    if (event != nullptr) event->Release();
  }
  IHTMLElement* element = nullptr;
  qv::WString elementId;
  // False for a null or empty id: such an event still updates the windows but reaches no sink.
  bool hasId = false;
  uint32_t code = 0;
  int32_t x = 0;
  int32_t y = 0;
  qv::IObject* event = nullptr;
  bool handled = false;
};


HRESULT UIHostSrvcImpl::OnNavigate(const WCHAR* url) {
  if (url == nullptr) {
    return S_OK;
  }
  qv::CObjectPtr<PluginManager> manager = Manager();
  if (!manager || !manager->GetToolbarVisibleSetting()) {
    return S_OK;
  }
  if (m_timerRequest.load() == 0) {
    uint32_t request = 0;
    if (SUCCEEDED(SetTimer(NAVIGATION_REFRESH_MS, &request))) {
      uint32_t none = 0;
      // Stores the request only if the field is still 0. Two threads can both pass the test above;
      // without the exchange both timers would run and one id would be overwritten.
      if (!m_timerRequest.compare_exchange_strong(none, request)) {
        KillTimer(request);  // another navigation started one meanwhile
      }
    }
  }
  const int16_t visibility = m_setting.GetVisibility();
  // An unknown or hidden toolbar is not rendered, yet the refresh timer above has already been
  // started, so the browser-action element is updated all the same.
  if (visibility == ToolbarVisibilityUnknown || visibility == ToolbarHidden) {
    return S_OK;
  }
  qv::CObjectPtr<TabInstance> tab = GetTabInstance();
  if (!tab) {
    return S_OK;
  }
  qv::WString windowType;
  tab->GetWindowType(windowType);
  if (_wcsicmp(windowType.c_str(), TEXT("popup")) == 0) {
    return S_OK;
  }
  RenderToolbar();
  return S_OK;
}

HRESULT UIHostSrvcImpl::ShowSitelumePopup() { return PostTask(TaskBrowserAction, nullptr); }

HRESULT UIHostSrvcImpl::PostBrowserScriptEvent(qv::IKeyValueCollection* data) {
  if (data != nullptr) {
    data->AddRef();
  }
  // A task that never runs hands the reference to DiscardTask.
  return PostTask(TaskScriptEvent, data);
}

HRESULT UIHostSrvcImpl::ExecuteTask(uintptr_t kind, void* data) {
  switch (kind) {
    case TaskRefresh: {
      // Cleared first, so that the next navigation can start a new timer even when there is no
      // element to update.
      m_timerRequest.store(0);
      qv::CObjectPtr<IUIElement> action = BrowserAction();
      if (!action) {
        QV_TRACE_INFO(30, TEXT("UIHostSrvcImpl: no browser-action element to update"));
        return S_OK;
      }
      return action->Update();
    }
    case TaskDocumentLoaded: {
      // The unique_ptr takes the record back from the queue and frees it on each way out of the
      // handler.
      std::unique_ptr<DocumentLoadedRecord> record(static_cast<DocumentLoadedRecord*>(data));
      HandleDocumentLoaded(record->x, record->y);
      return S_OK;
    }
    case TaskElementEvent: {
      std::unique_ptr<UIHostElementEventRecord> record(static_cast<UIHostElementEventRecord*>(data));
      return HandleElementEvent(record.get());
    }
    case TaskBrowserAction:
      ShowFromBrowserAction();
      return S_OK;
    case TaskScriptEvent: {
      qv::CObjectPtr<qv::IKeyValueCollection> event;
      // Takes over the reference added in PostBrowserScriptEvent without adding another. A null
      // event goes on to the sinks as null data.
      event.Attach(static_cast<qv::IKeyValueCollection*>(data));
      DispatchScriptEvent(event.Get());
      return S_OK;
    }
    default:
      return S_OK;
  }
}

void UIHostSrvcImpl::DiscardTask(uintptr_t kind, void* data) {
  switch (kind) {
    case TaskDocumentLoaded:
      delete static_cast<DocumentLoadedRecord*>(data);
      break;
    case TaskElementEvent:
      delete static_cast<UIHostElementEventRecord*>(data);
      break;
    case TaskScriptEvent:
      if (data != nullptr) static_cast<qv::IKeyValueCollection*>(data)->Release();
      break;
    default:
      break;
  }
}

void UIHostSrvcImpl::ShowFromBrowserAction() {
  qv::CObjectPtr<PluginManager> manager = Manager();
  if (!manager || !manager->GetToolbarVisibleSetting()) {
    QV_TRACE_INFO(31, TEXT("UIHostSrvcImpl: the toolbar is switched off"));
    return;
  }
  qv::CObjectPtr<IUIElement> action = BrowserAction();
  if (!action) {
    QV_TRACE_INFO(32, TEXT("UIHostSrvcImpl: no browser-action element"));
    return;
  }
  // Read before the new value is set; afterwards the comparison below could no longer tell whether
  // the toolbar has to be rendered. The sinks get the click in either case.
  const int16_t before = m_setting.GetVisibility();
  m_setting.SetVisibility(ToolbarShown);
  CToolbarVisibilitySetting::SetProcessFlag(ToolbarShown);
  // A failed save is only traced: the toolbar is still shown and the sinks are still called.
  const HRESULT saved = m_setting.SaveVisibilitySetting(1);
  if (FAILED(saved)) {
    QV_TRACE_INFO(33, TEXT("UIHostSrvcImpl: shown toolbar not saved, 0x%08x"), static_cast<unsigned>(saved));
  }
  if (before != ToolbarShown) {
    RenderToolbar();
  }
  CallSinks(UiEventClick, BROWSER_ACTION_ELEMENT_ID, action.Get(), nullptr);
}

void UIHostSrvcImpl::DispatchScriptEvent(qv::IKeyValueCollection* data) {
  CallSinks(UI_HOST_EVENT_SCRIPT, BROWSER_SCRIPT_EVENT_ID, nullptr, data);
}

// Gives S_OK when no sink was called, otherwise the result of the last one called, which replaces
// earlier failures. A failing sink does not end the loop, only `handled` does: with sinks A, B and
// C, if B sets it, C is skipped and B's result is returned.
HRESULT UIHostSrvcImpl::CallSinks(uint32_t kind, const WCHAR* elementId, IUIElement* element, qv::IObject* data) {
  // Sinks are called outside the sink lock: a sink may call back into the tab, whose lock is
  // taken before the sink lock. The snapshot keeps each entry alive; a removed sink's last
  // release happens when the snapshot goes, also outside the lock.
  HRESULT last = S_OK;
  bool handled = false;
  for (const auto& entry : SnapshotSinks()) {
    if (entry->removed.load()) {
      continue;  // removed by an earlier sink of this loop
    }
    last = entry->sink->OnEvent(kind, elementId, element, data, &handled);
    if (handled) {
      break;
    }
  }
  return last;
}

HRESULT UIHostSrvcImpl::OnWindowEvent(int32_t screenX, int32_t screenY) {
  auto* record = new (std::nothrow) DocumentLoadedRecord{screenX, screenY};
  if (record == nullptr) {
    QV_TRACE_ERROR(34, TEXT("UIHostSrvcImpl: document-loaded event lost"));
    return E_OUTOFMEMORY;
  }
  return PostTask(TaskDocumentLoaded, record);
}

void UIHostSrvcImpl::HandleDocumentLoaded(int32_t x, int32_t y) {
  {
    qv::CLockGuard guard(m_surfaceLock);
    qv::CObjectPtr<IUIElement> root;
    {
      std::lock_guard<std::mutex> refs(m_refsLock);
      // Moved out instead of released here, since nothing may be called under m_refsLock. The
      // release happens when `root` goes, with that lock free but the surface lock still held.
      root = std::move(m_rootElement);
    }
    UpdateWindowsFromPoint(x, y);
  }
  for (const auto& entry : SnapshotSinks()) {  // outside the sink lock, as in CallSinks
    if (!entry->removed.load()) {
      entry->sink->OnDocumentLoaded();
    }
  }
}

HRESULT UIHostSrvcImpl::OnElementsUpdated(int32_t screenX, int32_t screenY, qv::IIndexValueCollection** elements) {
  // This runs on the calling thread instead of being posted as a task. Without a window the
  // element list is ignored and the result is still S_OK.
  UpdateWindowsFromPoint(screenX, screenY);
  qv::CLockGuard guard(m_initLock);
  qv::CObjectPtr<HTMLWindow> window = Window();
  if (window) {
    window->SetElementList(elements);
  }
  return S_OK;
}

HRESULT UIHostSrvcImpl::OnElementEvent(IHTMLElement* element, const WCHAR* elementId, uint32_t eventCode,
                                       int32_t screenX, int32_t screenY, qv::IObject* event, bool*) {
  // The record takes over the caller's references to the element and the event, so the path
  // without a record has to release them itself. The last parameter is not written, because the
  // sinks see the event only when the task executes.
  auto* record = new (std::nothrow) UIHostElementEventRecord();
  if (record == nullptr) {
    if (element != nullptr) element->Release();
    if (event != nullptr) event->Release();
    return E_OUTOFMEMORY;
  }
  // Stored before the id is copied: that copy may throw, and deleting the record must then release
  // both references.
  record->element = element;
  record->event = event;
  record->code = eventCode;
  record->x = screenX;
  record->y = screenY;
  try {
    if (elementId != nullptr && elementId[0] != 0) {
      record->elementId = elementId;
      record->hasId = true;
    }
  } catch (...) {
    delete record;
    return E_OUTOFMEMORY;
  }
  return PostTask(TaskElementEvent, record);
}

void UIHostSrvcImpl::UpdateWindowsFromPoint(int32_t x, int32_t y) {
  // Both coordinates must be at least 1, so an event at (0, 0) or (300, 0) changes no window.
  if (x < 1 || y < 1) {
    return;
  }
  qv::CObjectPtr<TabInstance> tab = GetTabInstance();
  if (!tab) {
    return;
  }
  qv::CObjectPtr<BrowserInstance> browser;
  tab->GetBrowserInstance(browser.Receive());
  HWND hit = WindowFromPoint(POINT{x, y});
  // Once the tab's browser window is known, a point outside it names some other window.
  HWND known = browser ? browser->GetBrowserWindow() : nullptr;
  // With no known window, or one destroyed since, this test is passed over and the class tests
  // below decide alone; that is how the first window is learned.
  if (known != nullptr && IsWindow(known) && !IsWithin(hit, known)) {
    QV_TRACE_INFO(35, TEXT("UIHostSrvcImpl: point %d,%d lies outside the tab's browser window"), x, y);
    return;
  }
  if (HasClass(hit, CONTENT_CLASS)) {
    tab->SetTabWindow(hit);
    HWND parent = GetParent(hit);
    // A content window whose direct parent is not a frame is itself taken as the browser window.
    HWND frame = HasClass(parent, FRAME_CLASS) ? parent : hit;
    if (browser) {
      browser->SetBrowserWindow(frame);
    }
  } else if (HasClass(hit, FRAME_CLASS)) {
    // The point hit the frame and not the page. FindWindowEx looks at direct children only and
    // gives the first content window among them.
    HWND content = FindWindowExW(hit, nullptr, CONTENT_CLASS, nullptr);
    if (content != nullptr && IsWindow(content)) {
      tab->SetTabWindow(content);
      if (browser) {
        browser->SetBrowserWindow(hit);
      }
    } else {
      QV_TRACE_INFO(36, TEXT("UIHostSrvcImpl: frame without content window, error %u"), GetLastError());
    }
  } else {
    QV_TRACE_INFO(37, TEXT("UIHostSrvcImpl: point %d,%d is over another window"), x, y);
  }
}

HRESULT UIHostSrvcImpl::HandleElementEvent(UIHostElementEventRecord* record) {
  UpdateWindowsFromPoint(record->x, record->y);
  if (!record->hasId) {
    return S_OK;
  }
  const uint32_t tabId = m_tabId.load();
  const uint32_t windowId = m_windowId.load();
  qv::CObjectPtr<IUIElement> element;
  if (record->element != nullptr) {
    qv::CObjectPtr<HTMLWindow> window = Window();
    HTMLWindow* current = window.Get();
    UIElementImpl::Create(static_cast<IUIElementOwner*>(this), record->element, &tabId, &windowId, &current,
                          element.Receive());
    if (!element) {
      QV_TRACE_INFO(38, TEXT("UIHostSrvcImpl: pUIElementObj is NULL"));
    }
  }
  qv::CObjectPtr<IKeyboardEvent> keyboard;
  // For other events, or when no keyboard event could be made, `keyboard` stays null and the sinks
  // get null data.
  if (record->code == HTML_ELEMENT_EVENT_KEYUP) {
    CKeyboardEventImpl::CreateFromEvent(record->event, keyboard.Receive());
  }
  uint32_t kind = 0;
  HRESULT result = S_OK;
  // A code without a mapping reaches no sink, but the button handling below tests the raw code and
  // still runs.
  if (MapUiEventCode(record->code, record->event, &kind)) {
    result = CallSinks(kind, record->elementId.c_str(), element.Get(), keyboard.Get());
    if (FAILED(result)) {
      QV_TRACE_INFO(39, TEXT("UIHostSrvcImpl: sink event result 0x%08x"), static_cast<unsigned>(result));
    }
  }
  // The toolbar's own buttons act whatever the sinks did.
  if (record->code == HTML_ELEMENT_EVENT_CLICK) {
    if (_wcsicmp(record->elementId.c_str(), TEXT("zrCloseButton")) == 0) {
      m_setting.SetVisibility(ToolbarHidden);
      CToolbarVisibilitySetting::SetProcessFlag(ToolbarHidden);
      HideToolbar();
    } else if (_wcsicmp(record->elementId.c_str(), TEXT("zrHideToolbarButton")) == 0) {
      // Unlike the close button, this neither sets the process flag nor saves the setting; it
      // hides the toolbar in this host's setting and reloads the page.
      HideForPage();
    }
  }
  return result;
}

HRESULT UIHostSrvcImpl::ShowToolbar(bool show) {
  m_setting.SetVisibility(show ? ToolbarShown : ToolbarHidden);
  // Hiding saves the setting through HideToolbar. Showing calls neither SaveVisibilitySetting nor
  // SetProcessFlag, unlike ShowFromBrowserAction.
  if (!show) {
    HideToolbar();
    return S_OK;
  }
  qv::CObjectPtr<IUIElement> action = BrowserAction();
  if (action) {
    action->Update();
  }
  RenderToolbar();
  return S_OK;
}

void UIHostSrvcImpl::HideToolbar() {
  // Set before the tab is looked up, so the host counts as hidden even without a tab; saving and
  // closing the window happen only with one.
  m_setting.SetVisibility(ToolbarHidden);
  qv::CObjectPtr<TabInstance> tab = GetTabInstance();
  if (!tab) {
    QV_TRACE_INFO(40, TEXT("UIHostSrvcImpl: no tab to hide the toolbar of"));
    return;
  }
  m_setting.SaveVisibilitySetting(0);
  uint32_t windowId = m_windowId.load();
  uint32_t boundTabId = tab->GetBoundTabId();
  HTMLWindowHelper::CloseWindow(windowId, boundTabId, HtmlWindowToolbar);
}

HRESULT UIHostSrvcImpl::HideForPage() {
  // Has to come before the reload: OnNavigate would otherwise still find the toolbar shown and
  // render it again.
  m_setting.SetVisibility(ToolbarHidden);
  qv::CObjectPtr<TabInstance> tab = GetTabInstance();
  if (!tab) {
    return E_FAIL;
  }
  const HRESULT hr = tab->RefreshPage();
  if (FAILED(hr)) {
    QV_TRACE_INFO(41, TEXT("UIHostSrvcImpl: page not reloaded, 0x%08x"), static_cast<unsigned>(hr));
  }
  return S_OK;
}
