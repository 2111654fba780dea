// The information bar of one tab: a plug-in's HTML page that the extension renders in the tab.
// The bar loads the page from the plug-in's module, renders it through its HTML window (type 1),
// runs its delayed show and its event handling on the tab thread, and turns the extension's
// reports about the page into calls on the plug-in's content.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "IHTMLWindowEventSink.h"
#include "IInfoBarContent.h"
#include "IInfoBarSvc.h"
#include "IUIElement.h"
#include "UIThreadTaskClient.h"
#include "browser/BrowserModelSite.h"
#include "qvCriticalSection.h"
#include "qvHostedObject.h"

class HTMLWindow;
class IServiceRegistry;
class PluginManager;
class TabInstance;

// The tab's face of the bar, with the tab's shutdown under a name of its own: the counted base's
// Uninitialize is the last release's clean-up.
class CInfoBarTabFace : public ITabInfoBar {
 public:
  void Uninitialize() final { UninitializeBar(); }
  virtual HRESULT UninitializeBar() = 0;

 protected:
  ~CInfoBarTabFace() = default;
};

class InfoBarSvcImpl : public IInfoBarSvc,
                       public IHTMLWindowEventSink,
                       public qv::CHostedObject,
                       public IUIElementOwner,
                       public CUIThreadTaskClient,
                       public CInfoBarTabFace {
 public:
  // Task kinds on the bar's task client.
  static constexpr uintptr_t TASK_DELAYED_SHOW = 0;
  static constexpr uintptr_t TASK_WINDOW_EVENT = 1;
  static constexpr uintptr_t TASK_ELEMENT_EVENT = 2;
  static constexpr uint32_t SHOW_DELAY_MS = 500;
  static constexpr uint32_t SURFACE_KIND = 2;

  // A new bar (tab id 0xFFFFFFFF, nothing held) with one reference. E_OUTOFMEMORY.
  static HRESULT Create(uint32_t browserKind, InfoBarSvcImpl** out);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  uint64_t AddRef() override { return qv::CHostedObject::AddRef(); }
  uint64_t Release() override { return qv::CHostedObject::Release(); }

  // IInfoBarSvc.
  HRESULT Show() override;
  HRESULT Hide() override;
  HRESULT GetUIElement(const WCHAR* id, IUIElement** out) override;
  HRESULT Refresh() override;
  HRESULT GetSurfaceKind(uint32_t* out) override;
  HRESULT IsVisible(bool* out) override;
  HRESULT SetContent(void* unused, IInfoBarContent* content) override;
  HRESULT ClearContent() override;
  HRESULT GetRect(RECT* out) override;

  // The tab's calls: set-up on the tab thread, shutdown after the tab thread ended.
  using qv::CHostedObject::Initialize;
  HRESULT Initialize(TabInstance* tab) override;
  HRESULT UninitializeBar() override;
  void MarkForReshow() override;

  // The window's events, on the proxy's worker.
  HRESULT OnElementEvent(IHTMLElement* element, const WCHAR* elementId, uint32_t eventCode, int32_t screenX,
                         int32_t screenY, qv::IObject* event, bool* handled) override;
  HRESULT OnWindowEvent(int32_t screenX, int32_t screenY) override;
  HRESULT OnElementsUpdated(int32_t screenX, int32_t screenY, qv::IIndexValueCollection** elements) override;

  // The owner face of the bar's UI elements.
  HRESULT OwnerReserved() override { return E_NOTIMPL; }

  static bool MapEventCode(uint32_t code, qv::IObject* event, uint32_t* kind);

  // The bar's window (one reference) or null; the html it keeps; whether a delayed show waits.
  HTMLWindow* GetWindow();
  std::string GetHtml();
  bool IsShowPending();

 protected:
  HRESULT ExecuteTask(uintptr_t kind, void* data) override;
  void DiscardTask(uintptr_t kind, void* data) override;

 private:
  struct WindowEventRecord;
  struct ElementEventRecord;

  explicit InfoBarSvcImpl(uint32_t browserKind);
  ~InfoBarSvcImpl() override;

  HRESULT ShowNow();
  HRESULT OpenWindow();
  HRESULT MakeWindow();
  HRESULT RenderBar();
  HRESULT CloseBar();
  // With m_lock held: closes the window; a bar that was shown hands its content back, for the
  // caller to tell outside the lock.
  HRESULT CloseBarLocked(qv::CObjectPtr<IInfoBarContent>* closedContent, qv::CObjectPtr<IUIElement>& root);
  HRESULT GetRootElement(IHTMLElement** out);
  void HandleWindowEvent();
  void HandleElementEvent(ElementEventRecord* record);
  // Cancels a pending delayed show; false when it could not be cancelled. The caller holds the lock.
  bool CancelDelayedShowLocked();
  // The content with one reference, taken under the lock.
  qv::CObjectPtr<IInfoBarContent> TakeContent();
  static void FreeRecord(uintptr_t kind, void* data);

  uint32_t m_tabId = 0xFFFFFFFFu;
  uint32_t m_windowId = 0;
  qv::CObjectPtr<IServiceRegistry> m_registry;
  qv::CObjectPtr<IUIElement> m_rootElement;
  bool m_reshowMark = false;
  qv::CObjectPtr<TabInstance> m_tab;
  qv::CObjectPtr<PluginManager> m_manager;
  bool m_registered = false;
  qv::CObjectPtr<HTMLWindow> m_window;
  bool m_shown = false;
  qv::CObjectPtr<IInfoBarContent> m_content;
  std::string m_html;
  uint32_t m_timer = 0;
  qv::CCriticalSection m_lock;
  const uint32_t m_browserKind;
};
