/*
 * Runs the toolbar host of one browser tab: event sinks add page fragments, Show has the toolbar
 * built from the current state, and GetUIElement hands out elements of it. Create runs Initialize,
 * which registers the host as a service under the tab's id; Uninitialize takes that back and drops
 * the references. Locks nest in the order m_surfaceLock, m_sinkLock, m_refsLock; the last guards
 * the pointers to other objects and is held just long enough to copy or move them. Once m_closing
 * is set, no new sink, root or browser action is stored.
 */
#include "UIHostSrvcImpl.h"

#include <atlbase.h>

#include <new>

#include "HTMLWindow.h"
#include "IServiceRegistry.h"
#include "IUIElement.h"
#include "TLK_ErrorReport.h"
#include "ToolbarPageBuilder.h"
#include "UIElementBrowserActionImpl.h"
#include "UIElementImpl.h"
#include "browser/BrowserInstance.h"
#include "browser/PluginManager.h"
#include "browser/TabInstance.h"
#include "dom/HTMLElementImpl.h"
#include "qvExceptionInfo.h"
#include "qvLockGuard.h"
#include "qvModuleState.h"
#include "qvTrace.h"

namespace {

// Length of the id prefix that GetUIElement compares; what follows it in the id is ignored.
constexpr size_t BROWSER_ACTION_PREFIX = 24;
constexpr uint32_t NO_TAB = 0xFFFFFFFF;

// Nulls the variable after freeing it, so a second call on the same string, as in the catch path
// of AddEventSink, does nothing.
void FreeString(BSTR& text) {
  if (text != nullptr) {
    SysFreeString(text);
    text = nullptr;
  }
}

}  // namespace

// Runs when the last holder lets go of the entry, which may be a list from SnapshotSinks. The sink
// is released while its modules are still in ATL's resource list. The module fields are set only
// after a successful AddResourceInstance, so each removal matches an addition.
UIHostSinkEntry::~UIHostSinkEntry() {
  sink.Release();
  if (module != nullptr) {
    _AtlBaseModule.RemoveResourceInstance(module);
  }
  if (secondModule != nullptr) {
    _AtlBaseModule.RemoveResourceInstance(secondModule);
  }
}

UIHostSrvcImpl::UIHostSrvcImpl(uint32_t browserKind) : m_templateName(TOOLBAR_TEMPLATE), m_browserKind(browserKind) {
  qv::IncrementLiveObjectCount();
}

UIHostSrvcImpl::~UIHostSrvcImpl() {
  // Also covers a host whose Uninitialize returned early because it had no tab id.
  ClearSinks();
  m_setting.Detach();
  qv::DecrementLiveObjectCount();
}

HRESULT UIHostSrvcImpl::Create(TabInstance* tab, uint32_t browserKind, UIHostSrvcImpl** out) {
  if (tab == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  auto* host = new (std::nothrow) UIHostSrvcImpl(browserKind);
  if (host == nullptr) {
    return E_OUTOFMEMORY;
  }
  // Holds the host through Initialize and, on failure, through Uninitialize. The browser action
  // has a reference to the host, so dropping it there must not take away the last one.
  qv::CObjectPtr<UIHostSrvcImpl> own(host);
  const HRESULT hr = host->Initialize(tab);
  if (SUCCEEDED(hr)) {
    *out = own.Detach();
  } else {
    // Registered before the failing step: take it out again so that the tab ends with nothing.
    host->Uninitialize();
  }
  return hr;
}

qv::Result UIHostSrvcImpl::QueryInterface(const GUID& id, void** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IUIHostSrvc) {
    return qv::AnswerInterface(static_cast<IUIHostSrvc*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

// Returns a counted copy, so the tab stays valid for the caller even if Uninitialize empties m_tab
// meanwhile; after that the result is null. Manager, Window and BrowserAction work the same way.
qv::CObjectPtr<TabInstance> UIHostSrvcImpl::GetTabInstance() {
  std::lock_guard<std::mutex> guard(m_refsLock);
  return m_tab;
}

qv::CObjectPtr<PluginManager> UIHostSrvcImpl::Manager() {
  std::lock_guard<std::mutex> guard(m_refsLock);
  return m_manager;
}

qv::CObjectPtr<HTMLWindow> UIHostSrvcImpl::Window() {
  std::lock_guard<std::mutex> guard(m_refsLock);
  return m_window;
}

qv::CObjectPtr<IUIElement> UIHostSrvcImpl::BrowserAction() {
  std::lock_guard<std::mutex> guard(m_refsLock);
  return m_browserAction;
}

HRESULT UIHostSrvcImpl::EnsureBrowserAction(qv::CObjectPtr<IUIElement>& element) {
  element = BrowserAction();
  if (element) {
    return S_OK;
  }
  qv::CObjectPtr<IUIElement> made;
  // Made without holding m_refsLock, so two threads may both get here; the check under the lock
  // below keeps the first element and drops the other.
  const HRESULT hr = UIElementBrowserActionImpl::Create(this, m_browserKind, made.Receive());
  if (FAILED(hr) || !made) {
    QV_TRACE_ERROR(2, TEXT("UIHostSrvcImpl: no browser-action element, 0x%08x"), static_cast<unsigned>(hr));
    return FAILED(hr) ? hr : E_FAIL;
  }
  std::lock_guard<std::mutex> guard(m_refsLock);
  if (m_closing) {
    element = made;  // kept by the caller only: stored, it would keep the host alive
    return hr;
  }
  if (!m_browserAction) {
    m_browserAction = made;
  }
  // Hands out the stored element, which may be the one another thread made.
  element = m_browserAction;
  return hr;
}

HRESULT UIHostSrvcImpl::Initialize(TabInstance* tab) {
  qv::CLockGuard guard(m_initLock);
  if (tab == nullptr) {
    return E_INVALIDARG;
  }
  qv::CObjectPtr<PluginManager> manager;
  {
    PluginManagerBroker* broker = PluginManagerBroker::GetInstance(GetHost());
    if (broker == nullptr) {
      return E_OUTOFMEMORY;
    }
    const HRESULT got = broker->GetPluginManager(manager.Receive());
    // Released before the results are checked, so that the early return below does not leak the
    // broker.
    broker->Release();
    if (m_browserKind != BROWSER_KIND || FAILED(got) || !manager) {
      return E_FAIL;
    }
  }
  // Stays 0 when the tab has no browser instance; that is not treated as an error.
  uint32_t windowId = 0;
  {
    qv::CObjectPtr<BrowserInstance> browser;
    if (SUCCEEDED(tab->GetBrowserInstance(browser.Receive())) && browser) {
      windowId = browser->GetWindowId();
    }
  }
  const uint32_t tabId = tab->GetCreationId();
  {
    std::lock_guard<std::mutex> refs(m_refsLock);
    m_manager = manager;
    m_tab = tab;
  }
  // Stored before the check for 0 because Uninitialize goes by this value: with 0 it returns at
  // once, with another id it undoes whatever the steps below got done.
  m_tabId.store(tabId);
  m_windowId.store(windowId);
  if (tabId == 0) {
    return E_INVALIDARG;
  }
  qv::CObjectPtr<IServiceRegistry> registry;
  if (FAILED(manager->GetServiceRegistry(registry.Receive())) || !registry) {
    tlk::ReportLogicalFailure(static_cast<DWORD>(E_FAIL));
    return E_FAIL;
  }
  {
    std::lock_guard<std::mutex> refs(m_refsLock);
    m_registry = registry;
  }
  qv::CObjectPtr<IUIElement> action;
  HRESULT hr = EnsureBrowserAction(action);
  // Gives up only when there is no element to work with.
  if (FAILED(hr) && !action) {
    return hr;
  }
  // The id 0xFFFFFFFF is refused with E_FAIL instead of being registered; 0 was already refused
  // above.
  hr = tabId == NO_TAB ? E_FAIL : registry->RegisterForContext(tabId, IID_IUIHostSrvc, static_cast<IUIHostSrvc*>(this));
  if (FAILED(hr)) {
    tlk::ReportLogicalFailure(static_cast<DWORD>(hr));
    return E_FAIL;
  }
  // Tells Uninitialize that there is a registration to take back. Later failures return with it
  // set, and Create then calls Uninitialize.
  m_registered.store(true);
  m_setting.Attach(manager.Get(), registry.Get());
  const HRESULT loaded = m_setting.LoadVisibilitySetting();
  if (FAILED(loaded)) {
    return loaded;
  }
  // Failure here is only traced; the host works on and Initialize still returns the result of
  // loading the setting.
  const HRESULT attached = CUIThreadTaskClient::Attach(tabId, registry.Get());
  if (FAILED(attached)) {
    QV_TRACE_ERROR(3, TEXT("UIHostSrvcImpl: tab %u: no thread callback, 0x%08x"), tabId,
                   static_cast<unsigned>(attached));
  }
  // Set last, so that Show sends no Update through the browser action before the setup is
  // complete.
  m_initialized.store(true, std::memory_order_release);
  return loaded;
}

void UIHostSrvcImpl::Uninitialize() {
  qv::CLockGuard guard(m_surfaceLock);
  // A tab id of 0 means never set up or already torn down, which makes a second call harmless.
  const uint32_t tabId = m_tabId.load();
  if (tabId == 0) {
    return;
  }
  // The exchange takes the timer id out, so that it is cancelled by one caller only.
  const uint32_t timer = m_timerRequest.exchange(0);
  if (timer != 0 && FAILED(KillTimer(timer))) {
    QV_TRACE_INFO(4, TEXT("UIHostSrvcImpl: tab %u: timer not cancelled"), tabId);
  }
  qv::CObjectPtr<HTMLWindow> window;
  qv::CObjectPtr<IServiceRegistry> registry;
  {
    std::lock_guard<std::mutex> refs(m_refsLock);
    // Has to come before ClearSinks. AddEventSink checks the flag under m_sinkLock: either it sees
    // true and refuses, or its sink is in the map before ClearSinks gets the lock and is cleared
    // with the others.
    m_closing = true;
    window = std::move(m_window);
    registry = std::move(m_registry);
  }
  if (window) {
    // Closed and released outside m_refsLock, which is not recursive: a callback that asked the
    // host for one of its pointers would otherwise block itself.
    window->Close();
    window.Release();
  }
  if (registry && m_registered.exchange(false)) {
    const HRESULT hr = registry->UnregisterForContext(tabId, IID_IUIHostSrvc, static_cast<IUIHostSrvc*>(this));
    if (FAILED(hr)) {
      QV_TRACE_INFO(5, TEXT("UIHostSrvcImpl: tab %u: not unregistered, 0x%08x"), tabId, static_cast<unsigned>(hr));
    }
  }
  registry.Release();
  ClearSinks();
  Detach();
  m_initialized.store(false, std::memory_order_release);
  qv::CObjectPtr<IUIElement> root, action;
  qv::CObjectPtr<TabInstance> tab;
  qv::CObjectPtr<PluginManager> manager;
  {
    std::lock_guard<std::mutex> refs(m_refsLock);
    // Moved into locals so that the releases happen after m_refsLock is free. Dropping the browser
    // action also ends the cycle in which host and action keep each other alive.
    root = std::move(m_rootElement);
    action = std::move(m_browserAction);
    tab = std::move(m_tab);
    manager = std::move(m_manager);
  }
  {
    qv::CLockGuard sinks(m_sinkLock);
    m_mainMenuOwner.Release();
  }
  m_tabId.store(0);
}

HRESULT UIHostSrvcImpl::GetUIElement(const WCHAR* id, IUIElement** out) {
  qv::CLockGuard guard(m_surfaceLock);
  if (id == nullptr || out == nullptr) {
    return E_FAIL;
  }
  *out = nullptr;
  // Compares at most the first 24 characters without regard to case, so ids that add a suffix to
  // the prefix also get the browser action. This needs no root element.
  if (_wcsnicmp(id, BROWSER_ACTION_ELEMENT_ID, BROWSER_ACTION_PREFIX) == 0) {
    qv::CObjectPtr<IUIElement> action;
    const HRESULT hr = EnsureBrowserAction(action);
    if (!action) {
      return FAILED(hr) ? hr : E_FAIL;
    }
    *out = action.Detach();
    return S_OK;
  }
  qv::CObjectPtr<IUIElement> root;
  {
    std::lock_guard<std::mutex> refs(m_refsLock);
    root = m_rootElement;
  }
  // The root is built on the first request and reused. m_surfaceLock is held all along, so two
  // threads do not build two roots and Uninitialize cannot run in between.
  if (!root) {
    qv::CObjectPtr<TabInstance> tab = GetTabInstance();
    if (!tab) {
      return E_FAIL;
    }
    const uint32_t tabId = m_tabId.load();
    const uint32_t windowId = m_windowId.load();
    qv::CObjectPtr<IHTMLElement> element;
    if (FAILED(HTMLElementImpl::CreateById(tab.Get(), "", "", &tabId, &windowId, element.Receive())) || !element) {
      return E_FAIL;
    }
    qv::CObjectPtr<HTMLWindow> window = Window();
    // Create reads the pointer through this address and takes its own reference; the window may be
    // null, and lookups then go to the page element alone.
    HTMLWindow* current = window.Get();
    if (FAILED(UIElementImpl::Create(static_cast<IUIElementOwner*>(this), element.Get(), &tabId, &windowId, &current,
                                     root.Receive())) ||
        !root) {
      return E_FAIL;
    }
    std::lock_guard<std::mutex> refs(m_refsLock);
    if (!m_closing) {
      m_rootElement = root;
    }
  }
  // The root is only the starting point; each successful lookup returns a new wrapper around the
  // element found.
  return root->GetElementById(id, out);
}

HRESULT UIHostSrvcImpl::Show() {
  qv::CObjectPtr<PluginManager> manager = Manager();
  if (!manager) {
    return E_FAIL;
  }
  // The process-wide flag is checked first: when it says hidden, the setting is hidden too and
  // nothing is built. The call still succeeds.
  if (CToolbarVisibilitySetting::GetProcessFlag() == ToolbarHidden) {
    m_setting.SetVisibility(ToolbarHidden);
    return S_OK;
  }
  if (!manager->GetToolbarVisibleSetting()) {
    return S_OK;
  }
  qv::CObjectPtr<IUIElement> action;
  // The result is ignored because the toolbar can be built without the browser action.
  EnsureBrowserAction(action);
  if (action && IsInitialized()) {
    action->Update();
  }
  qv::CLockGuard guard(m_sinkLock);
  m_force = true;
  // Without a requested width the last one is used again: with a request of 0 and a last width of
  // 300, the build gets 300.
  if (m_requestedWidth == 0) {
    m_requestedWidth = m_lastWidth;
  }
  return BuildToolbarHtml();
}

// Fetches and loads the sink's page fragments before the sink is listed, so listed sinks have
// their full page ready. An error from the final Show leaves the sink listed.
HRESULT UIHostSrvcImpl::AddEventSink(uint32_t order, IUIHostEventSink* sink) {
  if (sink == nullptr) {
    return E_INVALIDARG;
  }
  {
    qv::CLockGuard guard(m_sinkLock);
    // An early test that spares a known sink the loading below. The lock is then dropped for the
    // calls into the sink, so the test is repeated before the insertion.
    for (const auto& entry : m_sinks) {
      if (entry.second->sink.Get() == sink) {
        QV_TRACE_INFO(10, TEXT("UIHostSrvcImpl: sink added twice"));
        return E_FAIL;
      }
    }
  }
  HMODULE module = nullptr;
  HMODULE secondModule = nullptr;
  BSTR fullPage = nullptr;
  BSTR compactPage = nullptr;
  HRESULT hr = sink->GetResources(2, &module, &secondModule, &fullPage, &compactPage);
  // The full page is required, the compact one is optional. Both strings belong to this method
  // from here on and are freed on every path.
  if (FAILED(hr) || fullPage == nullptr) {
    FreeString(fullPage);
    FreeString(compactPage);
    const HRESULT result = FAILED(hr) ? hr : E_FAIL;
    tlk::ReportLogicalFailure(static_cast<DWORD>(result));
    return result;
  }
  qv::CExceptionInfo info;
  try {
    auto entry = std::make_shared<UIHostSinkEntry>();
    hr = ToolbarPageBuilder::LoadFragment(module, fullPage, &entry->fullCss, &entry->fullBody, &entry->fullWidth);
    if (SUCCEEDED(hr) && compactPage != nullptr && compactPage[0] != 0 &&
        FAILED(ToolbarPageBuilder::LoadFragment(module, compactPage, &entry->compactCss, &entry->compactBody,
                                                &entry->compactWidth))) {
      // A compact page that fails to load does not refuse the sink; the fields are emptied so that
      // no half-loaded fragment remains.
      entry->compactCss.Empty();
      entry->compactBody.Empty();
      entry->compactWidth = 0;
    }
    FreeString(fullPage);
    FreeString(compactPage);
    if (FAILED(hr)) {
      return hr;
    }
    entry->sink = sink;
    // The module is noted only when ATL accepted it, since the entry's destructor removes what is
    // noted.
    if (module != nullptr && _AtlBaseModule.AddResourceInstance(module)) {
      entry->module = module;
    }
    if (secondModule != nullptr && _AtlBaseModule.AddResourceInstance(secondModule)) {
      entry->secondModule = secondModule;
    }
    {
      qv::CLockGuard guard(m_sinkLock);
      {
        std::lock_guard<std::mutex> refs(m_refsLock);
        if (m_closing) {
          return E_FAIL;  // the tab is gone: nothing would ever release the sink
        }
      }
      for (const auto& other : m_sinks) {
        if (other.second->sink.Get() == sink) {
          return E_FAIL;  // added by another thread meanwhile
        }
      }
      m_sinks.emplace(order, std::move(entry));
      m_hasSinks = true;
    }
    // Show outside the sink lock: it reaches the tab, whose lock is taken before the sink lock.
    return Show();
  }
  QV_CATCH_COMMON(info)
  FreeString(fullPage);
  FreeString(compactPage);
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

HRESULT UIHostSrvcImpl::RemoveEventSink(IUIHostEventSink* sink) {
  std::shared_ptr<UIHostSinkEntry> removed;
  {
    qv::CLockGuard guard(m_sinkLock);
    for (auto it = m_sinks.begin(); it != m_sinks.end(); ++it) {
      if (it->second->sink.Get() == sink) {
        // The entry is moved out so that its last release, which calls into the sink, happens
        // after the lock is gone.
        removed = std::move(it->second);
        m_sinks.erase(it);
        break;
      }
    }
  }
  if (!removed) {
    QV_TRACE_INFO(11, TEXT("UIHostSrvcImpl: sink to remove not found"));
    return E_FAIL;
  }
  // A list from SnapshotSinks may still hold the entry; the flag tells its user that the sink was
  // removed.
  removed->removed.store(true);
  removed.reset();
  return Show();
}

// Lets callers walk the sinks without the lock: the shared pointers keep the entries alive while
// others add or remove sinks.
UIHostSrvcImpl::SinkList UIHostSrvcImpl::SnapshotSinks() {
  qv::CLockGuard guard(m_sinkLock);
  SinkList list;
  list.reserve(m_sinks.size());
  for (const auto& entry : m_sinks) {
    list.push_back(entry.second);
  }
  return list;
}

void UIHostSrvcImpl::ClearSinks() {
  // Declared outside the locked block, so the entries are destroyed, and sinks released, after
  // m_sinkLock is free.
  SinkMap sinks;
  {
    qv::CLockGuard guard(m_sinkLock);
    sinks.swap(m_sinks);
    for (auto& entry : sinks) {
      entry.second->removed.store(true);
    }
  }
}

HRESULT UIHostSrvcImpl::SetResourcePath(const WCHAR* path) {
  // Copying the text can throw; the exception becomes E_FAIL. Null is stored as empty text, and
  // nothing is rebuilt here.
  try {
    qv::CLockGuard guard(m_sinkLock);
    m_resourcePath = path != nullptr ? path : TEXT("");
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT UIHostSrvcImpl::SetContentPage(void* module, const WCHAR* page) {
  try {
    qv::CLockGuard guard(m_sinkLock);
    // Module and page are set under one lock, so a reader that holds it sees a matching pair.
    m_contentModule = module;
    m_contentPage = page != nullptr ? page : TEXT("");
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT UIHostSrvcImpl::GetSurfaceKind(uint32_t* kind) {
  if (kind == nullptr) {
    return E_POINTER;
  }
  *kind = 0;
  return S_OK;
}

HRESULT UIHostSrvcImpl::GetCompactState(uint32_t* compact, bool query) {
  // Without `query` the call succeeds and leaves `compact` alone, so a null pointer is an error
  // only when a value is asked for.
  if (!query) {
    return S_OK;
  }
  if (compact == nullptr) {
    return E_POINTER;
  }
  qv::CLockGuard guard(m_sinkLock);
  *compact = m_fullLayout ? 0 : 1;
  return S_OK;
}

HRESULT UIHostSrvcImpl::GetRect(RECT* out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = RECT{};
  return S_OK;
}

HRESULT UIHostSrvcImpl::Reserved(void** out) {
  if (out != nullptr) {
    *out = nullptr;
  }
  return E_NOTIMPL;
}

bool UIHostSrvcImpl::IsActiveTab() {
  qv::CObjectPtr<TabInstance> tab = GetTabInstance();
  if (!tab) {
    return false;
  }
  qv::CObjectPtr<BrowserInstance> browser;
  if (FAILED(tab->GetBrowserInstance(browser.Receive())) || !browser) {
    return false;
  }
  qv::CObjectPtr<TabInstance> active;
  if (FAILED(browser->GetActiveTab(active.Receive())) || !active) {
    return false;
  }
  // Compares creation ids, not pointers. A missing tab, browser or active tab counts as not
  // active.
  return active->GetCreationId() == m_tabId.load();
}

HRESULT UIHostSrvcImpl::GetBoundTabId(uint32_t* out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = 0;
  qv::CObjectPtr<TabInstance> tab = GetTabInstance();
  if (!tab) {
    return E_FAIL;
  }
  *out = tab->GetBoundTabId();
  // S_OK says only that the host has a tab; the id is whatever the tab reports.
  return S_OK;
}

HWND UIHostSrvcImpl::GetTabWindow() {
  qv::CObjectPtr<TabInstance> tab = GetTabInstance();
  if (!tab) {
    return nullptr;
  }
  HWND window = nullptr;
  qv::CObjectPtr<BrowserInstance> browser;
  // The tab's window is used only while the browser has a window; otherwise the result is null.
  if (SUCCEEDED(tab->GetBrowserInstance(browser.Receive())) && browser && browser->GetBrowserWindow() != nullptr) {
    window = tab->GetTabWindow();
  }
  HWND parent = window != nullptr ? GetParent(window) : nullptr;
  if (parent != nullptr && parent != window) {
    // A parent window takes the place of the tab's window: it is stored in the tab and returned.
    tab->SetTabWindow(parent);
    return parent;
  }
  return window;
}


namespace ui {

namespace {

HRESULT CreateToolbarHost(TabInstance* tab, uint32_t browserKind, ITabToolbarHost** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  UIHostSrvcImpl* host = nullptr;
  const HRESULT hr = UIHostSrvcImpl::Create(tab, browserKind, &host);
  if (FAILED(hr)) {
    return hr;
  }
  *out = static_cast<ITabToolbarHost*>(host);
  return S_OK;
}

}  // namespace

void InstallToolbarHostSite() {
  // Works on a copy of the current site and replaces one entry, so the other entries stay as they
  // were installed.
  BrowserModelSite site = *GetBrowserModelSite();
  site.CreateToolbarHost = &CreateToolbarHost;
  SetBrowserModelSite(site);
}

}  // namespace ui
