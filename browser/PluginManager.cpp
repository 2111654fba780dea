/*
 * Owns the extension's model of browser windows and tabs, from loading the framework host to an
 * ordered shutdown. The registry lock makes decisions about windows and tabs one at a time, while
 * lookups take just the small index locks, so they do not wait for a creation or a removal.
 * Creating a tab first reserves its id under the registry lock, starts the tab without it, then
 * takes it again to publish the tab if its window still exists. Shutdown sets its flag under that
 * same lock, so each creation is either refused or among those it waits for.
 */
#include "PluginManager.h"

#include <chrono>
#include <new>
#include <vector>

#include "BrowserInstance.h"
#include "FeatureSupportSrvcImpl.h"
#include "Helpers/PublisherImpl.h"
#include "TabInstance.h"
#include "TabThreadCache.h"
#include "qvExceptionInfo.h"
#include "qvKorErrorInstance.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "JScriptProxy.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace {

constexpr WCHAR DEFAULT_EXTENSION_ID[] = TEXT("bgiloekmnhdpcfajbgiokemnlhdpcjaf");
constexpr WCHAR EXTENSION_ORIGIN[] = TEXT("chrome-extension://");

std::atomic<PluginManager::FactoryFn> g_factoryForTest{nullptr};
std::atomic<PluginManager::StageHookFn> g_stageHookForTest{nullptr};

void ReachStage(PluginManager::TestStage stage) {
  if (PluginManager::StageHookFn hook = g_stageHookForTest.load(std::memory_order_acquire)) hook(stage);
}

// As long as a shutdown waits for tabs that do not stop.
constexpr DWORD SHUTDOWN_WAIT_MS = 2000;

// The export of the module that holds this code; programs that link the model without the
// module export none.
PluginManager::FactoryFn OwnModuleFactory() {
  HMODULE self = nullptr;
  // The module is found from this function's own address, and its reference count is left
  // unchanged, so there is no handle to free afterwards.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&OwnModuleFactory), &self)) {
    return nullptr;
  }
  return reinterpret_cast<PluginManager::FactoryFn>(GetProcAddress(self, "GetFactory"));
}

void ReportLogicalFailure(DWORD result) {
  qv::CErrorInstance report;
  report.Report(nullptr, __builtin_return_address(0), 0, result, 0, false, true, 1, nullptr);
}

}  // namespace

// One creation of a tab that others asking for the same id join.
struct PluginManager::CPendingTab {
  // Guards the three fields below. The creating thread writes them together, and those who joined
  // read the result and the tab only once finished is true.
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  HRESULT result = E_FAIL;
  qv::CObjectPtr<TabInstance> tab;
};

// ---- session publisher

CSessionEventSource::~CSessionEventSource() {
  if (m_publisher != nullptr) m_publisher->Release();
}

// S_FALSE means a publisher exists already. One that was made stays in the member even when a
// later step fails, until Detach or the destructor releases it.
HRESULT CSessionEventSource::Attach(IServiceRegistry* registry) {
  if (m_publisher != nullptr) return S_FALSE;
  HRESULT hr = CreatePublisher(&m_publisher, NO_CONTEXT);
  if (FAILED(hr) || m_publisher == nullptr) return FAILED(hr) ? hr : E_FAIL;
  hr = RegisterPublishedEvent(m_publisher, SESSION_EVENT_TYPE, NO_CONTEXT);
  if (FAILED(hr)) return hr;
  return AttachPublisher(m_publisher, registry);
}

void CSessionEventSource::Detach(IServiceRegistry* registry) {
  if (m_publisher == nullptr) return;
  // Without a registry the publisher is just released. This happens in Shutdown when Load never
  // obtained one.
  if (registry != nullptr) DetachPublisher(m_publisher, registry);
  m_publisher->Release();
  m_publisher = nullptr;
}

// ---- manager

void PluginManager::SetFactoryForTest(FactoryFn factory) { g_factoryForTest.store(factory); }

void PluginManager::SetStageHookForTest(StageHookFn hook) { g_stageHookForTest.store(hook); }

// The out pointer must hold null or an owned reference on entry, since a previous manager in it is
// released first. When this returns false after that, it holds null.
bool PluginManager::Create(PluginManager** out, qv::IModuleLifetimeMgr* host) {
  if (out == nullptr) return false;
  if (*out != nullptr) {
    (*out)->Release();
    *out = nullptr;
  }
  PluginManager* manager = new (std::nothrow) PluginManager();
  if (manager == nullptr) return false;
  manager->AddRef();
  if (qv::Failed(manager->Initialize())) {
    manager->Release();
    return false;
  }
  if (host != nullptr) manager->Attach(host);
  *out = manager;
  return true;
}


PluginManager::~PluginManager() = default;

// Loads once: with a framework host already present it returns S_FALSE and changes nothing.
// Without a host it fails, but a host that does not initialize or a session publisher that does
// not attach is only traced here, and the feature service's creation decides the result.
HRESULT PluginManager::Load() {
  try {
    {
      std::lock_guard<std::mutex> guard(m_fieldLock);
      if (m_frameworkHost) return S_FALSE;
    }
    m_browserKind.store(BROWSER_KIND_CHROME, std::memory_order_release);
    RegisterChromeDir();

    qv::WString id;
    // The built-in id stands in when the lookup fails or gives an empty id, so the origin and id
    // stored below are set in both cases.
    if (FAILED(zrSiloHelper::GetExtensionId(id)) || id.empty()) id = DEFAULT_EXTENSION_ID;
    {
      std::lock_guard<std::mutex> guard(m_fieldLock);
      m_extensionOrigin = EXTENSION_ORIGIN;
      m_extensionId = id;
      m_extensionIdSet = true;
    }

    FactoryFn factoryFn = g_factoryForTest.load();
    if (factoryFn == nullptr) factoryFn = OwnModuleFactory();
    // Holds the outcome of the last step reached, for the trace below. It starts as E_FAIL to
    // cover the case where there is no factory function at all.
    HRESULT step = E_FAIL;
    qv::CObjectPtr<IFrameworkHost> host;
    if (factoryFn != nullptr) {
      qv::CObjectPtr<qv::IObject> object;
      qv::Result r = factoryFn(CLSID_FrameworkHost, object.Receive());
      step = static_cast<HRESULT>(r);
      if (qv::Succeeded(r) && object) {
        qv::CObjectPtr<qv::IObjectFactory> factory;
        if (qv::Succeeded(factory.QueryFrom(object, qv::IID_IObjectFactory)) && factory) {
          step = static_cast<HRESULT>(factory->CreateInstance(IID_IFrameworkHost, reinterpret_cast<void**>(host.Receive())));
        } else {
          step = E_FAIL;
        }
      } else if (qv::Succeeded(r)) {
        // The factory function reported success without an object. S_FALSE does not count as a
        // failure, so the check for a missing host below is what catches this case.
        step = S_FALSE;
      }
    }
    if (FAILED(step) || !host) {
      QV_TRACE_ERROR(1, TEXT("no framework host: 0x%08X"), static_cast<uint32_t>(step));
      ReportLogicalFailure(static_cast<DWORD>(step));
      return E_FAIL;
    }
    {
      std::lock_guard<std::mutex> guard(m_fieldLock);
      // The host is stored before it is initialized, so GetFrameworkHost can already answer for
      // code that runs during Initialize.
      m_frameworkHost = host;
    }
    if (SUCCEEDED(host->Initialize(BROWSER_KIND_CHROME))) {
      AddRef();  // held while the framework is initialized; Shutdown drops it
      m_selfReferenced.store(true);
      qv::CObjectPtr<IServiceRegistry> registry;
      if (SUCCEEDED(host->GetServiceRegistry(registry.Receive())) && registry) {
        {
          // The field lock covers just the assignment. The session source is attached after it is
          // released, so registry code that asks this manager for the host or the registry does
          // not block on it.
          std::lock_guard<std::mutex> guard(m_fieldLock);
          m_serviceRegistry = registry;
        }
        HRESULT hr = m_sessionSource.Attach(registry);
        if (FAILED(hr)) QV_TRACE_WARNING(2, TEXT("session publisher not attached: 0x%08X"), static_cast<uint32_t>(hr));
      }
    } else {
      QV_TRACE_ERROR(3, TEXT("framework host did not initialize"));
    }
    qv::CObjectPtr<CFeatureSupportSrvcImpl> service;
    // The service asks this manager for the registry while it is being created, so the registry
    // has to be stored by now; without one the creation fails, and Load with it. The service also
    // keeps a reference to the manager, which lasts until Shutdown lets go of the service.
    HRESULT hr = CFeatureSupportSrvcImpl::Create(this, service.Receive());
    m_featureService = service;
    return hr;
  } catch (const std::bad_alloc&) {
    qv::TraceCaughtException(TEXT("std::bad_alloc"), TEXT("PluginManager::Load"));
    return E_OUTOFMEMORY;
  }
}

void PluginManager::AwaitCreations(const std::vector<std::shared_ptr<CPendingTab>>& creations) {
  if (creations.empty()) return;
  ReachStage(TestStage::ShutdownAwaitsCreations);
  // One deadline for the whole list, not one for each creation: if the first of three takes 1500
  // ms, the other two have 500 ms left between them. The first that misses it ends the wait for
  // the rest as well.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SHUTDOWN_WAIT_MS);
  for (const auto& creation : creations) {
    std::unique_lock<std::mutex> wait(creation->lock);
    if (!creation->done.wait_until(wait, deadline, [&] { return creation->finished; })) {
      QV_TRACE_WARNING(4, TEXT("a tab's creation has not ended with the shutdown"));
      return;
    }
  }
}

bool PluginManager::IsShutDown() { return m_shutDown.load(std::memory_order_acquire); }

// Runs once; later calls return at the flag. The order matters: tabs are closed first, then
// running creations and detached threads are awaited, and only then do the thread cache, the
// session publisher, the framework host and the feature service go, since tabs may still need them
// while they end.
void PluginManager::Shutdown() {
  WindowMap windows;
  std::vector<std::shared_ptr<CPendingTab>> creations;
  {
    qv::CLockGuard guard(m_registryLock);
    // The flag is set under the lock that GetOrCreateTab holds when it checks the flag and
    // reserves an id. A reservation is therefore in the pending map copied below, or it is
    // refused; none can slip in between.
    if (m_shutDown.exchange(true)) return;
    std::lock_guard<std::mutex> index(m_indexLock);
    windows.swap(m_windows);
    try {
      creations.reserve(m_pending.size());
      for (auto& entry : m_pending) creations.push_back(entry.second);
    } catch (const std::bad_alloc&) {
      // Without memory for the list the shutdown goes on, waiting just for the creations copied so
      // far.
      qv::TraceCaughtException(TEXT("std::bad_alloc"), TEXT("PluginManager::Shutdown"));
    }
  }
  // Tabs close outside the lock, in window-id order, with those a greeting handed over.
  CTabCloser::TabList tabs;
  for (auto& entry : windows) entry.second->DetachTabs(tabs);
  windows.clear();
  TabInstance::CloseTabs(tabs);
  tabs.clear();
  DrainClosingTabs();
  // A creation that had its reservation before the shutdown starts its tab's thread outside the
  // lock, then finds the model shut down and stops the tab: its thread must be back in the cache
  // before the cache lets its threads go, or it would wait there for tabs that never come.
  AwaitCreations(creations);
  TabInstance::ReapDetachedThreads(SHUTDOWN_WAIT_MS);
  // The threads that wait for later tabs end with the model.
  CTabThreadCache::Get().Retire();

  qv::CObjectPtr<IServiceRegistry> registry;
  // Both pointers are moved out under the field lock and used after it. From then on the getters
  // return E_FAIL, and the host can call back into the manager while it uninitializes.
  qv::CObjectPtr<IFrameworkHost> host;
  {
    std::lock_guard<std::mutex> guard(m_fieldLock);
    registry = std::move(m_serviceRegistry);
    host = std::move(m_frameworkHost);
  }
  m_sessionSource.Detach(registry);
  registry.Release();
  if (host) {
    host->Uninitialize();
    host.Release();
  }
  // Manager and service refer to each other, and this is where that cycle is broken. Unregister
  // must come first, as it needs the registry reference the service still holds.
  if (m_featureService) {
    m_featureService->Unregister();
    m_featureService.Release();
  }
  // The self reference of Load, only when the framework was initialized.
  if (m_selfReferenced.exchange(false)) Release();
}

HRESULT PluginManager::GetFrameworkHost(IFrameworkHost** out) {
  if (out == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> guard(m_fieldLock);
  if (!m_frameworkHost) return E_FAIL;
  *out = m_frameworkHost.Get();
  (*out)->AddRef();
  return S_OK;
}

HRESULT PluginManager::GetServiceRegistry(IServiceRegistry** out) {
  if (out == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> guard(m_fieldLock);
  if (!m_serviceRegistry) return E_FAIL;
  *out = m_serviceRegistry.Get();
  (*out)->AddRef();
  return S_OK;
}

// ---- window registry

void PluginManager::InsertWindow(int32_t windowId, BrowserInstance* browser) {
  // Windows are added and removed here with the registry lock held as well. The index lock is
  // there for readers such as FindBrowser, which take nothing else.
  std::lock_guard<std::mutex> index(m_indexLock);
  m_windows[windowId] = browser;
}

void PluginManager::EraseWindow(int32_t windowId) {
  // Declared outside the locked block, so a window that loses its last reference here is destroyed
  // after the index lock is released.
  qv::CObjectPtr<BrowserInstance> dropped;
  {
    std::lock_guard<std::mutex> index(m_indexLock);
    auto it = m_windows.find(windowId);
    if (it == m_windows.end()) return;
    dropped = std::move(it->second);
    m_windows.erase(it);
  }
}

size_t PluginManager::GetBrowserCount() {
  std::lock_guard<std::mutex> index(m_indexLock);
  return m_windows.size();
}

// The caller must hold the registry lock. Without it two threads could both miss the window in the
// lookup, and the second insertion would replace the first one's window.
HRESULT PluginManager::GetOrCreateBrowserLocked(int32_t windowId, BrowserInstance** out) {
  if (SUCCEEDED(FindBrowser(windowId, out))) return S_OK;
  qv::CObjectPtr<BrowserInstance> browser;
  if (FAILED(BrowserInstance::Create(static_cast<uint32_t>(windowId), GetBrowserKind(), browser.Receive())) ||
      !browser) {
    return E_INVALIDARG;
  }
  browser->SetReportedWindowId(static_cast<uint32_t>(windowId));
  InsertWindow(windowId, browser);
  *out = browser.Detach();
  return S_OK;
}

HRESULT PluginManager::GetOrCreateBrowser(int32_t windowId, BrowserInstance** out) {
  if (out == nullptr) return E_POINTER;
  try {
    qv::CLockGuard guard(m_registryLock);
    if (IsShutDown()) return E_FAIL;
    return GetOrCreateBrowserLocked(windowId, out);
  } catch (const std::bad_alloc&) {
    qv::TraceCaughtException(TEXT("std::bad_alloc"), TEXT("PluginManager::GetOrCreateBrowser"));
    return E_OUTOFMEMORY;
  }
}

HRESULT PluginManager::FindBrowser(int32_t windowId, BrowserInstance** out) {
  if (out == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> index(m_indexLock);
  auto it = m_windows.find(windowId);
  if (it == m_windows.end()) return E_INVALIDARG;
  *out = it->second.Get();
  (*out)->AddRef();
  return S_OK;
}

// Takes the tab index lock itself, shared, and is called both with and without the registry lock.
// An entry counts only if its tab is not detached, is still bound to the id and has a window.
HRESULT PluginManager::FindTabLocked(uint32_t tabId, TabInstance** out) {
  std::shared_lock<std::shared_mutex> index(m_tabIndexLock);
  auto range = m_tabIndex.equal_range(tabId);
  TabInstance* best = nullptr;
  uint32_t bestWindow = 0;
  for (auto it = range.first; it != range.second; ++it) {
    TabInstance* tab = it->second.Get();
    if (tab->IsDetached() || tab->GetBoundTabId() != tabId) continue;
    qv::CObjectPtr<BrowserInstance> browser;
    if (FAILED(tab->GetBrowserInstance(browser.Receive()))) continue;
    // Of two windows holding the same bound id, the one with the lower window id.
    const uint32_t window = browser->GetWindowId();
    // Ids are compared as signed numbers. With tabs bound to 7 in windows 3 and 12, the one in
    // window 3 is returned; a window id of 4294967295 counts as -1 and would come before both.
    if (best == nullptr || static_cast<int32_t>(window) < static_cast<int32_t>(bestWindow)) {
      best = tab;
      bestWindow = window;
    }
  }
  if (best == nullptr) return E_INVALIDARG;
  // The index entry keeps the tab alive only while the lock is held, so the caller's reference is
  // taken before it is released.
  best->AddRef();
  *out = best;
  return S_OK;
}

void PluginManager::IndexTab(uint32_t boundId, TabInstance* tab) {
  std::unique_lock<std::shared_mutex> index(m_tabIndexLock);
  // A tab has at most one entry. A second call for an indexed tab changes nothing, even with
  // another id, so rebinding has to go through UnindexTab first.
  if (!m_tabIndexKeys.emplace(tab, boundId).second) return;
  try {
    m_tabIndex.emplace(boundId, tab);
  } catch (...) {
    // Both maps change together or not at all. A key left without its entry would make later calls
    // for this tab do nothing.
    m_tabIndexKeys.erase(tab);
    throw;
  }
}

void PluginManager::UnindexTab(TabInstance* tab) {
  qv::CObjectPtr<TabInstance> dropped;  // released after the lock
  std::unique_lock<std::shared_mutex> index(m_tabIndexLock);
  auto key = m_tabIndexKeys.find(tab);
  if (key == m_tabIndexKeys.end()) return;
  // The range is looked up before the key is erased, because the bound id is read from that key.
  // Several tabs may share the id, so the entry is then picked by pointer.
  auto range = m_tabIndex.equal_range(key->second);
  m_tabIndexKeys.erase(key);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.Get() == tab) {
      dropped = std::move(it->second);
      m_tabIndex.erase(it);
      return;
    }
  }
}

void PluginManager::HoldContext(uint32_t creationId, TabInstance* tab) {
  std::lock_guard<std::mutex> guard(m_holderLock);
  m_contextHolders[creationId] = tab;
}

void PluginManager::ReleaseContext(uint32_t creationId, TabInstance* tab) {
  qv::CObjectPtr<TabInstance> dropped;  // released after the lock
  std::lock_guard<std::mutex> guard(m_holderLock);
  auto it = m_contextHolders.find(creationId);
  // The entry is dropped only by the tab that holds it, so a late release by an earlier tab cannot
  // remove a newer holder of the same id.
  if (it == m_contextHolders.end() || it->second.Get() != tab) return;
  dropped = std::move(it->second);
  m_contextHolders.erase(it);
}

qv::CObjectPtr<TabInstance> PluginManager::GetContextHolder(uint32_t creationId) {
  std::lock_guard<std::mutex> guard(m_holderLock);
  auto it = m_contextHolders.find(creationId);
  return it != m_contextHolders.end() ? it->second : qv::CObjectPtr<TabInstance>();
}

HRESULT PluginManager::FindTab(uint32_t tabId, TabInstance** out) {
  if (out == nullptr) return E_POINTER;
  if (tabId == 0) return E_INVALIDARG;
  return FindTabLocked(tabId, out);
}

// The window leaves the map under the lock but is closed after it, since closing tabs requires
// that no model lock is held. A tab creation under way for this window then finds it gone and
// gives up.
HRESULT PluginManager::RemoveBrowser(int32_t windowId) {
  qv::CObjectPtr<BrowserInstance> browser;
  {
    qv::CLockGuard guard(m_registryLock);
    if (FAILED(FindBrowser(windowId, browser.Receive()))) return E_INVALIDARG;
    EraseWindow(windowId);
  }
  // The manager stays loaded: only Stop and destruction shut it down.
  browser->CloseAll();
  return S_OK;
}

// Returns the existing tab, joins a creation already running for the id, or creates the tab
// itself. An existing tab is returned from whatever window it is in; the window id matters only
// for a new one.
HRESULT PluginManager::GetOrCreateTab(int32_t windowId, uint32_t tabId, TabInstance** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (tabId == 0 || tabId == NO_CONTEXT) return E_INVALIDARG;
  std::shared_ptr<CPendingTab> pending;
  qv::CObjectPtr<BrowserInstance> browser;
  try {
    for (;;) {
      // Declared outside the locked block, so the closing tab is uninitialized and released
      // without the registry lock.
      qv::CObjectPtr<TabInstance> closing;
      {
        qv::CLockGuard guard(m_registryLock);
        if (IsShutDown()) return E_FAIL;
        if (SUCCEEDED(FindTabLocked(tabId, out))) return S_OK;
        auto it = m_pending.find(tabId);
        if (it != m_pending.end()) {
          pending = it->second;
          break;
        }
        // Looked up by creation id, not by bound id: a tab that FindTabLocked no longer returns
        // can still hold the id it was created with, and a second tab must not be started on it.
        closing = GetContextHolder(tabId);
        if (!closing) {
          HRESULT hr = GetOrCreateBrowserLocked(windowId, browser.Receive());
          if (FAILED(hr)) return hr;
          auto reservation = std::make_shared<CPendingTab>();
          // From here until the erase below, other callers for this id join this creation instead
          // of starting a second one. The browser pointer, set only on this path, is what tells
          // the creator from those who join.
          m_pending.emplace(tabId, reservation);
          pending = std::move(reservation);
          break;
        }
        // A replaced tab that still runs keeps the id it was created with.
        if (!closing->IsDetached()) return E_INVALIDARG;
      }
      // A tab of this id is closing: it ends now, here or on the thread already closing it, so
      // that a browser that reuses the id gets its tab.
      closing->Uninitialize();
      // If the same tab still holds the id after it was uninitialized, another round would find
      // the same state, so the call fails instead of looping.
      if (GetContextHolder(tabId).Get() == closing.Get()) return E_FAIL;
    }
  } catch (const std::bad_alloc&) {
    qv::TraceCaughtException(TEXT("std::bad_alloc"), TEXT("PluginManager::GetOrCreateTab"));
    return E_OUTOFMEMORY;
  }

  if (!browser) {
    // Another thread creates this tab: the same tab or the same failure.
    std::unique_lock<std::mutex> wait(pending->lock);
    pending->done.wait(wait, [&] { return pending->finished; });
    if (SUCCEEDED(pending->result) && pending->tab) {
      *out = pending->tab.Get();
      (*out)->AddRef();
    }
    return pending->result;
  }

  // No model lock is held while the tab thread sets the tab up.
  ReachStage(TestStage::TabStarts);
  qv::CObjectPtr<TabInstance> tab;
  HRESULT hr = TabInstance::Create(browser, tabId, GetBrowserKind(), tab.Receive());
  if (FAILED(hr) || !tab) {
    hr = FAILED(hr) ? hr : E_FAIL;
  } else {
    qv::CLockGuard guard(m_registryLock);
    qv::CObjectPtr<BrowserInstance> current;
    FindBrowser(windowId, current.Receive());
    // Everything decided before the tab started is checked again. A failed lookup leaves the
    // current window null and so counts as a mismatch, as does a new window that took over the
    // same id.
    if (IsShutDown() || current.Get() != browser.Get() || browser->IsClosed()) {
      hr = E_FAIL;  // the window went away meanwhile
    } else {
      // The id and the window are set before the tab is indexed, because FindTabLocked skips a tab
      // that lacks either. With the order reversed, a concurrent lookup could miss a tab that is
      // already in the index.
      tab->SetBoundTabId(tabId);
      tab->SetBrowserInstance(browser);
      IndexTab(tabId, tab);
      hr = browser->InsertNewTab(tab);
    }
  }
  if (FAILED(hr) && tab) {
    tab->Uninitialize();
    // Released so that the reservation below gets a null tab along with the failure.
    tab.Release();
  }
  {
    qv::CLockGuard guard(m_registryLock);
    // Erased only after the tab was indexed, so a new caller finds either the reservation or the
    // finished tab, with no gap in which it would create a second one.
    m_pending.erase(tabId);
  }
  {
    std::lock_guard<std::mutex> done(pending->lock);
    pending->finished = true;
    pending->result = hr;
    pending->tab = tab;
  }
  pending->done.notify_all();
  if (SUCCEEDED(hr)) *out = tab.Detach();
  return hr;
}

HRESULT PluginManager::CreateTab(int32_t windowId, uint32_t tabId, TabInstance** out) {
  return GetOrCreateTab(windowId, tabId, out);
}

// The tab keeps running: it is taken out of its old window without being closed and put into the
// target, which is created if needed. A move into the window it is already in changes nothing.
HRESULT PluginManager::MoveTab(int32_t targetWindowId, uint32_t tabId) {
  qv::CObjectPtr<TabInstance> tab;
  if (FAILED(FindTab(tabId, tab.Receive()))) return E_INVALIDARG;
  qv::CLockGuard guard(m_registryLock);
  qv::CObjectPtr<BrowserInstance> target;
  // This takes the registry lock again on the same thread, as does this method when AttachTab
  // calls it, so the lock must stay recursive.
  if (FAILED(GetOrCreateBrowser(targetWindowId, target.Receive()))) return E_FAIL;
  qv::CObjectPtr<BrowserInstance> current;
  if (FAILED(tab->GetBrowserInstance(current.Receive()))) return E_FAIL;
  if (current.Get() == target.Get()) return S_OK;
  const uint32_t reported = current->GetReportedWindowId();
  current->RemoveTabById(static_cast<int32_t>(tab->GetCreationId()), false);
  target->AttachTab(tab);
  target->SetBrowserWindow(nullptr);
  // The target takes over the id its source reported. When a tab moves from a window keyed 3 that
  // reports 30 to one keyed 5, window 5 reports 30, until AttachTab, if it is the caller, sets the
  // requested id.
  target->SetReportedWindowId(reported);
  tab->SetBrowserInstance(target);
  uint32_t left = 0;
  current->GetTabCount(&left);
  if (left == 0) {
    guard.Unlock();
    RemoveBrowser(static_cast<int32_t>(current->GetWindowId()));
  }
  return S_OK;
}

HRESULT PluginManager::AttachTab(int32_t windowId, uint32_t tabId) {
  if (windowId == 0 || tabId == 0) return E_INVALIDARG;
  qv::CObjectPtr<TabInstance> tab;
  if (FAILED(FindTab(tabId, tab.Receive()))) return E_INVALIDARG;
  qv::CObjectPtr<BrowserInstance> previous;
  if (FAILED(tab->GetBrowserInstance(previous.Receive()))) return E_FAIL;

  qv::CObjectPtr<BrowserInstance> work;
  {
    qv::CLockGuard guard(m_registryLock);
    int32_t targetKey = windowId;
    bool found = false;
    {
      std::lock_guard<std::mutex> index(m_indexLock);
      for (auto& entry : m_windows) {
        // A window's key and its reported id can differ, so the reported id is searched first.
        // Asked for 30 with a window keyed 3 that reports 30, the target is key 3; if no window
        // reports 30, key 30 itself is used.
        if (entry.second->GetReportedWindowId() == static_cast<uint32_t>(windowId)) {
          targetKey = entry.first;
          found = true;
          break;
        }
      }
    }
    if (!found) {
      qv::CObjectPtr<BrowserInstance> created;
      if (FAILED(GetOrCreateBrowser(targetKey, created.Receive()))) return E_FAIL;
    }
    // Moves go by the bound id, so replaced tabs move too.
    if (FAILED(MoveTab(targetKey, tab->GetBoundTabId()))) return E_FAIL;
    if (SUCCEEDED(FindBrowser(targetKey, work.Receive()))) {
      work->SetReportedWindowId(static_cast<uint32_t>(windowId));
    } else {
      work = previous;
    }
  }
  // The tab is made active and its bars are refreshed after the registry lock taken above is
  // released.
  HRESULT hr = work->SetActiveTab(tab);
  if (SUCCEEDED(hr)) tab->RefreshBars();
  return hr;
}

HRESULT PluginManager::RemoveAllBrowsers() {
  WindowMap windows;
  CTabCloser::TabList tabs;
  {
    // Handing over the tabs and checking for shutdown happen under one lock. Either the closer has
    // them before Shutdown sets its flag, and its later drain covers them, or the flag is seen and
    // CloseTabs below ends them on this thread.
    qv::CLockGuard guard(m_registryLock);
    {
      std::lock_guard<std::mutex> index(m_indexLock);
      windows.swap(m_windows);
    }
    for (auto& entry : windows) entry.second->DetachTabs(tabs);
    // Out of every lookup now; they end on the closing thread, which Shutdown waits for.
    if (!IsShutDown()) m_closer.Close(std::move(tabs));
  }
  TabInstance::CloseTabs(tabs);
  return S_OK;
}

void PluginManager::DrainClosingTabs() { m_closer.Drain(); }

HRESULT PluginManager::CloseBrowser(int32_t windowId) {
  if (windowId == 0) return E_INVALIDARG;
  qv::CObjectPtr<BrowserInstance> browser;
  {
    qv::CLockGuard guard(m_registryLock);
    // An unknown window counts as closed already and gives S_OK, unlike in RemoveBrowser, which
    // reports E_INVALIDARG.
    if (FAILED(FindBrowser(windowId, browser.Receive()))) return S_OK;
    EraseWindow(windowId);
  }
  browser->CloseAll();
  return S_OK;
}

// The window id is only checked for zero; the tab is removed from the window it is really in. A
// window left without tabs is removed as well.
HRESULT PluginManager::RemoveTab(int32_t windowId, uint32_t tabId) {
  if (windowId == 0 || tabId == 0) return E_INVALIDARG;
  qv::CObjectPtr<TabInstance> tab;
  if (FAILED(FindTab(tabId, tab.Receive()))) return E_INVALIDARG;
  qv::CObjectPtr<BrowserInstance> browser;
  if (FAILED(tab->GetBrowserInstance(browser.Receive()))) return E_FAIL;
  // The tab found, by the key its window holds it under: the window's own lookup by bound id walks
  // all of its tabs, and of two tabs bound to one id it may take the other.
  browser->RemoveTabById(static_cast<int32_t>(tab->GetCreationId()), true);
  uint32_t left = 0;
  browser->GetTabCount(&left);
  if (left == 0) {
    bool erased = false;
    {
      // The first count was taken without the registry lock, and a creation may have added a tab
      // since. New tabs are inserted under this lock, so the count is repeated here, after
      // checking that the id still belongs to the same window object.
      qv::CLockGuard guard(m_registryLock);
      qv::CObjectPtr<BrowserInstance> current;
      if (SUCCEEDED(FindBrowser(static_cast<int32_t>(browser->GetWindowId()), current.Receive())) &&
          current.Get() == browser.Get()) {
        uint32_t count = 0;
        browser->GetTabCount(&count);
        if (count == 0) {
          EraseWindow(static_cast<int32_t>(browser->GetWindowId()));
          erased = true;
        }
      }
    }
    if (erased) browser->CloseAll();
  }
  return S_OK;
}

HRESULT PluginManager::SetActiveTab(int32_t windowId, uint32_t tabId) {
  if (windowId == 0 || tabId == 0) return E_INVALIDARG;
  qv::CObjectPtr<TabInstance> tab;
  if (FAILED(FindTab(tabId, tab.Receive()))) {
    qv::CObjectPtr<BrowserInstance> browser;
    // An unknown tab clears the active tab of the given window and still returns E_INVALIDARG. For
    // a known tab the given window id is not used; its own window is.
    if (SUCCEEDED(FindBrowser(windowId, browser.Receive()))) browser->SetActiveTab(nullptr);
    return E_INVALIDARG;
  }
  qv::CObjectPtr<BrowserInstance> browser;
  if (FAILED(tab->GetBrowserInstance(browser.Receive()))) return E_FAIL;
  return browser->SetActiveTab(tab);
}

// Rebinds a running tab to a new id while its creation id stays. A tab created as 10 and replaced
// by 25 is found under 25, but its window still holds it under 10.
HRESULT PluginManager::ReplaceTab(int32_t windowId, uint32_t oldTabId, uint32_t newTabId) {
  if (oldTabId == 0 || newTabId == 0 || newTabId == NO_CONTEXT) return E_INVALIDARG;
  qv::CObjectPtr<TabInstance> tab;
  {
    qv::CLockGuard guard(m_registryLock);
    if (IsShutDown()) return E_FAIL;
    if (SUCCEEDED(FindTab(oldTabId, tab.Receive()))) {
      // The old entry has to go first, since IndexTab ignores a tab that already has one. The
      // registry lock keeps GetOrCreateTab from seeing the moment between the two, when the tab is
      // under neither id.
      UnindexTab(tab);
      tab->SetBoundTabId(newTabId);
      IndexTab(newTabId, tab);
    }
  }
  // With no tab under the old id there is nothing to rebind or unregister, so the new id simply
  // gets its tab.
  if (!tab) {
    qv::CObjectPtr<TabInstance> created;
    return GetOrCreateTab(windowId, newTabId, created.Receive());
  }
  JScriptProxy* proxy = JScriptProxy::GetInstance(qv::GetModuleLifetimeMgr());
  if (proxy == nullptr) return E_FAIL;
  HRESULT result = S_OK;
  // Registrations made under the old id are dropped. One failure does not stop the others, the
  // last one is returned, and the tab stays bound to the new id either way.
  for (HtmlWindowType type : {HtmlWindowToolbar, HtmlWindowInfoBar}) {
    HRESULT hr = proxy->UnregisterHtmlWindow(static_cast<int32_t>(oldTabId), type);
    if (FAILED(hr)) {
      QV_TRACE_WARNING(10, TEXT("html window %u of tab %u not unregistered: 0x%08X"), type, oldTabId,
                       static_cast<uint32_t>(hr));
      result = hr;
    }
  }
  HRESULT hr = proxy->UnregisterDomEventListener(static_cast<int32_t>(oldTabId), windowId);
  if (FAILED(hr)) result = hr;
  proxy->Release();
  return result;
}

// ---- features

HRESULT PluginManager::SetSupportedFeatures(qv::IIndexValueCollection* features) {
  if (features == nullptr) return E_INVALIDARG;
  const uint64_t count = features->GetCount();
  if (count == 0) return S_OK;
  qv::CLockGuard guard(m_featureLock);
  for (uint64_t i = 0; i < count; ++i) {
    bool value = false;
    if (features->GetType(i) != qv::ValueType::Bool || !features->GetBool(i, &value)) {
      QV_TRACE_WARNING(20, TEXT("feature %llu is no bool"), static_cast<unsigned long long>(i));
      // Entries before the bad one stay set: true, false and then a string stores numbers 0 and 1
      // before failing.
      return E_INVALIDARG;
    }
    m_features[i] = value;
  }
  return S_OK;
}

HRESULT PluginManager::IsFeatureSupported(int32_t number, bool* out) {
  if (out == nullptr) return E_POINTER;
  *out = false;
  if (number < 0) return E_FAIL;
  qv::CLockGuard guard(m_featureLock);
  auto it = m_features.find(static_cast<uint64_t>(number));
  // E_FAIL marks a number that was not reported, while S_OK with false marks a feature reported as
  // unsupported. The out value is false in both cases.
  if (it == m_features.end()) return E_FAIL;
  *out = it->second;
  return S_OK;
}
