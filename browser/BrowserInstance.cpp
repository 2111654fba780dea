/*
 * Keeps the tabs of one browser window in a map by creation id, along with the active tab.
 * m_windowLock puts changes to the tab set and active tab in sequence and is taken before
 * m_stateLock, which covers brief access to the fields. Tab events and closing run without
 * m_stateLock, so tabs can query the window from inside them. DetachTabs ends the window: it sets
 * the closed flag, and further tabs are then refused.
 */
#include "BrowserInstance.h"

#include <new>

#include "TabInstance.h"
#include "qvKorErrorInstance.h"
#include "qvLockGuard.h"
#include "qvTrace.h"

HRESULT BrowserInstance::Create(uint32_t windowId, uint32_t browserKind, BrowserInstance** out) {
  BrowserInstance* browser = new (std::nothrow) BrowserInstance(windowId, browserKind);
  if (browser == nullptr) return E_OUTOFMEMORY;
  browser->AddRef();
  *out = browser;
  return S_OK;
}


BrowserInstance::~BrowserInstance() = default;

void BrowserInstance::Uninitialize() { QV_TRACE_INFO(1, TEXT("window %u ends"), m_windowId); }

// Returns the tab already known under this id or creates one. Creation runs without a lock, so two
// threads may both create; the insert decides, and the loser's tab is uninitialized and its call
// fails.
HRESULT BrowserInstance::AddTab(uint32_t creationId, TabInstance** out) {
  if (out == nullptr) return E_POINTER;
  {
    std::lock_guard<std::mutex> state(m_stateLock);
    // Keys are signed, and each lookup and insert goes through the same cast, so an id such as
    // 0xFFFFFFFF is stored and found as -1.
    auto it = m_tabs.find(static_cast<int32_t>(creationId));
    if (it != m_tabs.end()) {
      if (!it->second) return E_FAIL;
      *out = it->second.Get();
      (*out)->AddRef();
      return S_OK;
    }
  }
  qv::CObjectPtr<TabInstance> tab;
  HRESULT hr = TabInstance::Create(this, creationId, m_browserKind, tab.Receive());
  if (FAILED(hr) || !tab) return E_INVALIDARG;
  hr = InsertNewTab(tab);
  if (FAILED(hr)) {
    tab->Uninitialize();
    return hr;
  }
  *out = tab.Detach();
  return S_OK;
}

HRESULT BrowserInstance::InsertNewTab(TabInstance* tab) {
  if (tab == nullptr) return E_FAIL;
  qv::CLockGuard guard(m_windowLock);
  bool makeActive = false;
  {
    std::lock_guard<std::mutex> state(m_stateLock);
    if (IsClosed()) return E_FAIL;
    if (!m_tabs.emplace(static_cast<int32_t>(tab->GetCreationId()), tab).second) return E_FAIL;
    // Only the first tab of a window that has no active tab is activated by being added.
    makeActive = m_tabs.size() == 1 && !m_activeTab;
  }
  // SetActiveTab takes m_windowLock again on this thread, so that lock must stay re-entrant.
  // m_stateLock is already released, as it would deadlock here.
  if (makeActive) SetActiveTab(tab);
  return S_OK;
}

// Adds an existing tab without activating it, unlike InsertNewTab.
HRESULT BrowserInstance::AttachTab(TabInstance* tab) {
  if (tab == nullptr) return E_FAIL;
  qv::CLockGuard guard(m_windowLock);
  std::lock_guard<std::mutex> state(m_stateLock);
  if (IsClosed()) return E_FAIL;
  return m_tabs.emplace(static_cast<int32_t>(tab->GetCreationId()), tab).second ? S_OK : E_FAIL;
}

// Takes a tab out of the window and, with `close`, also shuts it down: BeginClose while it is
// still in the map, Uninitialize after both locks are free. S_FALSE tells the caller that the
// window has no tabs left.
HRESULT BrowserInstance::RemoveTabById(int32_t creationId, bool close) {
  qv::CObjectPtr<TabInstance> removed;
  bool empty = false;
  {
    qv::CLockGuard guard(m_windowLock);
    {
      std::lock_guard<std::mutex> state(m_stateLock);
      auto it = m_tabs.find(creationId);
      if (it == m_tabs.end()) return E_INVALIDARG;
      removed = it->second;
    }
    if (close && removed) removed->BeginClose(true);
    std::lock_guard<std::mutex> state(m_stateLock);
    // Erases by id rather than by the iterator found above, which may have become invalid while
    // m_stateLock was free.
    m_tabs.erase(creationId);
    // A window never keeps a tab that left it as its active tab.
    if (m_activeTab.Get() == removed.Get()) m_activeTab.Release();
    empty = m_tabs.empty();
  }
  if (close && removed) removed->Uninitialize();
  return empty ? S_FALSE : S_OK;
}

// Translates the bound id into the creation id that keys the map, then removes and closes the tab.
HRESULT BrowserInstance::RemoveTab(uint32_t boundTabId) {
  qv::CObjectPtr<TabInstance> tab;
  if (FAILED(FindTab(boundTabId, tab.Receive()))) return E_INVALIDARG;
  return RemoveTabById(static_cast<int32_t>(tab->GetCreationId()), true);
}

HRESULT BrowserInstance::FindTab(uint32_t boundTabId, TabInstance** out) {
  if (out == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> state(m_stateLock);
  // The map is not keyed by bound id, so each tab is asked in turn.
  for (auto& entry : m_tabs) {
    if (entry.second && entry.second->GetBoundTabId() == boundTabId) {
      *out = entry.second.Get();
      (*out)->AddRef();
      return S_OK;
    }
  }
  return E_INVALIDARG;
}

HRESULT BrowserInstance::GetActiveTab(TabInstance** out) {
  if (out == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> state(m_stateLock);
  if (!m_activeTab) return E_FAIL;
  *out = m_activeTab.Get();
  (*out)->AddRef();
  return S_OK;
}

// Switches the active tab and tells both tabs. Example: with 7 active, passing 9 sends event 3 to
// 7 and clears its stale mark, stores 9, then sends event 2 to 9 and marks its bars stale. Passing
// the active tab again changes nothing; passing null only deactivates, and fails if no tab is
// active.
HRESULT BrowserInstance::SetActiveTab(TabInstance* tab) {
  qv::CLockGuard guard(m_windowLock);
  qv::CObjectPtr<TabInstance> previous;
  {
    std::lock_guard<std::mutex> state(m_stateLock);
    previous = m_activeTab;
  }
  if (tab == nullptr) {
    if (!previous) return E_INVALIDARG;
    previous->FireTabEvent(3);
    std::lock_guard<std::mutex> state(m_stateLock);
    // The event ran without m_stateLock and may have led to another active tab, which must not be
    // cleared.
    if (m_activeTab.Get() == previous.Get()) m_activeTab.Release();
    return S_OK;
  }
  const uint32_t newId = tab->GetCreationId();
  const uint32_t oldId = previous ? previous->GetCreationId() : 0;
  if (previous && oldId != newId) previous->FireTabEvent(3);
  if (!previous) tab->SetBarsStale(true);
  if ((!previous || oldId != newId) && newId != oldId) {
    if (previous) previous->SetBarsStale(false);
    {
      std::lock_guard<std::mutex> state(m_stateLock);
      m_activeTab = tab;
    }
    tab->FireTabEvent(2);
    tab->SetBarsStale(true);
  }
  return S_OK;
}

void BrowserInstance::GetTabCount(uint32_t* out) {
  std::lock_guard<std::mutex> state(m_stateLock);
  const size_t count = m_tabs.size();
  // A count that does not fit 32 bits is reported and leaves `out` unchanged.
  if (count > 0xFFFFFFFFu) {
    qv::CErrorInstance report;
    report.Report(nullptr, __builtin_return_address(0), 0, 0x80080011u, 0, false, true, 1, nullptr);
    return;
  }
  *out = static_cast<uint32_t>(count);
}

// Sets the closed flag and empties the map in one locked step, so no tab can slip in between. Each
// tab is marked detached before the locks are released, and the references are appended to `out`.
void BrowserInstance::DetachTabs(std::vector<qv::CObjectPtr<TabInstance>>& out) {
  TabMap tabs;
  qv::CObjectPtr<TabInstance> active;
  {
    qv::CLockGuard guard(m_windowLock);
    std::lock_guard<std::mutex> state(m_stateLock);
    m_closed.store(true, std::memory_order_release);
    active = std::move(m_activeTab);
    tabs.swap(m_tabs);
    for (auto& entry : tabs) {
      if (entry.second) entry.second->MarkDetached();
    }
  }
  active.Release();
  out.reserve(out.size() + tabs.size());
  for (auto& entry : tabs) {
    if (entry.second) out.push_back(std::move(entry.second));
  }
}

// The tabs are closed from a private list with neither lock held, so they can call back into the
// window.
void BrowserInstance::CloseAll() {
  std::vector<qv::CObjectPtr<TabInstance>> tabs;
  DetachTabs(tabs);
  TabInstance::CloseTabs(tabs);
}

// Without a usable stored window, takes the parent of the active tab's window and stores it for
// later calls. The desktop window counts as no browser window.
bool BrowserInstance::HasBrowserWindow() {
  HWND frame = GetBrowserWindow();
  if (frame != nullptr && frame != GetDesktopWindow()) return true;
  qv::CObjectPtr<TabInstance> active;
  if (SUCCEEDED(GetActiveTab(active.Receive()))) {
    HWND tabWindow = active->GetTabWindow();
    if (tabWindow != nullptr) {
      HWND parent = GetParent(tabWindow);
      SetBrowserWindow(parent);
      return parent != nullptr && parent != GetDesktopWindow();
    }
  }
  return false;
}
