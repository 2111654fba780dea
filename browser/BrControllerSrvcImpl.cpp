/*
 * Acts on the browser for one tab: it registers itself under the tab's creation id, answers
 * questions about the tab and its windows, and turns navigation calls into JSON requests posted to
 * the tab's document. Create makes and registers the object; Unregister gives up the tab,
 * document, toolbar host and registry, after which calls that need them fail. Tabs write these
 * fields while plug-ins read them, so methods take a counted copy under m_lock and do their longer
 * work after letting it go. The layout direction and first-launch answers are shared by the whole
 * process.
 */
#include "BrControllerSrvcImpl.h"

#include <atomic>
#include <new>

#include "BrowserInstance.h"
#include "JsonText.h"
#include "PluginManager.h"
#include "TabInstance.h"
#include "Utf8Text.h"
#include "dom/IDOMDocument.h"
#include "qvKeyValueCollection.h"
#include "qvKorErrorInstance.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvStringObject.h"
#include "qvTrace.h"
#include "qvTrustedModuleLoader.h"
#include "qvWString.h"

namespace {

// The caches store 0 or 1 once an answer is known, so this value can stand for "not asked yet".
constexpr uint16_t UNDETERMINED = 0xFFFF;
std::atomic<uint16_t> g_layoutDirection{UNDETERMINED};
std::atomic<uint16_t> g_firstLaunch{UNDETERMINED};

BSTR CopyBstr(const qv::WString& text) { return SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); }

// Compares just as many characters as the prefix has: "RTL-x" matches "rtl", while "rt" does not.
bool StartsWithNoCase(const WCHAR* text, const WCHAR* prefix) {
  return _wcsnicmp(text, prefix, std::char_traits<WCHAR>::length(prefix)) == 0;
}

}  // namespace

void BrControllerSrvcImpl::ResetProcessCachesForTest() {
  g_layoutDirection.store(UNDETERMINED);
  g_firstLaunch.store(UNDETERMINED);
}

HRESULT BrControllerSrvcImpl::Create(TabInstance* tab, uint32_t browserKind, BrControllerSrvcImpl** out) {
  *out = nullptr;
  if (tab == nullptr) return E_INVALIDARG;
  BrControllerSrvcImpl* controller = new (std::nothrow) BrControllerSrvcImpl(browserKind);
  if (controller == nullptr) return E_OUTOFMEMORY;
  // The reference is taken before Register hands the object to the registry, so references taken
  // and dropped there cannot end it halfway. On success it passes to the caller; on failure it is
  // released here.
  controller->AddRef();
  HRESULT hr = controller->Register(tab);
  if (FAILED(hr)) {
    controller->Release();
    return hr;
  }
  *out = controller;
  return S_OK;
}


BrControllerSrvcImpl::~BrControllerSrvcImpl() = default;

qv::Result BrControllerSrvcImpl::QueryInterface(const GUID& id, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IBrControllerSrvc || id == IID_IBrControllerSrvc2 ||
      id == IID_IBrControllerSrvc3 || id == IID_IBrControllerSrvc4) {
    // The class has two bases, so the cast matters: callers use the result by slot and need the
    // IBrControllerSrvc table, even when they ask for the primary id.
    return qv::AnswerInterface(static_cast<IBrControllerSrvc*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

// Looks up the plug-in manager and its service registry, stores both with the tab, then registers
// under the tab's creation id. An id of 0 is refused, because 0 in m_tabId means "not registered".
HRESULT BrControllerSrvcImpl::Register(TabInstance* tab) {
  const uint32_t tabId = tab->GetCreationId();
  if (tabId == 0) return E_INVALIDARG;
  PluginManagerBroker* broker = PluginManagerBroker::GetInstance(qv::GetModuleLifetimeMgr());
  if (broker == nullptr) return E_OUTOFMEMORY;
  qv::CObjectPtr<PluginManager> manager;
  HRESULT hr = broker->GetPluginManager(manager.Receive());
  // The broker is needed for this one call. Releasing it before the result is checked covers every
  // return below.
  broker->Release();
  // Controllers for other browser kinds are refused here, so Create fails for them.
  if (m_browserKind != BROWSER_KIND_CHROME || FAILED(hr) || !manager) return E_FAIL;
  qv::CObjectPtr<IServiceRegistry> registry;
  if (FAILED(manager->GetServiceRegistry(registry.Receive())) || !registry) {
    qv::CErrorInstance report;
    report.Report(nullptr, __builtin_return_address(0), 0, static_cast<DWORD>(E_FAIL), 0, false, true, 1, nullptr);
    return E_FAIL;
  }
  {
    // The fields are filled before the registry learns of the controller, so a plug-in that finds
    // it at once already gets a tab and a manager.
    std::lock_guard<std::mutex> guard(m_lock);
    m_tab = tab;
    m_manager = manager;
    m_registry = registry;
  }
  if (tabId == NO_CONTEXT) return E_FAIL;
  hr = registry->RegisterForContext(tabId, IID_IBrControllerSrvc, static_cast<IBrControllerSrvc*>(this));
  if (SUCCEEDED(hr)) {
    // The id is stored only after the registry accepted it. Navigate and Unregister take a nonzero
    // id as proof of registration.
    std::lock_guard<std::mutex> guard(m_lock);
    m_tabId = tabId;
  }
  return hr;
}

// Moves the references into locals under the lock, then calls the registry and drops them without
// it, so code run by a last release can call back into this object. Clearing m_tabId in the same
// locked step makes a second call return at once.
void BrControllerSrvcImpl::Unregister() {
  qv::CObjectPtr<TabInstance> tab;
  qv::CObjectPtr<IDOMDocument> document;
  qv::CObjectPtr<ITabToolbarHost> host;
  qv::CObjectPtr<IServiceRegistry> registry;
  uint32_t tabId = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_tabId == 0) return;
    tabId = m_tabId;
    tab = std::move(m_tab);
    document = std::move(m_document);
    host = std::move(m_toolbarHost);
    registry = std::move(m_registry);
    m_tabId = 0;
  }
  if (registry && tabId != NO_CONTEXT) {
    HRESULT hr = registry->UnregisterForContext(tabId, IID_IBrControllerSrvc, static_cast<IBrControllerSrvc*>(this));
    if (FAILED(hr))
      QV_TRACE_WARNING(1, TEXT("controller of %u not unregistered: 0x%08X"), tabId, static_cast<uint32_t>(hr));
  }
}

qv::CObjectPtr<TabInstance> BrControllerSrvcImpl::LockedTab() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_tab;
}

qv::CObjectPtr<ITabToolbarHost> BrControllerSrvcImpl::LockedToolbarHost() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_toolbarHost;
}

void BrControllerSrvcImpl::SetDocumentUrl(const WCHAR* url) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Null and empty are kept apart: after null, GetDocumentUrl hands out a null string, after "" an
  // empty one.
  m_hasDocumentUrl = url != nullptr;
  m_documentUrl = url != nullptr ? url : TEXT("");
}

void BrControllerSrvcImpl::SetDocument(IDOMDocument* document) {
  // Declared before the guard and so destroyed after it: if this was the last reference, the old
  // document ends with m_lock already free.
  qv::CObjectPtr<IDOMDocument> old;
  std::lock_guard<std::mutex> guard(m_lock);
  old = std::move(m_document);
  m_document = document;
}

void BrControllerSrvcImpl::SetToolbarHost(ITabToolbarHost* host) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_toolbarHost = host;
}

qv::WString BrControllerSrvcImpl::GetDocumentUrlText() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_documentUrl;
}

// Needs a registered controller and hands over to NavigateTo with the flags turned into numbers,
// so open = true arrives there as 1.
HRESULT BrControllerSrvcImpl::Navigate(BSTR url, bool open, bool second) {
  bool registered = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    registered = m_tabId != 0;
  }
  if (url == nullptr || !registered) return E_INVALIDARG;
  return NavigateTo(url, open ? 1 : 0, second ? 1 : 0, 0, 0);
}

// Works only once GetExtensionUrl has filled its cache, and returns E_FAIL before that. The cached
// text is not used here: the address is built from `base` and `page`.
HRESULT BrControllerSrvcImpl::NavigateToExtensionPage(void*, const WCHAR* base, const WCHAR* page, bool open,
                                                      bool second) {
  if (page == nullptr) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_hasExtensionUrl) return E_FAIL;
  }
  BSTR url = nullptr;
  try {
    qv::WString stripped(page);
    // Removes all leading slashes, since the join below adds its own: base "x" with page
    // "//a/b.html" gives "x/a/b.html". A page of slashes only finds no other character and becomes
    // empty.
    stripped.erase(0, stripped.find_first_not_of(TEXT('/')) == qv::WString::npos
                          ? stripped.size()
                          : stripped.find_first_not_of(TEXT('/')));
    bool incognito = false;
    qv::CObjectPtr<TabInstance> tab = LockedTab();
    if (tab) tab->IsIncognito(&incognito);
    qv::WString text;
    // For an incognito tab the target is replaced with about:blank, whatever base and page say.
    if (incognito) {
      text = TEXT("about:blank");
    } else if (base != nullptr) {
      text = qv::WString(base) + TEXT("/") + stripped;
    } else {
      text = stripped;
    }
    // The raw string is allocated last in the block, after everything that can throw, so no
    // exception can leak it.
    url = CopyBstr(text);
    if (url == nullptr) return E_OUTOFMEMORY;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = Navigate(url, open, second);
  SysFreeString(url);
  return hr;
}

// Joins the extension's origin and id on first use and caches the result for the life of the
// controller. The cache is filled before `out` is checked, so a call with null returns E_POINTER
// but still makes NavigateToExtensionPage usable.
HRESULT BrControllerSrvcImpl::GetExtensionUrl(BSTR* out) {
  qv::CObjectPtr<PluginManager> manager;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    manager = m_manager;
  }
  if (!manager) return E_FAIL;
  bool cached = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    cached = m_hasExtensionUrl;
  }
  if (!cached) {
    BSTR id = nullptr;
    if (FAILED(manager->GetExtensionId(&id)) || id == nullptr) return E_FAIL;
    qv::WString url = manager->GetExtensionOrigin();
    url += id;
    SysFreeString(id);
    if (url.empty()) return E_FAIL;
    std::lock_guard<std::mutex> guard(m_lock);
    // The manager was asked without the lock, so another thread may have stored its result
    // meanwhile; the first one stored is kept.
    if (!m_hasExtensionUrl) {
      m_extensionUrl = std::move(url);
      m_hasExtensionUrl = true;
    }
  }
  if (out == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> guard(m_lock);
  *out = CopyBstr(m_extensionUrl);
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Navigates again to the last address the tab reported. With no address set, GetDocumentUrl
// succeeds with null, which is why null is tested as well as the result.
HRESULT BrControllerSrvcImpl::Refresh() {
  BSTR url = nullptr;
  if (FAILED(GetDocumentUrl(&url)) || url == nullptr) return E_FAIL;
  HRESULT hr = Navigate(url, false, false);
  SysFreeString(url);
  return hr;
}

HRESULT BrControllerSrvcImpl::GetDocumentUrl(BSTR* out) {
  if (out == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_hasDocumentUrl) {
    *out = nullptr;
    return S_OK;
  }
  *out = CopyBstr(m_documentUrl);
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT BrControllerSrvcImpl::GetDocument(IDOMDocument** out) {
  if (out == nullptr) return E_POINTER;
  // The reference is added under the lock; otherwise SetDocument could drop the last one between
  // reading the pointer and AddRef.
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_document) return E_FAIL;
  *out = m_document.Get();
  (*out)->AddRef();
  return S_OK;
}

HRESULT BrControllerSrvcImpl::GetBrowserKind(uint32_t* out) {
  if (out == nullptr) return E_POINTER;
  *out = m_browserKind;
  return S_OK;
}

HRESULT BrControllerSrvcImpl::GetBrowserVersion(uint32_t* major, uint32_t* minor) {
  qv::CObjectPtr<PluginManager> manager;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    manager = m_manager;
  }
  if (!manager) return E_FAIL;
  return manager->GetBrowserVersion(major, minor);
}

HRESULT BrControllerSrvcImpl::GetBrowserWindow(HWND* out) {
  if (out == nullptr) return E_POINTER;
  qv::CObjectPtr<TabInstance> tab = LockedTab();
  if (!tab) return E_FAIL;
  qv::CObjectPtr<BrowserInstance> browser;
  if (FAILED(tab->GetBrowserInstance(browser.Receive()))) return E_FAIL;
  *out = browser->GetBrowserWindow();
  return S_OK;
}

HRESULT BrControllerSrvcImpl::GetTabWindow(HWND* out) {
  if (out == nullptr) return E_POINTER;
  qv::CObjectPtr<TabInstance> tab = LockedTab();
  if (!tab) return E_FAIL;
  *out = tab->GetTabWindow();
  return S_OK;
}

// The first successful call asks the manager and later ones read the process-wide cache, though a
// controller without a manager fails even when the answer is cached. Threads that arrive together
// may each ask and store.
HRESULT BrControllerSrvcImpl::IsRightToLeft(bool* out) {
  if (out == nullptr) return E_POINTER;
  qv::CObjectPtr<PluginManager> manager;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    manager = m_manager;
  }
  if (!manager) return E_FAIL;
  const uint16_t cached = g_layoutDirection.load();
  if (cached != UNDETERMINED) {
    *out = cached == 1;
    return S_OK;
  }
  BSTR layout = nullptr;
  // A failure is not cached, so the next call asks again.
  if (FAILED(manager->GetLayout(&layout)) || layout == nullptr) {
    *out = false;
    return E_FAIL;
  }
  const uint16_t value = StartsWithNoCase(layout, TEXT("rtl")) ? 1 : 0;
  SysFreeString(layout);
  g_layoutDirection.store(value);
  *out = value == 1;
  return S_OK;
}

HRESULT BrControllerSrvcImpl::IsToolbarVisible(bool* out) {
  if (out == nullptr) return E_POINTER;
  qv::CObjectPtr<TabInstance> tab = LockedTab();
  if (!tab) return E_FAIL;
  qv::CObjectPtr<BrowserInstance> browser;
  if (FAILED(tab->GetBrowserInstance(browser.Receive()))) return E_FAIL;
  // The shared pointer keeps the site alive during the call. A site without an IsToolbarVisible
  // function gives false with S_OK.
  std::shared_ptr<const BrowserModelSite> site = GetBrowserModelSite();
  *out = site->IsToolbarVisible ? site->IsToolbarVisible(browser->GetWindowId(), tab->GetBoundTabId()) : false;
  return S_OK;
}

HRESULT BrControllerSrvcImpl::ShowToolbar(bool show) {
  qv::CObjectPtr<ITabToolbarHost> host = LockedToolbarHost();
  if (!host) return E_FAIL;
  return host->ShowToolbar(show);
}

HRESULT BrControllerSrvcImpl::GetBoolProperty(uint32_t id, bool* out) {
  if (out == nullptr) return E_POINTER;
  qv::CObjectPtr<PluginManager> manager;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    manager = m_manager;
  }
  if (!manager) return E_FAIL;
  if (id == FirstLaunch) return IsFirstLaunch(out);
  if (id == Incognito) {
    qv::CObjectPtr<TabInstance> tab = LockedTab();
    // A missing tab gives E_INVALIDARG here, whereas the other tab queries return E_FAIL.
    if (!tab) return E_INVALIDARG;
    if (manager->GetBrowserKind() != BROWSER_KIND_CHROME) return E_NOTIMPL;
    tab->IsIncognito(out);
    return S_OK;
  }
  return E_NOTIMPL;
}

// Answers from the settings value once per process and caches that answer. Example: FirstLaunch is
// absent, so value stays 1, 0 is written back and the cache holds 1. Each later call in this
// process still gets true, while a process that then reads the stored 0 gets false.
HRESULT BrControllerSrvcImpl::IsFirstLaunch(bool* out) {
  if (out == nullptr) return E_POINTER;
  const uint16_t cached = g_firstLaunch.load();
  if (cached != UNDETERMINED) {
    *out = cached == 1;
    return S_OK;
  }
  qv::CSettingsManagerLoader loader;
  qv::CObjectPtr<qv::ISettingsManager> settings;
  if (qv::Failed(loader.GetSettingsManager(settings.Receive())) || !settings) return E_FAIL;
  qv::CObjectPtr<qv::ISettingsKey> key;
  if (qv::Failed(settings->OpenKey(TEXT("Dynamic\\QEL\\Settings\\Toolbar"), key.Receive())) || !key) {
    // Empties the pointer before Receive is used on it a second time.
    key.Release();
    settings->CreateKey(TEXT("Dynamic\\QEL\\Settings\\Toolbar"), key.Receive());
  }
  if (!key) {
    // With no key to open or create, this call fails but the cache is set to 0, so later calls
    // return false with S_OK without trying the settings again.
    g_firstLaunch.store(0);
    *out = false;
    return E_FAIL;
  }
  uint32_t value = 1;
  if (qv::Failed(key->GetDWORD(TEXT("FirstLaunch"), &value))) value = 1;
  // Only the value 1 means a first launch; any other number gives false.
  if (value == 1) {
    key->SetDWORD(TEXT("FirstLaunch"), 0);
    settings->CommitKey(key);
    *out = true;
  } else {
    *out = false;
  }
  g_firstLaunch.store(*out ? 1 : 0);
  return S_OK;
}

// Packs the request as JSON into a key-value message and posts it to the tab's document. It
// therefore needs a tab, a manager, a document and a bound tab id, and fails before building
// anything if one is missing.
HRESULT BrControllerSrvcImpl::NavigateTo(BSTR url, uint16_t open, uint32_t, uint32_t, uint32_t) {
  qv::CObjectPtr<TabInstance> tab = LockedTab();
  if (url == nullptr || !tab) return E_INVALIDARG;
  qv::CObjectPtr<PluginManager> manager;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    manager = m_manager;
  }
  if (!manager) return E_FAIL;
  // A tab has two ids: the creation id used for registration and this bound id, which goes into
  // the message. 0 cannot be navigated.
  const uint32_t boundId = tab->GetBoundTabId();
  if (boundId == 0) return E_FAIL;
  qv::CObjectPtr<IDOMDocument> document;
  if (FAILED(GetDocument(document.Receive())) || !document) return E_FAIL;
  qv::CObjectPtr<IDOMDocument> queried;
  if (qv::Failed(queried.QueryFrom(document, IID_IDOMDocument)) || !queried) return E_FAIL;
  try {
    qv::CObjectPtr<qv::IKeyValueCollection> message;
    message.Attach(qv::CKeyValueCollectionImpl::Create());
    if (!message) return E_FAIL;
    qv::CObjectPtr<BrowserInstance> browser;
    if (FAILED(tab->GetBrowserInstance(browser.Receive()))) return E_FAIL;
    bool incognito = false;
    tab->IsIncognito(&incognito);
    Json::Value json(Json::objectValue);
    json["callerId"] = "NavigateTo";
    json["windowId"] = static_cast<Json::Int>(browser->GetWindowId());
    json["tabId"] = static_cast<Json::Int>(boundId);
    // The length comes from SysStringLen, so `url` must be a real BSTR; a plain wide string has no
    // length stored in front of it.
    json["documentURL"] = Utf8Text::FromWide(qv::WStringView(url, SysStringLen(url)));
    json["NavigateToUrlOpenFlag"] = static_cast<Json::UInt>(open);
    json["incognito"] = incognito ? 1 : 0;
    std::string text;
    if (FAILED(JsonText::Write(json, text))) return E_UNEXPECTED;
    // Cuts one trailing newline from the writer's output, so the body ends with the JSON itself.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    qv::CObjectPtr<qv::IString> body;
    body.Attach(qv::CStringImpl::CreateA(text.c_str()));
    if (!body) return E_FAIL;
    // The message carries the JSON under key 2, the window id under 3 and the browser kind under
    // 4. The body is required, so a failure to store it ends the call.
    if (!message->SetObject(2, body)) return E_FAIL;
    uint32_t kind = 0;
    GetBrowserKind(&kind);
    message->SetDWORD(4, kind);
    message->SetDWORD(3, browser->GetWindowId());
    HRESULT hr = queried->PostRequest(message);
    // Every failure code is reduced to E_FAIL; success codes pass through unchanged.
    return FAILED(hr) ? E_FAIL : hr;
  } catch (...) {
    QV_TRACE_ERROR(2, TEXT("NavigateTo of tab %u failed"), tab->GetCreationId());
    return E_UNEXPECTED;
  }
}

HRESULT BrControllerSrvcImpl::NavigateTo2(BSTR url, uint16_t open, uint32_t a, uint32_t b, uint32_t c) {
  return NavigateTo(url, open, a, b, c);
}

// Gives the page area in screen coordinates, found in one of two ways depending on the class of
// the tab window.
HRESULT BrControllerSrvcImpl::GetContentRect(RECT* out) {
  if (out == nullptr) return E_POINTER;
  *out = RECT{};
  HWND window = nullptr;
  HRESULT hr = GetTabWindow(&window);
  if (FAILED(hr)) return hr;
  if (!IsWindow(window)) return E_FAIL;
  WCHAR name[64] = {};
  // If this fails, the name stays empty and the client-area way below is taken.
  GetClassNameW(window, name, 64);
  if (_wcsicmp(name, TEXT("NativeWindowClass")) == 0) {
    // This class is accepted only inside the expected chain: a wrapper as its parent and the
    // Chrome frame as the wrapper's parent. Any other nesting fails rather than yielding a wrong
    // rectangle.
    HWND wrapper = GetParent(window);
    WCHAR wrapperName[64] = {};
    if (wrapper == nullptr || !IsWindow(wrapper) || GetClassNameW(wrapper, wrapperName, 64) == 0 ||
        _wcsicmp(wrapperName, TEXT("WrapperNativeWindowClass")) != 0) {
      return E_FAIL;
    }
    HWND frame = GetParent(wrapper);
    WCHAR frameName[64] = {};
    if (frame == nullptr || !IsWindow(frame) || GetClassNameW(frame, frameName, 64) == 0 ||
        _wcsicmp(frameName, TEXT("Chrome_WidgetWin_1")) != 0) {
      return E_FAIL;
    }
    // The area runs from the tab window's top left to the frame's bottom right. Example: a tab
    // window at (100,180) in a frame ending at (1290,850) gives (100,180,1290,850).
    RECT own{}, outer{};
    if (!GetWindowRect(window, &own) || !GetWindowRect(frame, &outer)) return E_FAIL;
    *out = RECT{own.left, own.top, outer.right, outer.bottom};
    return hr;
  }
  RECT client{};
  if (!GetClientRect(window, &client)) return E_FAIL;
  // Client coordinates start at (0,0), so both corners are moved to the screen: an 800 by 600
  // client area whose origin is at (40,120) gives (40,120,840,720).
  POINT topLeft{client.left, client.top};
  POINT bottomRight{client.right, client.bottom};
  if (!ClientToScreen(window, &topLeft)) return E_FAIL;
  out->left = topLeft.x;
  out->top = topLeft.y;
  if (!ClientToScreen(window, &bottomRight)) return E_FAIL;
  out->right = bottomRight.x;
  out->bottom = bottomRight.y;
  return hr;
}

// Compares the creation ids of this tab and its window's active tab. A window with no active tab
// gives E_FAIL, with `out` already set to false.
HRESULT BrControllerSrvcImpl::IsActiveTab(bool* out) {
  if (out == nullptr) return E_POINTER;
  *out = false;
  qv::CObjectPtr<TabInstance> tab = LockedTab();
  if (!tab) return E_FAIL;
  qv::CObjectPtr<BrowserInstance> browser;
  if (FAILED(tab->GetBrowserInstance(browser.Receive()))) return E_FAIL;
  qv::CObjectPtr<TabInstance> active;
  if (FAILED(browser->GetActiveTab(active.Receive()))) return E_FAIL;
  *out = active->GetCreationId() == tab->GetCreationId();
  return S_OK;
}
