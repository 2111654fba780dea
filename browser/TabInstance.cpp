/*
 * Builds up, runs and tears down one tab. Create gets the plug-in manager from the broker, and
 * Initialize starts a cached thread that runs SetUp, makes the hidden window and pumps messages
 * until it is stopped. Closing keeps a fixed order: BeginClose publishes the closing event,
 * StopThread ends the thread without holding the tab lock, and TearDown removes the controller,
 * surfaces, links, services, sources and context. A thread that outlives its stop is parked in a
 * process-wide list, which later closes sweep.
 */
#include "TabInstance.h"

#include <algorithm>
#include <new>
#include <vector>

#include "BrControllerSrvcImpl.h"
#include "BrowserInstance.h"
#include "HandOffSignal.h"
#include "Helpers/PublisherImpl.h"
#include "PluginManager.h"
#include "TLK_FeatureManager.h"
#include "TabDocumentSrvcImpl.h"
#include "TabThreadCache.h"
#include "dom/IDOMDocument.h"
#include "qvExceptionInfo.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvLockGuard.h"
#include "qvModuleState.h"
#include "qvSynchronize.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace {

// Shared by the tabs of the process: the one SetUp that turns it from false to true may activate
// its context as the primary one.
std::atomic<bool> g_firstTabTaken{false};
// How long StopThread waits for a tab thread. When it runs out, the thread is parked and TearDown
// leaves the surfaces alone.
std::atomic<DWORD> g_stopTimeoutMs{2000};

// WM_CLOSE has no case here: DefWindowProcW answers it by destroying the window, which leads to
// WM_DESTROY and the quit. The quit code must not be 0, because the outer loop in Run goes back to
// pumping after a quit with code 0. WM_CREATE refuses a window with -1, so 1 lets the creation go
// on.
LRESULT CALLBACK TabWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE: return 1;
    case WM_DESTROY: PostQuitMessage(1); return 0;
    default: return DefWindowProcW(window, message, wParam, lParam);
  }
}

// The hidden window's class, registered once under a generated "ATL:%p" name.
const WCHAR* TabWindowClass() {
  static WCHAR name[64] = {};
  static std::once_flag once;
  // Several tab threads can arrive here together; the later ones wait until the name is written
  // and the class registered.
  std::call_once(once, [] {
    const qv::WString text = TEXT("ATL:") + HexText(reinterpret_cast<uintptr_t>(&TabWindowProc), 16);
    // The copy brings no terminator; the zero-filled static array supplies it, so the text must
    // stay shorter than the 64 characters.
    std::copy(text.begin(), text.end(), name);
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &TabWindowProc;
    wc.hInstance = qv::GetCurrentModule();
    wc.lpszClassName = name;
    RegisterClassExW(&wc);
  });
  return name;
}

BOOL CALLBACK CollectWindow(HWND window, LPARAM list) {
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
  return TRUE;
}

// A thread's windows end with it; a tab thread that goes on to serve another tab ends those that
// its tab's services left on it in the same way, so that they go before a stop sees the end.
// They are all top-level windows; only this thread's are listed, however many tabs there are.
void DestroyThreadWindows() {
  // The handles are collected first and destroyed afterwards, so the enumeration does not run over
  // a list that is changing. Destroying an owner also destroys the windows it owns, hence the
  // IsWindow check before each call. DestroyWindow works just for windows of the calling thread,
  // so this has to run on the tab thread itself.
  std::vector<HWND> own;
  EnumThreadWindows(GetCurrentThreadId(), &CollectWindow, reinterpret_cast<LPARAM>(&own));
  for (HWND window : own) {
    if (IsWindow(window)) DestroyWindow(window);
  }
}

}  // namespace

// ---- tab thread

// The tab's body runs on a thread of the tab thread cache: a thread of its own for as long as the
// tab runs, which may have served an ended tab before. Waits are for the end of this tab's body.
class TabInstance::TabThread : public qv::CHostedObject, public qv::IObject {
 public:
  // Returns the object with one reference, which the tab keeps in m_thread until StopThread
  // releases it or moves it to the detached list.
  static TabThread* New() {
    TabThread* thread = new (std::nothrow) TabThread();
    if (thread != nullptr) thread->AddRef();
    return thread;
  }
  qv::Result QueryInterface(const GUID& id, void** out) override { return QueryNoInterface(id, out); }
  QV_HOSTED_OBJECT_REFCOUNT()

  HRESULT Start(TabInstance* tab) {
    // Set before the body can run, since Run reads it without a lock. The pointer also ties the
    // tab to the thread object, so a parked thread still has its tab.
    m_tab = tab;
    if (!m_setUp.Create() || !m_ended.Create() || !CTabThreadCache::Get().Run(&TabThread::Body, this)) return E_FAIL;
    // Set only once the cache has taken the body. After a failed start Wait returns true at once,
    // and StopThread can release the object without waiting for a signal that would not come.
    m_started.store(true);
    return S_OK;
  }

  // Until the tab is set up and its window made, or the thread failed to.
  void WaitSetUp() { m_setUp.Wait(INFINITE); }

  // Asks the loop to end: WM_CLOSE to the hidden window, whose destruction posts the quit.
  void RequestStop() {
    // The flag is stored before the window is read, while Run stores the window before it reads
    // the flag. Whichever side comes first, either the WM_CLOSE finds the window or the loop sees
    // the flag and does not start pumping.
    m_stopRequested.store(true);
    HWND window = m_window.load();
    if (window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
  }

  // False only when the body has not ended in time.
  bool Wait(DWORD timeoutMs) {
    if (!m_started.load()) return true;
    return m_ended.Wait(timeoutMs);
  }

  // Zero until the body has run its first steps, and so never equal to a real caller's id in
  // StopThread.
  DWORD GetRecordedThreadId() const { return m_threadId.load(); }

 private:
  TabThread() = default;
  ~TabThread() override = default;

  // Whoever stops the thread keeps its reference until its wait has seen the end, so the body
  // touches nothing of the object after signalling it.
  static void Body(void* context) {
    TabThread* thread = static_cast<TabThread*>(context);
    thread->Run();
    // Comes before the signal: once m_ended is set, the stopping side may release surfaces and
    // services whose windows would still be on this thread.
    DestroyThreadWindows();
    thread->m_ended.Set();
  }

  DWORD Run() {
    try {
      if (m_tab) {
        m_threadId.store(GetCurrentThreadId());
        m_tab->m_threadId.store(GetCurrentThreadId());
        // Runs here so that the surfaces are made on the thread that pumps their messages. A
        // failure is traced but does not end the body: the window is still made, Initialize finds
        // the tab not initialized, and Create stops the thread in the usual way.
        HRESULT hr = m_tab->SetUp();
        if (FAILED(hr))
          QV_TRACE_ERROR(40, TEXT("tab %u not set up: 0x%08X"), m_tab->m_creationId, static_cast<uint32_t>(hr));
      }
      // The window exists before the creator goes on, so a stop always finds it.
      HWND window = CreateWindowExW(0, TabWindowClass(), nullptr, 0, 0, 0, 0, 0, nullptr, nullptr,
                                    qv::GetCurrentModule(), nullptr);
      m_window.store(window);
      // Lets Initialize go on. It is set even without a window, since the creator waits with no
      // time limit.
      m_setUp.Set();
      if (window == nullptr) {
        QV_TRACE_ERROR(41, TEXT("tab thread without a window"));
        return 0;
      }
      DWORD code = 0;
      // The inner loop ends on WM_QUIT or on an error. The window's own quit carries 1 and ends
      // both loops; a quit with code 0 posted by something else on the thread starts the pumping
      // again unless a stop was requested. An error from GetMessageW, -1, is turned into code 1
      // and also ends it.
      while (!m_stopRequested.load() && code == 0) {
        MSG msg = {};
        BOOL got = 0;
        while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
          TranslateMessage(&msg);
          DispatchMessageW(&msg);
        }
        code = got == 0 ? static_cast<DWORD>(msg.wParam) : 1;
      }
      if (IsWindow(window)) DestroyWindow(window);
      m_window.store(nullptr);
      return code;
    } catch (...) {
      // An exception in SetUp would otherwise leave the creator in WaitSetUp for good. A window
      // made before the exception is destroyed by DestroyThreadWindows in Body.
      m_setUp.Set();
      return static_cast<DWORD>(E_OUTOFMEMORY);
    }
  }

  qv::CObjectPtr<TabInstance> m_tab;
  CHandOffSignal m_setUp;
  CHandOffSignal m_ended;  // the body has returned
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_stopRequested{false};
  std::atomic<HWND> m_window{nullptr};
  std::atomic<DWORD> m_threadId{0};
};

namespace {

// Guards the list of parked threads. Each entry holds the reference that StopThread took from its
// tab.
std::mutex g_detachedLock;
std::vector<TabInstance::TabThread*>& Detached() {
  static std::vector<TabInstance::TabThread*> threads;
  return threads;
}

}  // namespace

// The list is swapped out so that waiting and releasing happen without the lock. A Release can
// drop the last reference to a tab, whose Uninitialize comes back to this function and would need
// the same lock. Threads still running are put back behind those parked meanwhile. The timeout
// counts for each thread: three stuck ones at 100 ms can take 300 ms.
void TabInstance::ReapDetachedThreads(DWORD timeoutMs) {
  std::vector<TabThread*> threads;
  {
    std::lock_guard<std::mutex> guard(g_detachedLock);
    threads.swap(Detached());
  }
  std::vector<TabThread*> left;
  for (TabThread* thread : threads) {
    if (thread->Wait(timeoutMs)) {
      thread->Release();
    } else {
      left.push_back(thread);
    }
  }
  std::lock_guard<std::mutex> guard(g_detachedLock);
  Detached().insert(Detached().end(), left.begin(), left.end());
}

size_t TabInstance::GetDetachedThreadCountForTest() {
  std::lock_guard<std::mutex> guard(g_detachedLock);
  return Detached().size();
}

void TabInstance::SetStopTimeoutForTest(DWORD timeoutMs) { g_stopTimeoutMs.store(timeoutMs); }
void TabInstance::ResetFirstTabForTest() { g_firstTabTaken.store(false); }

// ---- creation

HRESULT TabInstance::Create(BrowserInstance* browser, uint32_t tabId, uint32_t browserKind, TabInstance** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (browser == nullptr || tabId == 0) return E_INVALIDARG;
  PluginManagerBroker* broker = PluginManagerBroker::GetInstance(qv::GetModuleLifetimeMgr());
  if (broker == nullptr) return E_OUTOFMEMORY;
  qv::CObjectPtr<PluginManager> manager;
  HRESULT hr = broker->GetPluginManager(manager.Receive());
  // Released before the result is looked at, so no return path below has to do it.
  broker->Release();
  if (browserKind != BROWSER_KIND_CHROME || FAILED(hr) || !manager) return E_FAIL;
  // The kind passed in is just checked; the tab takes the manager's own kind.
  TabInstance* tab = new (std::nothrow) TabInstance(tabId, manager->GetBrowserKind());
  if (tab == nullptr) return E_OUTOFMEMORY;
  tab->AddRef();
  hr = tab->Initialize(manager, browser);
  if (FAILED(hr)) {
    // Nothing of a tab that did not set up stays behind: thread, sources, services, context.
    tab->m_closing.store(true);
    // The thread goes first, so that TearDown does not pull services from under a running body.
    // BeginClose is left out, so a tab that its window never got to use publishes no closing
    // event.
    tab->StopThread();
    tab->TearDown();
    tab->Release();
    return hr;
  }
  *out = tab;
  return S_OK;
}

// TearDown clears the links it releases, so a torn-down tab normally has just the manager left
// here, plus the surfaces if its thread was detached.
TabInstance::~TabInstance() {
  if (m_documentService != nullptr) m_documentService->Release();
  if (m_controller != nullptr) m_controller->Release();
  if (m_toolbarHost != nullptr) m_toolbarHost->Release();
  if (m_infoBar != nullptr) m_infoBar->Release();
  if (m_browser != nullptr) m_browser->Release();
  if (m_manager != nullptr) m_manager->Release();
}

// The caller must not hold the tab lock: WaitSetUp blocks until SetUp has run on the tab thread,
// and SetUp takes that lock. A second call with a thread already there just replaces the manager
// and browser links and clears the URL. The precise error of SetUp is found in the trace, as the
// caller gets E_FAIL.
HRESULT TabInstance::Initialize(PluginManager* manager, BrowserInstance* browser) {
  if (manager == nullptr || browser == nullptr) return E_INVALIDARG;
  try {
    // Added before the old one is released, so passing the manager already held cannot free it in
    // between.
    manager->AddRef();
    if (m_manager != nullptr) m_manager->Release();
    m_manager = manager;
    SetBrowserInstance(browser);
    m_tabUrl.clear();
    if (m_browserKind == 0) m_browserKind = manager->GetBrowserKind();
    if (m_thread != nullptr) return S_OK;
    m_thread = TabThread::New();
    if (m_thread == nullptr) return E_OUTOFMEMORY;
    if (FAILED(m_thread->Start(this))) return E_FAIL;
    m_thread->WaitSetUp();
    return IsInitialized() ? S_OK : E_FAIL;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT TabInstance::SetUp() {
  qv::CLockGuard guard(m_tabLock);
  if (m_manager == nullptr) return E_INVALIDARG;
  qv::CObjectPtr<IFrameworkHost> host;
  qv::CObjectPtr<IServiceRegistry> registry;
  if (FAILED(m_manager->GetFrameworkHost(host.Receive())) || !host ||
      FAILED(m_manager->GetServiceRegistry(registry.Receive())) || !registry) {
    return E_FAIL;
  }
  // S_FALSE: a tab of this id that is being torn down still has the context.
  if (host->CreateContext(m_creationId) != S_OK) return E_FAIL;
  // Recorded right after the context is made, so that a failure in the steps below still lets
  // TearDown destroy it.
  m_ownsContext.store(true, std::memory_order_release);
  m_manager->HoldContext(m_creationId, this);
  if (FAILED(TabDocumentSrvcImpl::Create(m_creationId, m_browserKind, &m_documentService)) ||
      m_documentService == nullptr) {
    return E_FAIL;
  }
  if (FAILED(BrControllerSrvcImpl::Create(this, m_browserKind, &m_controller)) || m_controller == nullptr) {
    return E_FAIL;
  }
  // The registrations run while the array is being filled, in the order written; the loop below
  // merely reports them. A source that fails to register costs its events but not the tab.
  struct {
    const WCHAR* name;
    HRESULT hr;
  } sources[] = {
      {TEXT("navigation"), m_navigationSource.Register(registry, m_creationId)},
      {TEXT("guided flow"), m_guidedFlowSource.Register(registry, m_creationId)},
      {TEXT("tab"), m_tabEventSource.Register(registry, m_creationId)},
      {TEXT("callback"), m_callbackSource.Register(registry, m_creationId)},
      {TEXT("form submit"), m_formSubmitSource.Register(registry, m_creationId)},
      {TEXT("form fill result"), m_formFillResultSource.Register(registry, m_creationId)},
      {TEXT("form element"), m_formElementSource.Register(registry, m_creationId)},
  };
  for (const auto& source : sources) {
    if (FAILED(source.hr))
      QV_TRACE_WARNING(42, TEXT("%s source of tab %u: 0x%08X"), source.name, m_creationId,
                       static_cast<uint32_t>(source.hr));
  }
  std::shared_ptr<const BrowserModelSite> site = GetBrowserModelSite();
  // A toolbar is optional, and the tab goes on without one. The information bar is stricter: a
  // failing factory or Initialize fails the set-up, while a factory that succeeds with null just
  // leaves a warning.
  if (site->CreateToolbarHost && SUCCEEDED(site->CreateToolbarHost(this, m_browserKind, &m_toolbarHost)) &&
      m_toolbarHost != nullptr) {
    m_controller->SetToolbarHost(m_toolbarHost);
  } else {
    m_toolbarHost = nullptr;
    QV_TRACE_WARNING(43, TEXT("tab %u has no toolbar"), m_creationId);
  }
  if (site->CreateInfoBar) {
    HRESULT hr = site->CreateInfoBar(m_browserKind, &m_infoBar);
    if (FAILED(hr)) {
      m_infoBar = nullptr;
      return hr;
    }
    if (m_infoBar != nullptr) {
      hr = m_infoBar->Initialize(this);
      if (FAILED(hr)) return hr;
    } else {
      QV_TRACE_WARNING(44, TEXT("tab %u has no information bar"), m_creationId);
    }
  }
  bool primary = false;
  // The exchange returns the earlier value, so one tab gets into this branch even when several are
  // set up together. It becomes primary unless the tlk feature is available; later tabs pass
  // false.
  if (!g_firstTabTaken.exchange(true)) {
    primary = !tlk::IsFeatureAvailable();
  } else {
    QV_TRACE_INFO(45, TEXT("tab %u is not the first tab"), m_creationId);
  }
  HRESULT hr = host->ActivateContext(m_creationId, primary);
  // Set last, as Initialize and BeginClose take it to mean that the whole set-up went through.
  if (SUCCEEDED(hr)) m_initialized.store(true, std::memory_order_release);
  return hr;
}

// ---- tear-down

void TabInstance::BeginClose(bool withDocument) {
  qv::CLockGuard guard(m_tabLock);
  m_closing.store(true, std::memory_order_release);
  if (m_manager != nullptr) m_manager->UnindexTab(this);
  // Either the closing event is out already, perhaps through FireTabEvent, or the tab never
  // finished its set-up and has nothing to announce.
  if (m_closedEventPublished || !IsInitialized()) return;
  m_closedEventPublished = true;
  uint32_t count = WindowTabCount();
  qv::CObjectPtr<IDOMDocument> document;
  qv::WString url;
  if (m_controller != nullptr) {
    if (withDocument) m_controller->GetDocument(document.Receive());
    url = m_controller->GetDocumentUrlText();
  }
  // The event carries the window's tab count less one: 3 gives 2, and 0 stays 0 instead of
  // wrapping round. The URL is sent in both cases, the document just when asked for.
  PublishTabEventLocked(4, count > 0 ? count - 1 : 0, document.Get(), url);
}

// Taking the pointer under the lock leaves a second caller with null and nothing to do. The wait
// runs without the lock, since a task on the tab thread may need it to finish.
void TabInstance::StopThread() {
  TabThread* thread = nullptr;
  {
    qv::CLockGuard guard(m_tabLock);
    thread = m_thread;
    m_thread = nullptr;
  }
  if (thread == nullptr) return;
  thread->RequestStop();
  // The tab thread itself cannot wait for its own end: it ends when it is back in its loop.
  const bool own = thread->GetRecordedThreadId() == GetCurrentThreadId();
  // The usual end: the body has signalled, so this reference can go.
  if (!own && thread->Wait(g_stopTimeoutMs.load())) {
    thread->Release();
    return;
  }
  if (!own) {
    QV_TRACE_ERROR(46, TEXT("tab %u: thread did not end in time; left running"), m_creationId);
    qv::CLockGuard guard(m_tabLock);
    // Tells TearDown to leave the surfaces alone. It is not set when the tab thread stops itself,
    // because then no other task is using them.
    m_threadDetached = true;
  }
  std::lock_guard<std::mutex> detached(g_detachedLock);
  // The list takes over the reference; ReapDetachedThreads releases it after the body has ended.
  Detached().push_back(thread);
}

void TabInstance::RequestThreadStop() {
  qv::CLockGuard guard(m_tabLock);
  if (m_thread != nullptr) m_thread->RequestStop();
}

// Safe to repeat by design of its steps: the event, the thread pointer and m_torndown each let one
// run through. The final sweep waits for nothing and frees threads parked by earlier closes that
// have ended since.
void TabInstance::Uninitialize() {
  qv::CLockGuard close(m_closeLock);
  BeginClose(false);
  StopThread();
  TearDown();
  ReapDetachedThreads(0);
}

// If three threads need 500 ms each to end, asking all of them first makes the waits overlap to
// about 500 ms instead of 1500 ms. Null entries are skipped in each pass.
void TabInstance::CloseTabs(std::vector<qv::CObjectPtr<TabInstance>>& tabs) {
  for (auto& tab : tabs) {
    if (tab) tab->BeginClose(false);
  }
  for (auto& tab : tabs) {
    if (tab) tab->RequestThreadStop();
  }
  for (auto& tab : tabs) {
    if (tab) tab->Uninitialize();
  }
}

void TabInstance::TearDown() {
  qv::CLockGuard guard(m_tabLock);
  if (m_torndown) {
    QV_TRACE_INFO(55, TEXT("tab %u torn down already"), m_creationId);
    return;
  }
  m_torndown = true;
  if (m_manager != nullptr) m_manager->UnindexTab(this);
  if (m_controller != nullptr) {
    m_controller->Unregister();
    m_controller->Release();
    m_controller = nullptr;
  }
  if (m_threadDetached) {
    // A task that still runs may hold a lock that the surfaces' tear-down would wait for.
    if (m_toolbarHost != nullptr || m_infoBar != nullptr) {
      QV_TRACE_ERROR(47, TEXT("tab %u: surfaces left to the detached thread"), m_creationId);
    }
  } else {
    if (m_toolbarHost != nullptr) {
      m_toolbarHost->Uninitialize();
      m_toolbarHost->Release();
      m_toolbarHost = nullptr;
    }
    if (m_infoBar != nullptr) {
      m_infoBar->Uninitialize();
      m_infoBar->Release();
      m_infoBar = nullptr;
    }
  }
  {
    // The link is cleared under its lock and released outside it, so whatever the release sets off
    // does not run under the leaf lock.
    BrowserInstance* browser = nullptr;
    {
      std::lock_guard<std::mutex> link(m_linkLock);
      browser = m_browser;
      m_browser = nullptr;
    }
    if (browser != nullptr) browser->Release();
  }
  if (m_documentService != nullptr) {
    m_documentService->Unregister();
    m_documentService->Release();
    m_documentService = nullptr;
  }
  if (m_manager == nullptr) {
    QV_TRACE_WARNING(48, TEXT("tab %u torn down without a manager"), m_creationId);
    return;
  }
  qv::CObjectPtr<IServiceRegistry> registry;
  m_manager->GetServiceRegistry(registry.Receive());
  if (registry) {
    for (CEventSourceBase* source : std::initializer_list<CEventSourceBase*>{&m_navigationSource, &m_formSubmitSource,
                                                                            &m_callbackSource, &m_formFillResultSource,
                                                                            &m_formElementSource}) {
      if (source->GetPublisher() != nullptr) DetachPublisher(source->GetPublisher(), registry);
    }
    m_guidedFlowSource.Unregister(registry);
    m_tabEventSource.Unregister(registry);
  }
  qv::CObjectPtr<IFrameworkHost> host;
  // The exchange lets one run destroy the context, and just for the tab that made it. Deactivation
  // comes before destruction, and a failure of either is traced without stopping the rest, so the
  // id is still given back to the manager.
  const bool ownsContext = m_ownsContext.exchange(false);
  if (ownsContext && SUCCEEDED(m_manager->GetFrameworkHost(host.Receive())) && host) {
    HRESULT hr = host->DeactivateContext(m_creationId);
    if (FAILED(hr))
      QV_TRACE_INFO(49, TEXT("context %u not deactivated: 0x%08X"), m_creationId, static_cast<uint32_t>(hr));
    hr = host->DestroyContext(m_creationId);
    if (FAILED(hr))
      QV_TRACE_INFO(50, TEXT("context %u not destroyed: 0x%08X"), m_creationId, static_cast<uint32_t>(hr));
  }
  // From here the id may name a new tab.
  if (ownsContext) m_manager->ReleaseContext(m_creationId, this);
  m_initialized.store(false, std::memory_order_release);
}

// ---- links and accessors

HRESULT TabInstance::GetBrowserInstance(BrowserInstance** out) {
  if (out == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> link(m_linkLock);
  if (m_browser == nullptr) return E_FAIL;
  *out = m_browser;
  // The reference is added under the link lock; otherwise TearDown or SetBrowserInstance could
  // release the browser between the read and the AddRef.
  m_browser->AddRef();
  return S_OK;
}

HRESULT TabInstance::SetBrowserInstance(BrowserInstance* browser) {
  if (browser == nullptr) return E_INVALIDARG;
  // Added before the swap, so setting the browser already linked does not drop its last reference.
  browser->AddRef();
  BrowserInstance* old = nullptr;
  {
    std::lock_guard<std::mutex> link(m_linkLock);
    old = m_browser;
    m_browser = browser;
  }
  if (old != nullptr) old->Release();
  return S_OK;
}

HRESULT TabInstance::GetPluginManager(PluginManager** out) {
  if (out == nullptr || m_manager == nullptr) return E_FAIL;
  *out = m_manager;
  m_manager->AddRef();
  return S_OK;
}

uint32_t TabInstance::WindowTabCount() {
  qv::CObjectPtr<BrowserInstance> browser;
  // Without a browser link the tab counts itself alone, so its closing event then carries 0.
  if (FAILED(GetBrowserInstance(browser.Receive()))) return 1;
  uint32_t count = 0;
  browser->GetTabCount(&count);
  return count;
}

// A refused window leaves the earlier one in place.
void TabInstance::SetTabWindow(HWND window) {
  if (IsClosing()) {
    QV_TRACE_INFO(51, TEXT("tab %u is closing; window ignored"), m_creationId);
    return;
  }
  if (window == nullptr || !IsWindow(window)) {
    QV_TRACE_INFO(52, TEXT("tab %u: no window"), m_creationId);
    return;
  }
  m_tabWindow.store(window, std::memory_order_release);
}

// An unbound tab leaves *out untouched, so the caller must give it a value beforehand.
void TabInstance::IsIncognito(bool* out) {
  if (GetBoundTabId() == 0) {
    QV_TRACE_INFO(53, TEXT("tab %u is not bound"), m_creationId);
    return;
  }
  *out = m_incognito.load(std::memory_order_acquire);
}

void TabInstance::GetTopLevelWindow(HWND* out) {
  HWND window = GetTabWindow();
  if (window == nullptr) {
    *out = nullptr;
    return;
  }
  // Climbs by parent from a child window and by owner from a top-level one, until neither exists.
  // A content window inside a frame without an owner thus gives the frame. The bound of 256 steps
  // ends the walk even if the chain changes under it.
  for (int depth = 0; depth < 256; ++depth) {
    const bool child = (GetWindowLongPtrW(window, GWL_STYLE) & WS_CHILD) != 0;
    HWND next = child ? GetParent(window) : GetWindow(window, GW_OWNER);
    if (next == nullptr) break;
    window = next;
  }
  *out = window;
}

void TabInstance::SetWindowType(const WCHAR* text) {
  qv::CLockGuard guard(m_tabLock);
  m_windowType = text != nullptr ? text : TEXT("");
}

void TabInstance::GetWindowType(qv::WString& out) {
  qv::CLockGuard guard(m_tabLock);
  out = m_windowType;
}

qv::WString TabInstance::GetTabUrl() {
  qv::CLockGuard guard(m_tabLock);
  return m_tabUrl;
}

HRESULT TabInstance::RefreshPage() {
  qv::CObjectPtr<BrControllerSrvcImpl> controller;
  {
    qv::CLockGuard guard(m_tabLock);
    // The controller is held by its own reference and called without the tab lock, so TearDown can
    // run alongside without freeing it.
    controller = m_controller;
  }
  if (!controller) return E_FAIL;
  return controller->Refresh();
}

void TabInstance::PostScriptEvent(qv::IKeyValueCollection* event) {
  // The lock is held across the call, which keeps TearDown from releasing the toolbar host
  // meanwhile.
  qv::CLockGuard guard(m_tabLock);
  if (m_toolbarHost == nullptr) {
    QV_TRACE_INFO(54, TEXT("tab %u has no toolbar for the script event"), m_creationId);
    return;
  }
  m_toolbarHost->PostScriptEvent(event);
}
