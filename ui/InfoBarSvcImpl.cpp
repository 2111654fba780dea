/*
 * Runs the information bar of one tab: it holds one content object, keeps a copy of that content's
 * HTML page, and opens, renders and closes the window that displays it. Initialize supplies the
 * tab, the plug-in manager and the registration, and SetContent supplies the page; Show needs both
 * before a window can open. Show opens the bar at once or starts a timer whose task ends in the
 * same ShowNow. Window reports are packed into heap records and posted as tasks, so the content
 * hears of them from ExecuteTask rather than inside the report. The fields are shared between
 * these threads under m_lock.
 */
#include "InfoBarSvcImpl.h"

#include <new>
#include <string>

#include "HTMLWindow.h"
#include "HTMLWindowHelper.h"
#include "KeyboardEventImpl.h"
#include "PageLayout.h"
#include "UIElementImpl.h"
#include "UiEventKind.h"
#include "bridge/Utf8Text.h"
#include "browser/BrowserInstance.h"
#include "browser/PluginManager.h"
#include "browser/TabInstance.h"
#include "dom/HTMLElementImpl.h"
#include "product/ResourceModule.h"
#include "qvKorErrorInstance.h"
#include "qvExceptionInfo.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace {

// Events of the element with this id are dealt with by the bar itself in HandleElementEvent and do
// not reach the content.
constexpr WCHAR CLOSE_BUTTON_ID[] = TEXT("zrCloseButton");

// Folds only the letters A to Z; other characters must match exactly. A null a compares unequal,
// while b must not be null.
bool EqualsNoCaseWide(const WCHAR* a, const WCHAR* b) {
  if (a == nullptr) return false;
  size_t i = 0;
  for (; a[i] != 0 && b[i] != 0; ++i) {
    WCHAR x = a[i];
    WCHAR y = b[i];
    if (x >= TEXT('A') && x <= TEXT('Z')) x = static_cast<WCHAR>(x - TEXT('A') + TEXT('a'));
    if (y >= TEXT('A') && y <= TEXT('Z')) y = static_cast<WCHAR>(y - TEXT('A') + TEXT('a'));
    if (x != y) return false;
  }
  // The loop also stops when just one text ends, so both ends are checked: "Save" against
  // "SaveLogin" stops at index 4, where b still has 'L', and gives false.
  return a[i] == 0 && b[i] == 0;
}

// Content kinds that open 500 ms after the last Show.
bool IsDelayedKind(const WCHAR* kind) {
  for (const WCHAR* delayed : {TEXT("FillForm"), TEXT("SaveAdditionalLogin"), TEXT("AlreadySavedLogin"),
                               TEXT("SaveLogin"), TEXT("SaveNewPassword")}) {
    if (EqualsNoCaseWide(kind, delayed)) return true;
  }
  return false;
}

// A failure of the bar's registration or window, filed as a logical failure.
void ReportFailure(HRESULT hr) {
  qv::CErrorInstance report;
  report.Report(nullptr, __builtin_return_address(0), 0, static_cast<uint32_t>(hr), 0, false, true, 1, nullptr);
}

// Owns one BSTR and frees it on destruction. Copying is deleted because two owners would free the
// same string twice.
class CBstr {
 public:
  CBstr() = default;
  ~CBstr() { SysFreeString(m_text); }
  CBstr(const CBstr&) = delete;
  CBstr& operator=(const CBstr&) = delete;
  // Frees the old string and hands out a null slot, so a callee that fails without writing leaves
  // the holder empty.
  BSTR* Out() {
    SysFreeString(m_text);
    m_text = nullptr;
    return &m_text;
  }
  BSTR Get() const { return m_text; }
  bool IsEmpty() const { return m_text == nullptr || *m_text == 0; }

 private:
  BSTR m_text = nullptr;
};

}  // namespace

// Travels with TASK_WINDOW_EVENT; OnWindowEvent allocates it and FreeRecord deletes it.
struct InfoBarSvcImpl::WindowEventRecord {
  int32_t screenX;
  int32_t screenY;
};

// Travels with TASK_ELEMENT_EVENT. The two raw pointers own references that a plain delete would
// not give back, so a record has to be freed through FreeRecord.
struct InfoBarSvcImpl::ElementEventRecord {
  IHTMLElement* element;  // one reference, may be null
  qv::WString elementId;
  uint32_t eventCode;
  int32_t screenX;
  int32_t screenY;
  qv::IObject* event;  // one reference, may be null
  bool handled;
};

InfoBarSvcImpl::InfoBarSvcImpl(uint32_t browserKind) : m_browserKind(browserKind) {}

InfoBarSvcImpl::~InfoBarSvcImpl() = default;

HRESULT InfoBarSvcImpl::Create(uint32_t browserKind, InfoBarSvcImpl** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = nullptr;
  auto* bar = new (std::nothrow) InfoBarSvcImpl(browserKind);
  if (bar == nullptr) {
    QV_TRACE_ERROR(1, TEXT("InfoBarSvcImpl: out of memory"));
    return E_OUTOFMEMORY;
  }
  // This count is the reference the caller receives and must release.
  bar->AddRef();
  *out = bar;
  return S_OK;
}

qv::Result InfoBarSvcImpl::QueryInterface(const GUID& id, void** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  // Only these two ids are answered, both with the IInfoBarSvc face, so the primary identity is
  // the same pointer each time. The window's sink face and the element owner face are handed out
  // by static_cast instead.
  if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IInfoBarSvc) {
    return qv::AnswerInterface(static_cast<IInfoBarSvc*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

// ---- set-up and shutdown

HRESULT InfoBarSvcImpl::Initialize(TabInstance* tab) {
  if (tab == nullptr) {
    return E_INVALIDARG;
  }
  qv::CCriticalSectionGuard hold(m_lock);
  // The tab is stored before the checks below, so a set-up that fails later still holds it until
  // UninitializeBar lets it go.
  m_tab = tab;
  m_tabId = tab->GetCreationId();
  qv::CObjectPtr<BrowserInstance> browser;
  if (FAILED(tab->GetBrowserInstance(browser.Receive())) || !browser) {
    QV_TRACE_ERROR(2, TEXT("InfoBarSvcImpl::Initialize: tab %u has no window"), m_tabId);
    return E_FAIL;
  }
  m_windowId = browser->GetWindowId();
  if (m_tabId == 0) {
    return E_INVALIDARG;
  }
  qv::CObjectPtr<PluginManagerBroker> broker;
  // Attach takes over the reference that GetInstance returns instead of adding another.
  broker.Attach(PluginManagerBroker::GetInstance(qv::GetModuleLifetimeMgr()));
  if (!broker) {
    return E_OUTOFMEMORY;
  }
  qv::CObjectPtr<PluginManager> manager;
  // The kind is tested first, so the broker is not asked for a manager unless the kind is 3.
  if (m_browserKind != 3 || FAILED(broker->GetPluginManager(manager.Receive())) || !manager) {
    QV_TRACE_ERROR(3, TEXT("InfoBarSvcImpl::Initialize: no session for browser kind %u"), m_browserKind);
    return E_FAIL;
  }
  m_manager = manager;
  HRESULT result = S_OK;
  // A repeated Initialize does not register the bar a second time; result then stays S_OK.
  if (!m_registered) {
    qv::CObjectPtr<IServiceRegistry> registry;
    const HRESULT hr = m_manager->GetServiceRegistry(registry.Receive());
    if (FAILED(hr) || !registry) {
      QV_TRACE_ERROR(4, TEXT("InfoBarSvcImpl::Initialize: no service registry (0x%08X)"), static_cast<unsigned>(hr));
      return FAILED(hr) ? hr : E_FAIL;
    }
    m_registry = registry;
    result = m_registry->RegisterForContext(m_tabId, IID_IInfoBarSvc, static_cast<IInfoBarSvc*>(this));
    // A failed registration does not end the set-up: the task client is still attached below, and
    // the caller gets this error at the end.
    if (FAILED(result)) {
      QV_TRACE_ERROR(5, TEXT("InfoBarSvcImpl::Initialize: not registered for tab %u (0x%08X)"), m_tabId,
                     static_cast<unsigned>(result));
      ReportFailure(result);
    } else {
      m_registered = true;
    }
  }
  const HRESULT attached = CUIThreadTaskClient::Attach(m_tabId, m_registry);
  if (FAILED(attached)) {
    QV_TRACE_ERROR(6, TEXT("InfoBarSvcImpl::Initialize: task client not attached (0x%08X)"),
                   static_cast<unsigned>(attached));
  }
  return result;
}

// Shuts the bar down in steps: stop the timer, hide while the content is still held, empty the
// fields under the lock, then unregister and detach outside it. The locals are declared before the
// locked blocks, so the references moved into them are released after the lock is left, where a
// destructor may call back.
HRESULT InfoBarSvcImpl::UninitializeBar() {
  HRESULT result = S_OK;
  qv::CObjectPtr<HTMLWindow> window;
  qv::CObjectPtr<IUIElement> root;
  qv::CObjectPtr<TabInstance> tab;
  qv::CObjectPtr<IInfoBarContent> content;
  qv::CObjectPtr<IServiceRegistry> registry;
  bool shown = false;
  {
    qv::CCriticalSectionGuard hold(m_lock);
    if (m_timer != 0) {
      KillTimer(m_timer);
      m_timer = 0;
    }
    // IsVisible enters m_lock again, as ShowNow does under Show, so the lock must be one that its
    // owning thread can enter repeatedly.
    IsVisible(&shown);
  }
  // Hide and CloseBar tell the content outside the lock.
  if (shown) {
    Hide();
    // Hide has already cleared m_shown, so this call finds no content to tell unless the content
    // showed the bar again from its callback.
    CloseBar();
  }
  {
    qv::CCriticalSectionGuard hold(m_lock);
    window = std::move(m_window);
    if (window) {
      window->Close();
    }
    // The registry is copied only while the registration stands, and the flag is cleared under the
    // same lock, so a second shutdown does not unregister again.
    if (m_registered) {
      registry = m_registry;
    }
    m_registered = false;
    // A plug-in that still holds the bar can open nothing for a tab that is gone, and the bar
    // keeps the tab no longer. The content goes too: one that holds the bar would keep both alive.
    root = std::move(m_rootElement);
    tab = std::move(m_tab);
    content = std::move(m_content);
  }
  if (registry) {
    result = registry->UnregisterForContext(m_tabId, IID_IInfoBarSvc, static_cast<IInfoBarSvc*>(this));
    if (FAILED(result)) {
      QV_TRACE_ERROR(7, TEXT("InfoBarSvcImpl: not unregistered from tab %u (0x%08X)"), m_tabId,
                     static_cast<unsigned>(result));
      ReportFailure(result);
    }
  }
  CUIThreadTaskClient::Detach();
  return result;
}

// Sets the mark that Refresh looks for; without it Refresh returns at once.
void InfoBarSvcImpl::MarkForReshow() {
  qv::CCriticalSectionGuard hold(m_lock);
  m_reshowMark = true;
}

// ---- showing and hiding

bool InfoBarSvcImpl::CancelDelayedShowLocked() {
  // A timer id of 0 means that no show is waiting, which counts as success.
  if (m_timer == 0) {
    return true;
  }
  // On failure m_timer keeps its id: the show is still pending, and its task will still be
  // accepted by ExecuteTask.
  if (FAILED(KillTimer(m_timer))) {
    return false;
  }
  m_timer = 0;
  return true;
}

// Copies the reference and leaves m_content in place. The caller's copy keeps the content alive
// during a call outside the lock, even if ClearContent runs meanwhile.
qv::CObjectPtr<IInfoBarContent> InfoBarSvcImpl::TakeContent() {
  qv::CCriticalSectionGuard hold(m_lock);
  return m_content;
}

// Works in two locked sections with GetKind called between them, because the content may call back
// into the bar. What the first section found therefore has to be checked again in the second.
HRESULT InfoBarSvcImpl::Show() {
  qv::CExceptionInfo info;
  try {
    qv::CObjectPtr<IInfoBarContent> content;
    {
      qv::CCriticalSectionGuard hold(m_lock);
      if (!CancelDelayedShowLocked()) {
        QV_TRACE_ERROR(10, TEXT("InfoBarSvcImpl::Show: the pending show could not be cancelled"));
        return E_FAIL;
      }
      content = m_content;
    }
    if (!content) {
      return E_FAIL;
    }
    CBstr kind;
    content->GetKind(kind.Out());
    if (kind.IsEmpty()) {
      QV_TRACE_ERROR(11, TEXT("InfoBarSvcImpl::Show: the content has no kind"));
      return E_FAIL;
    }
    // This kind is refused with its own code, E_ABORT. A delayed show that was waiting has already
    // been cancelled by then.
    if (EqualsNoCaseWide(kind.Get(), TEXT("LoginToLockwell"))) {
      return E_ABORT;
    }
    qv::CCriticalSectionGuard hold(m_lock);
    // The kind was read without the lock. If the content was cleared or replaced since, that kind
    // no longer belongs to the page in m_html.
    if (m_content != content) {
      QV_TRACE_WARNING(12, TEXT("InfoBarSvcImpl::Show: the content changed meanwhile"));
      return E_FAIL;
    }
    // Another Show may have started a delay meanwhile: the last one counts.
    if (!CancelDelayedShowLocked()) {
      return E_FAIL;
    }
    // Set before anything is open, so during the delay IsVisible already answers true and Hide can
    // call off the waiting show.
    m_shown = true;
    HRESULT hr = S_OK;
    // For example, the kind "savelogin" matches "SaveLogin" and only starts the 500 ms timer,
    // while a kind outside the list opens here, under the lock.
    if (IsDelayedKind(kind.Get())) {
      uint32_t timer = 0;
      hr = SetTimer(SHOW_DELAY_MS, &timer);
      if (SUCCEEDED(hr)) {
        m_timer = timer;
      }
    } else {
      hr = ShowNow();
    }
    if (FAILED(hr)) {
      // Nothing will show the bar: it is not marked shown.
      QV_TRACE_ERROR(13, TEXT("InfoBarSvcImpl::Show: not opened (0x%08X)"), static_cast<unsigned>(hr));
      m_shown = false;
      return hr;
    }
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

// The common end of an immediate and a delayed show. It takes the lock itself, although both
// callers hold it already.
HRESULT InfoBarSvcImpl::ShowNow() {
  qv::CCriticalSectionGuard hold(m_lock);
  if (!m_tab) {
    return E_FAIL;
  }
  // A reference of its own keeps the tab alive until the window has been opened and rendered.
  qv::CObjectPtr<TabInstance> tab(m_tab);
  const HRESULT hr = OpenWindow();
  if (FAILED(hr)) {
    QV_TRACE_ERROR(14, TEXT("InfoBarSvcImpl: the bar of tab %u did not open (0x%08X)"), m_tabId,
                   static_cast<unsigned>(hr));
    return hr;
  }
  m_shown = true;
  return hr;
}

// An existing window is reused but the page is rendered each time, so Show on a bar that is
// already open renders it anew. Refresh relies on this.
HRESULT InfoBarSvcImpl::OpenWindow() {
  HRESULT hr = MakeWindow();
  if (SUCCEEDED(hr)) {
    hr = RenderBar();
  }
  return hr;
}

HRESULT InfoBarSvcImpl::MakeWindow() {
  if (!m_tab) {
    return E_FAIL;
  }
  // CloseBarLocked leaves m_window in place, so a bar that was hidden and is shown again comes
  // through here with its old window.
  if (m_window) {
    return S_OK;
  }
  qv::CObjectPtr<HTMLWindow> window;
  HRESULT hr = HTMLWindow::Create(m_tab, window.Receive());
  // A failed creation is returned as E_OUTOFMEMORY, whatever code Create gave.
  if (FAILED(hr) || !window) {
    return E_OUTOFMEMORY;
  }
  hr = window->Initialize(m_tabId, m_windowId, HtmlWindowInfoBar, static_cast<IHTMLWindowEventSink*>(this));
  if (FAILED(hr)) {
    // Without a usable window the next opening makes a new one.
    QV_TRACE_ERROR(15, TEXT("InfoBarSvcImpl: window not initialized (0x%08X)"), static_cast<unsigned>(hr));
    CloseBar();
    ReportFailure(hr);
    return hr;
  }
  // Stored only after Initialize succeeded, so a non-null m_window is an initialized one.
  m_window = window;
  return S_OK;
}

HRESULT InfoBarSvcImpl::RenderBar() {
  // An empty m_html means that no content has been set or that it was cleared; a delayed show that
  // outlives its content ends here.
  if (!m_window || m_html.empty() || !m_manager) {
    return E_FAIL;
  }
  const bool rtl = ReadRightToLeftLayout(m_manager);
  const HRESULT hr = m_window->RenderHtml(m_html.c_str(), "", rtl);
  if (FAILED(hr)) {
    QV_TRACE_ERROR(17, TEXT("InfoBarSvcImpl: not rendered (0x%08X)"), static_cast<unsigned>(hr));
  }
  return hr;
}

// Hides a bar that is open or still waiting for its delay, and tells the content with the value 1;
// CloseBar uses 0. A bar that is not shown gives E_FAIL and no notification.
HRESULT InfoBarSvcImpl::Hide() {
  qv::CObjectPtr<IInfoBarContent> content;
  qv::CObjectPtr<IUIElement> root;
  HRESULT hr = S_OK;
  {
    qv::CCriticalSectionGuard hold(m_lock);
    if (!m_shown) {
      QV_TRACE_ERROR(18, TEXT("InfoBarSvcImpl::Hide: not shown"));
      return E_FAIL;
    }
    // A delayed show still pending would bring the hidden bar back.
    if (m_timer != 0) {
      KillTimer(m_timer);
      m_timer = 0;
    }
    m_shown = false;
    content = m_content;
    // Null is passed because m_shown is already cleared and Hide sends its own notification. The
    // old root element comes back in root and is released after the lock.
    hr = CloseBarLocked(nullptr, root);
  }
  // The content is called outside the lock: it may call back into the bar or the tab.
  if (content) {
    content->OnVisibilityChanged(1);
  }
  return hr;
}

HRESULT InfoBarSvcImpl::CloseBar() {
  qv::CObjectPtr<IInfoBarContent> content;
  qv::CObjectPtr<IUIElement> root;
  HRESULT hr = S_OK;
  {
    qv::CCriticalSectionGuard hold(m_lock);
    hr = CloseBarLocked(&content, root);
  }
  if (content) {
    content->OnVisibilityChanged(0);
  }
  return hr;
}

HRESULT InfoBarSvcImpl::CloseBarLocked(qv::CObjectPtr<IInfoBarContent>* closedContent,
                                       qv::CObjectPtr<IUIElement>& root) {
  if (!m_tab) {
    return E_FAIL;
  }
  // Must run before m_shown is cleared below, since only a bar that was shown reports its closing.
  if (m_shown && closedContent != nullptr) {
    *closedContent = m_content;
  }
  // The cached root goes with the page being closed; the next GetUIElement builds a new one.
  root = std::move(m_rootElement);
  // The window is addressed by the tab's bound id, asked for at this moment, and not by m_tabId,
  // which is the creation id.
  const uint32_t boundTabId = m_tab->GetBoundTabId();
  HTMLWindowHelper::CloseWindow(m_windowId, boundTabId, HtmlWindowInfoBar);
  m_shown = false;
  return S_OK;
}

HRESULT InfoBarSvcImpl::IsVisible(bool* out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  qv::CCriticalSectionGuard hold(m_lock);
  *out = m_shown;
  return S_OK;
}

// Shows a marked bar again if it is visible. The early failures return with the mark still set, so
// a later Refresh tries again; once the end is reached the mark is cleared, whatever Show
// returned.
HRESULT InfoBarSvcImpl::Refresh() {
  qv::CExceptionInfo info;
  try {
    bool marked = false;
    {
      qv::CCriticalSectionGuard hold(m_lock);
      marked = m_reshowMark;
    }
    if (!marked) {
      return S_OK;
    }
    bool shown = false;
    IsVisible(&shown);
    if (shown) {
      qv::CObjectPtr<IInfoBarContent> content = TakeContent();
      if (!content) {
        return E_FAIL;
      }
      CBstr kind;
      content->GetKind(kind.Out());
      if (kind.IsEmpty()) {
        return E_FAIL;
      }
      // A visible FillForm bar is left as it is, but its mark is still used up.
      if (!EqualsNoCaseWide(kind.Get(), TEXT("FillForm"))) {
        Show();
      }
    }
    qv::CCriticalSectionGuard hold(m_lock);
    m_reshowMark = false;
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

HRESULT InfoBarSvcImpl::GetSurfaceKind(uint32_t* out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = SURFACE_KIND;
  return S_OK;
}

HRESULT InfoBarSvcImpl::GetRect(RECT* out) {
  // The rectangle is zeroed although the call fails, so a caller that ignores the result does not
  // read old values.
  if (out != nullptr) {
    *out = RECT{0, 0, 0, 0};
  }
  return E_NOTIMPL;
}

// ---- content

HRESULT InfoBarSvcImpl::SetContent(void*, IInfoBarContent* content) {
  if (content == nullptr) {
    return E_INVALIDARG;
  }
  qv::CExceptionInfo info;
  try {
    {
      qv::CCriticalSectionGuard hold(m_lock);
      // One content at a time: ClearContent has to come before the next SetContent, even for the
      // same object.
      if (m_content) {
        QV_TRACE_ERROR(20, TEXT("InfoBarSvcImpl::SetContent: a content is set already"));
        return E_INVALIDARG;
      }
    }
    uint32_t which = 2;
    HMODULE module = nullptr;
    uintptr_t reserved = 0;
    CBstr name;
    HRESULT hr = content->GetResource(&which, &module, &reserved, name.Out());
    if (FAILED(hr) || name.Get() == nullptr) {
      QV_TRACE_ERROR(21, TEXT("InfoBarSvcImpl::SetContent: no page resource (0x%08X)"), static_cast<unsigned>(hr));
      ReportFailure(FAILED(hr) ? hr : E_FAIL);
      return E_FAIL;
    }
    CResourceModule resources;
    const void* data = nullptr;
    DWORD size = 0;
    if (FAILED(resources.Attach(module)) || FAILED(resources.GetResource(name.Get(), RT_HTML, &data, &size)) ||
        data == nullptr || size == 0) {
      QV_TRACE_ERROR(22, TEXT("InfoBarSvcImpl::SetContent: page %s not found"), name.Get());
      return E_FAIL;
    }
    // The length comes from the resource itself, so the data needs no terminating zero.
    const std::string_view text(static_cast<const char*>(data), size);
    // Whatever precedes the tag is dropped: in "<!DOCTYPE html><html>" the match is at 15 and the
    // copy starts there. The search is case-sensitive, so a page with only "<HTML" is refused.
    const size_t start = text.find("<html");
    if (start == std::string_view::npos) {
      QV_TRACE_ERROR(23, TEXT("InfoBarSvcImpl::SetContent: page %s has no <html"), name.Get());
      return E_FAIL;
    }
    // The bar keeps its own copy, so rendering later does not depend on the plug-in's resource
    // memory.
    std::string html(text.substr(start));
    qv::CCriticalSectionGuard hold(m_lock);
    // The lock was free while the page was loaded, so another SetContent may have finished first;
    // the earlier one stays.
    if (m_content) {
      return E_INVALIDARG;
    }
    m_content = content;
    // The copy that could throw was made before the lock. Swapping cannot throw, so the content
    // and its page change together.
    m_html.swap(html);
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

// Drops the page and the content but neither closes the window nor changes m_shown. The content is
// released after the lock is left, as its destructor may call back.
HRESULT InfoBarSvcImpl::ClearContent() {
  qv::CObjectPtr<IInfoBarContent> content;
  {
    qv::CCriticalSectionGuard hold(m_lock);
    m_html.clear();
    content = std::move(m_content);
  }
  return S_OK;
}

// ---- UI elements

HRESULT InfoBarSvcImpl::GetRootElement(IHTMLElement** out) {
  qv::CObjectPtr<TabInstance> tab;
  uint32_t tabId = 0;
  uint32_t windowId = 0;
  {
    qv::CCriticalSectionGuard hold(m_lock);
    tab = m_tab;
    tabId = m_tabId;
    windowId = m_windowId;
  }
  // The root carries the tab's window id, so that requests it sends itself can be routed.
  return HTMLElementImpl::CreateById(tab, "", "", &tabId, &windowId, out);
}

HRESULT InfoBarSvcImpl::GetUIElement(const WCHAR* id, IUIElement** out) {
  if (id == nullptr) {
    return E_INVALIDARG;
  }
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = nullptr;
  qv::CObjectPtr<IUIElement> root;
  {
    qv::CCriticalSectionGuard hold(m_lock);
    root = m_rootElement;
  }
  // The root is made on first use and cached until the page closes or a new document loads. Its
  // HTML element is created outside the lock.
  if (!root) {
    qv::CObjectPtr<IHTMLElement> element;
    if (FAILED(GetRootElement(element.Receive())) || !element) {
      return E_FAIL;
    }
    qv::CCriticalSectionGuard hold(m_lock);
    // Another thread may have stored a root meanwhile; that one is kept and the element made here
    // is released.
    if (!m_rootElement) {
      HTMLWindow* window = m_window.Get();
      if (FAILED(UIElementImpl::Create(static_cast<IUIElementOwner*>(this), element, &m_tabId, &m_windowId, &window,
                                       m_rootElement.Receive())) ||
          !m_rootElement) {
        // Clears anything a failed Create left behind, so the next call starts over.
        m_rootElement.Release();
        return E_FAIL;
      }
    }
    root = m_rootElement;
  }
  return root->GetElementById(id, out);
}

// ---- the window's events

HRESULT InfoBarSvcImpl::OnElementEvent(IHTMLElement* element, const WCHAR* elementId, uint32_t eventCode,
                                       int32_t screenX, int32_t screenY, qv::IObject* event, bool*) {
  // The references handed over go into the record, or are released here.
  qv::CObjectPtr<IHTMLElement> elementRef;
  // Attach adopts the caller's references without adding to them, so each return path from here on
  // settles them.
  elementRef.Attach(element);
  qv::CObjectPtr<qv::IObject> eventRef;
  eventRef.Attach(event);
  ElementEventRecord* record = nullptr;
  qv::CExceptionInfo info;
  try {
    record = new ElementEventRecord{
        nullptr, elementId != nullptr ? elementId : TEXT(""), eventCode, screenX, screenY, nullptr, false};
  }
  QV_CATCH_COMMON(info)
  if (record == nullptr) {
    QV_TRACE_ERROR(30, TEXT("InfoBarSvcImpl::OnElementEvent: no record"));
    return E_OUTOFMEMORY;
  }
  // The references move in only once the record exists; if the allocation throws, the smart
  // pointers still own and release them.
  record->element = elementRef.Detach();
  record->event = eventRef.Detach();
  // Handling happens later in the task, so the caller's handled flag is left untouched.
  return PostTask(TASK_ELEMENT_EVENT, record);
}

HRESULT InfoBarSvcImpl::OnWindowEvent(int32_t screenX, int32_t screenY) {
  auto* record = new (std::nothrow) WindowEventRecord{screenX, screenY};
  if (record == nullptr) {
    QV_TRACE_ERROR(31, TEXT("InfoBarSvcImpl::OnWindowEvent: no record"));
    return E_OUTOFMEMORY;
  }
  return PostTask(TASK_WINDOW_EVENT, record);
}

// The window is called through a local reference outside the lock. Without a window the list is
// left alone and the answer is still S_OK.
HRESULT InfoBarSvcImpl::OnElementsUpdated(int32_t, int32_t, qv::IIndexValueCollection** elements) {
  qv::CObjectPtr<HTMLWindow> window;
  {
    qv::CCriticalSectionGuard hold(m_lock);
    window = m_window;
  }
  if (window) {
    window->SetElementList(elements);
  }
  return S_OK;
}

bool InfoBarSvcImpl::MapEventCode(uint32_t code, qv::IObject* event, uint32_t* kind) {
  return MapUiEventCode(code, event, kind);
}

// ---- tasks on the tab thread

HRESULT InfoBarSvcImpl::ExecuteTask(uintptr_t kind, void* data) {
  switch (kind) {
    case TASK_DELAYED_SHOW: {
      qv::CCriticalSectionGuard hold(m_lock);
      // A task that was already queued when Hide or Show cancelled the timer can still arrive; the
      // zero id marks it as stale.
      if (m_timer == 0) {
        QV_TRACE_INFO(40, TEXT("InfoBarSvcImpl: the delayed show was cancelled"));
        return S_OK;
      }
      const HRESULT hr = ShowNow();
      m_timer = 0;
      // Show set m_shown when it started the delay and has long returned, so the failure has to be
      // undone here.
      if (FAILED(hr)) {
        m_shown = false;
      }
      return hr;
    }
    case TASK_WINDOW_EVENT:
      HandleWindowEvent();
      FreeRecord(kind, data);
      return S_OK;
    case TASK_ELEMENT_EVENT:
      HandleElementEvent(static_cast<ElementEventRecord*>(data));
      FreeRecord(kind, data);
      return S_OK;
    default:
      QV_TRACE_ERROR(41, TEXT("InfoBarSvcImpl: unknown task %u"), static_cast<unsigned>(kind));
      FreeRecord(kind, data);
      return S_OK;
  }
}

// Frees a record whose task will not run, so the references inside it are not lost.
void InfoBarSvcImpl::DiscardTask(uintptr_t kind, void* data) { FreeRecord(kind, data); }

void InfoBarSvcImpl::FreeRecord(uintptr_t kind, void* data) {
  if (data == nullptr) {
    return;
  }
  // The data is untyped, so kind alone selects the type to delete and must be the one it was
  // posted with. An unknown kind deletes nothing.
  if (kind == TASK_WINDOW_EVENT) {
    delete static_cast<WindowEventRecord*>(data);
  } else if (kind == TASK_ELEMENT_EVENT) {
    auto* record = static_cast<ElementEventRecord*>(data);
    if (record->element != nullptr) record->element->Release();
    if (record->event != nullptr) record->event->Release();
    delete record;
  }
}

void InfoBarSvcImpl::HandleWindowEvent() {
  qv::CObjectPtr<IUIElement> root;
  qv::CObjectPtr<IInfoBarContent> content;
  {
    qv::CCriticalSectionGuard hold(m_lock);
    // A cached root belongs to the previous document. It is dropped before the content is told, so
    // a GetUIElement call from OnDocumentLoaded builds a fresh one.
    root = std::move(m_rootElement);
    content = m_content;
  }
  if (content) {
    content->OnDocumentLoaded();
  }
}

void InfoBarSvcImpl::HandleElementEvent(ElementEventRecord* record) {
  // OnElementEvent accepts null for either pointer; such a record is dropped here and freed by
  // ExecuteTask.
  if (record == nullptr || record->element == nullptr || record->event == nullptr) {
    QV_TRACE_ERROR(50, TEXT("InfoBarSvcImpl: element event without element or event object"));
    return;
  }
  qv::CExceptionInfo info;
  try {
    bool handled = false;
    const uint32_t code = record->eventCode;
    // An event without an element id is ignored unless it carries UI_EVENT_CODE_VALUE.
    if (record->elementId.empty() && code != UI_EVENT_CODE_VALUE) {
      return;
    }
    qv::CObjectPtr<IUIElement> element;
    {
      qv::CCriticalSectionGuard hold(m_lock);
      HTMLWindow* window = m_window.Get();
      UIElementImpl::Create(static_cast<IUIElementOwner*>(this), record->element, &m_tabId, &m_windowId, &window,
                            element.Receive());
    }
    // Only traced: the event still goes on, so the content can receive a null element.
    if (!element) {
      QV_TRACE_ERROR(51, TEXT("InfoBarSvcImpl: pUIElementObj is NULL"));
    }
    qv::CObjectPtr<IKeyboardEvent> keyboard;
    // For other codes, and for events that offer no key data, keyboard stays null.
    if (code == UI_EVENT_CODE_KEYUP) {
      CKeyboardEventImpl::CreateFromEvent(record->event, keyboard.Receive());
    }
    if (EqualsNoCaseWide(record->elementId.c_str(), CLOSE_BUTTON_ID)) {
      // Only code 0 hides the bar; other events of the close button end here unhandled.
      if (code == 0) {
        Hide();
        handled = true;
      }
    } else {
      uint32_t kind = 0;
      qv::CObjectPtr<IInfoBarContent> content = TakeContent();
      // Codes without a mapping are dropped. The content is called outside the lock through its
      // own reference, so it may hide the bar or clear itself from OnEvent.
      if (MapEventCode(code, record->event, &kind) && content) {
        content->OnEvent(kind, record->elementId.c_str(), element, keyboard, &handled);
      }
    }
    record->handled = handled;
    return;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
}

HTMLWindow* InfoBarSvcImpl::GetWindow() {
  qv::CCriticalSectionGuard hold(m_lock);
  qv::CObjectPtr<HTMLWindow> window(m_window);
  // Detach passes the added reference to the caller, who must release it; without a window the
  // result is null.
  return window.Detach();
}

std::string InfoBarSvcImpl::GetHtml() {
  qv::CCriticalSectionGuard hold(m_lock);
  return m_html;
}

bool InfoBarSvcImpl::IsShowPending() {
  qv::CCriticalSectionGuard hold(m_lock);
  return m_timer != 0;
}
