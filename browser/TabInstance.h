// One browser tab: a framework context of its own (the creation id), its per-tab services and
// event sources, and a thread with a hidden window on which its set-up and its surfaces' tasks
// run.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "BrowserModelSite.h"
#include "Helpers/EventSources.h"
#include "qvCriticalSection.h"
#include "qvHostedObject.h"
#include "qvIValueCollection.h"
#include "qvWString.h"

class BrowserInstance;
class PluginManager;
class TabDocumentSrvcImpl;
class BrControllerSrvcImpl;
class IDOMDocument;
class IScriptManager;



class TabInstance : public qv::CHostedObject, public qv::IObject {
 public:
  class TabThread;
  class TabMessageWindow;

  static HRESULT Create(BrowserInstance* browser, uint32_t tabId, uint32_t browserKind, TabInstance** out);

  qv::Result QueryInterface(const GUID& id, void** out) override { return QueryNoInterface(id, out); }
  QV_HOSTED_OBJECT_REFCOUNT()

  using qv::CHostedObject::Initialize;
  HRESULT Initialize(PluginManager* manager, BrowserInstance* browser);
  HRESULT SetUp();
  // Sets closing and publishes the closing event under one hold of the tab lock; the later
  // Uninitialize publishes nothing again. A tab removed from its window names its document; one
  // closed with its whole window (Uninitialize's own closing event) names none.
  void BeginClose(bool withDocument);
  // Stops the thread (without the tab lock) and removes services, sources and the context. Also
  // the last release's hook; only the first run does anything, so a later tab of the same id
  // never loses its context to an old one.
  void Uninitialize() override;
  // Closes tabs that left their windows together: their closing events in order, then every
  // thread asked to end at once, then each torn down, so the threads end side by side.
  static void CloseTabs(std::vector<qv::CObjectPtr<TabInstance>>& tabs);
  // Taken out of the lookups: its window let it go and it is about to close.
  void MarkDetached() { m_detached.store(true, std::memory_order_release); }
  bool IsDetached() const { return m_detached.load(std::memory_order_acquire) || IsClosing(); }

  // Ids and links.
  uint32_t GetCreationId() const { return m_creationId; }
  uint32_t GetBoundTabId() const { return m_boundTabId.load(std::memory_order_acquire); }
  void SetBoundTabId(uint32_t id) { m_boundTabId.store(id, std::memory_order_release); }
  uint32_t GetBrowserKind() const { return m_browserKind; }
  HRESULT GetBrowserInstance(BrowserInstance** out);
  HRESULT SetBrowserInstance(BrowserInstance* browser);
  HRESULT GetPluginManager(PluginManager** out);
  qv::CCriticalSection& GetTabLock() { return m_tabLock; }
  DWORD GetTabThreadId() const { return m_threadId.load(std::memory_order_acquire); }
  bool IsClosing() const { return m_closing.load(std::memory_order_acquire); }
  bool IsInitialized() const { return m_initialized.load(std::memory_order_acquire); }

  // Plain accessors.
  HWND GetTabWindow() const { return m_tabWindow.load(std::memory_order_acquire); }
  void SetTabWindow(HWND window);
  void IsIncognito(bool* out);
  void SetIncognito(bool incognito) { m_incognito.store(incognito, std::memory_order_release); }
  void GetTopLevelWindow(HWND* out);
  void SetWindowType(const WCHAR* text);
  void GetWindowType(qv::WString& out);
  HRESULT RefreshPage();
  void PostScriptEvent(qv::IKeyValueCollection* event);
  void SetBarsStale(bool stale) { m_barsStale.store(stale, std::memory_order_release); }
  bool AreBarsStale() const { return m_barsStale.load(std::memory_order_acquire); }
  qv::WString GetTabUrl();
  TabDocumentSrvcImpl* GetTabDocumentService() const { return m_documentService; }
  BrControllerSrvcImpl* GetController() const { return m_controller; }
  ITabToolbarHost* GetToolbarHost() const { return m_toolbarHost; }
  ITabInfoBar* GetInfoBar() const { return m_infoBar; }

  // Navigation and document events.
  HRESULT OnNavEvent(const WCHAR* url, bool topLevel, bool beginNav, uint64_t frameId, uint32_t windowId,
                     const WCHAR* collectionData);
  HRESULT OnDocumentComplete(uint32_t frameId, bool topLevel, const WCHAR* url);
  HRESULT OnDOMContentLoaded(IScriptManager* scriptManager, uint32_t frameId, IDOMDocument* document, bool topLevel,
                             const WCHAR* url);
  HRESULT OnSubmit(qv::IObject* document, qv::IObject* form, const WCHAR* text);
  HRESULT OnChromeCallback(const WCHAR* name, qv::IObject* arguments, qv::IObject* document, VARIANT* result);
  HRESULT ShowKeepChangeDialog(uint32_t dialogType);
  HRESULT OnFormFillResult(const WCHAR* verifiedData);
  // The element comes as the extension's JSON text of it; the frame id is the event's value.
  HRESULT OnFormEvent(uint64_t frameId, const WCHAR* eventName, const WCHAR* elementJson);
  // The move from the legacy extension; uses none of the tab's state.
  HRESULT UninstallLegacyExtension();
  HRESULT FireTabEvent(uint32_t kind);
  HRESULT FireNavigationEvent(bool begin, const WCHAR* url);
  HRESULT FireSyntheticDocumentComplete(const WCHAR* url);
  HRESULT FireSyntheticDOMContentLoaded(const WCHAR* url);
  HRESULT RefreshBars();
  void FindTabWindowFromPoint(int32_t x, int32_t y);
  HRESULT ShowSitelumePopup();
  HRESULT OnTabUpdated(bool loading, bool complete, const WCHAR* url, IScriptManager* scriptManager);

  // Tab threads whose stop timed out, freed once they ended; waits up to `timeoutMs` for each.
  static void ReapDetachedThreads(DWORD timeoutMs);
  static size_t GetDetachedThreadCountForTest();
  // Test seams: the stop time of tab threads, and the process-wide first-tab flag.
  static void SetStopTimeoutForTest(DWORD timeoutMs);
  static void ResetFirstTabForTest();

 private:
  TabInstance(uint32_t creationId, uint32_t browserKind) : m_creationId(creationId), m_browserKind(browserKind) {}
  ~TabInstance() override;

  // Publishing a tab event under the tab lock; the caller holds it.
  void PublishTabEventLocked(uint32_t kind, uint32_t value, qv::IObject* object, const qv::WString& text);
  uint32_t WindowTabCount();
  void TearDown();
  void StopThread();
  // Asks the thread to end without waiting for it.
  void RequestThreadStop();
  HRESULT NewDocument(uint32_t windowId, uint64_t frameId, const WCHAR* snapshot, IDOMDocument** out);
  void SetControllerDocument(const WCHAR* url, bool setUrl, IDOMDocument* document, bool setDocument);
  void RunSyntheticNavigation(const WCHAR* url);
  bool PublishTopLevelBegin(const WCHAR* url, uint64_t frameId);

  const uint32_t m_creationId;
  uint32_t m_browserKind;
  std::atomic<uint32_t> m_boundTabId{0};
  std::atomic<HWND> m_tabWindow{nullptr};
  std::atomic<bool> m_incognito{false};
  std::atomic<bool> m_barsStale{false};
  std::atomic<bool> m_closing{false};
  std::atomic<bool> m_detached{false};
  std::atomic<bool> m_initialized{false};
  // Whether this tab made its framework context: a tab whose id is still in use by a tab being torn
  // down cannot make it, and must then leave that tab's context alone.
  std::atomic<bool> m_ownsContext{false};
  std::atomic<DWORD> m_threadId{0};
  bool m_firstNavigationPublished = false;
  bool m_activationFollowUp = false;
  bool m_closedEventPublished = false;
  bool m_torndown = false;
  bool m_threadDetached = false;

  qv::WString m_windowType;
  qv::WString m_tabUrl;
  uint16_t m_navigationCount = 0;
  qv::WString m_lastUpdatedUrl;
  uint16_t m_navigationCountAtLoading = 0;

  std::mutex m_linkLock;  // leaf: the browser window link
  BrowserInstance* m_browser = nullptr;  // one reference
  PluginManager* m_manager = nullptr;    // one reference, until destruction

  TabDocumentSrvcImpl* m_documentService = nullptr;
  BrControllerSrvcImpl* m_controller = nullptr;
  ITabToolbarHost* m_toolbarHost = nullptr;
  ITabInfoBar* m_infoBar = nullptr;

  CTabNavigationEventSource m_navigationSource;
  CFormSubmitEventSource m_formSubmitSource;
  CTabEventSource m_tabEventSource;
  CChromeCallbackEventSource m_callbackSource;
  CFormFillResultEventSource m_formFillResultSource;
  CFormElementEventSource m_formElementSource;
  CGuidedFlowEventSource m_guidedFlowSource;

  TabThread* m_thread = nullptr;  // one reference
  qv::CCriticalSection m_tabLock;
  // Serializes whole closes: a second close of the tab returns once the first one has finished.
  qv::CCriticalSection m_closeLock;
};
