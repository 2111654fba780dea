// One browser window as the extension reports it: its tabs by creation id, the active tab and the
// window handle of the browser frame.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "qvCriticalSection.h"
#include "qvHostedObject.h"

class TabInstance;

class BrowserInstance : public qv::CHostedObject, public qv::IObject {
 public:
  static HRESULT Create(uint32_t windowId, uint32_t browserKind, BrowserInstance** out);

  qv::Result QueryInterface(const GUID& id, void** out) override { return QueryNoInterface(id, out); }
  QV_HOSTED_OBJECT_REFCOUNT()
  void Uninitialize() override;

  // Creates the tab when the window does not hold the creation id yet (no lock is held while it
  // is set up), then inserts it by InsertNewTab's rules.
  HRESULT AddTab(uint32_t creationId, TabInstance** out);
  // Inserts a tab made for this window; the first tab of a window without an active tab becomes
  // active. E_FAIL when the creation id is present or the window was closed.
  HRESULT InsertNewTab(TabInstance* tab);
  HRESULT AttachTab(TabInstance* tab);
  // With `close`, the tab publishes its closing event here and is torn down after the window
  // lock is released; the caller must hold no model lock then.
  HRESULT RemoveTabById(int32_t creationId, bool close);
  HRESULT RemoveTab(uint32_t boundTabId);
  HRESULT FindTab(uint32_t boundTabId, TabInstance** out);
  HRESULT GetActiveTab(TabInstance** out);
  HRESULT SetActiveTab(TabInstance* tab);
  void GetTabCount(uint32_t* out);
  // Detaches every tab and tears them down; the window takes no tab afterwards.
  void CloseAll();
  // CloseAll's first half: the window is closed and its tabs, taken out of every lookup, are
  // appended to `out` in creation-id order for the caller to close.
  void DetachTabs(std::vector<qv::CObjectPtr<TabInstance>>& out);
  bool HasBrowserWindow();
  bool IsClosed() const { return m_closed.load(std::memory_order_acquire); }

  uint32_t GetWindowId() const { return m_windowId; }
  uint32_t GetReportedWindowId() const { return m_reportedWindowId.load(std::memory_order_acquire); }
  void SetReportedWindowId(uint32_t id) { m_reportedWindowId.store(id, std::memory_order_release); }
  HWND GetBrowserWindow() const { return m_frameWindow.load(std::memory_order_acquire); }
  void SetBrowserWindow(HWND window) { m_frameWindow.store(window, std::memory_order_release); }
  uint32_t GetBrowserKind() const { return m_browserKind; }

 private:
  typedef std::map<int32_t, qv::CObjectPtr<TabInstance>> TabMap;

  BrowserInstance(uint32_t windowId, uint32_t browserKind) : m_windowId(windowId), m_browserKind(browserKind) {}
  ~BrowserInstance() override;

  const uint32_t m_windowId;
  const uint32_t m_browserKind;
  std::atomic<uint32_t> m_reportedWindowId{0};
  std::atomic<HWND> m_frameWindow{nullptr};
  std::atomic<bool> m_closed{false};
  // Operations that publish tab events run under the window lock, in order; the tab map and the
  // active tab are read by lookups under the leaf state lock only.
  qv::CCriticalSection m_windowLock;
  std::mutex m_stateLock;
  TabMap m_tabs;
  qv::CObjectPtr<TabInstance> m_activeTab;
};
