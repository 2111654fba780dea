// The toolbar of one tab: feature plug-ins register sinks that contribute page fragments, the host
// builds the toolbar page from a template and their fragments, has the extension render it in the
// tab, and hands the page's events to the sinks on the tab thread. It also keeps the toolbar's
// visibility.
#pragma once

#include <windows.h>

#include <atlstr.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IUIElement.h"
#include "IUIHostEventSink.h"
#include "IUIHostSrvc.h"
#include "ToolbarVisibility.h"
#include "UIThreadTaskClient.h"
#include "browser/BrowserModelSite.h"
#include "qvCriticalSection.h"
#include "qvHostedObject.h"
#include "qvIValueCollection.h"
#include "ui/IHTMLWindowEventSink.h"
#include "qvWString.h"

class HTMLWindow;
class IServiceRegistry;
struct UIHostElementEventRecord;
class PluginManager;
class TabInstance;

// A registered sink with the fragments read from its module when it was added. Removing it from
// the host marks it removed; loops over a snapshot of the sinks skip it from then on.
struct UIHostSinkEntry {
  UIHostSinkEntry() = default;
  UIHostSinkEntry(const UIHostSinkEntry&) = delete;
  UIHostSinkEntry& operator=(const UIHostSinkEntry&) = delete;
  // Releases the sink and takes its modules off the resource-module list.
  ~UIHostSinkEntry();

  qv::CObjectPtr<IUIHostEventSink> sink;
  CStringA fullCss;
  CStringA fullBody;
  int32_t fullWidth = 0;
  CStringA compactCss;
  CStringA compactBody;
  int32_t compactWidth = 0;
  HMODULE module = nullptr;
  HMODULE secondModule = nullptr;
  std::atomic<bool> removed{false};
};

// The page templates of this module.
inline constexpr const WCHAR* TOOLBAR_TEMPLATE = TEXT("ZRTOOLBARBASE.HTML");
inline constexpr const WCHAR* MAIN_MENU_TEMPLATE = TEXT("ZRTOOLBARBASE_MAINMENU.HTML");

class UIHostSrvcImpl : public IUIHostSrvc,
                       public IHTMLWindowEventSink,
                       public qv::CHostedObject,
                       public IUIElementOwner,
                       public CUIThreadTaskClient,
                       public ITabToolbarHost {
 public:
  static constexpr uint32_t BROWSER_KIND = 3;

  // A null tab gives E_INVALIDARG; otherwise Initialize's result (E_FAIL for another browser kind),
  // out filled on success only.
  static HRESULT Create(TabInstance* tab, uint32_t browserKind, UIHostSrvcImpl** out);

  // qv::IObject, for every face: the all-zero id and IID_IUIHostSrvc give the primary face.
  qv::Result QueryInterface(const GUID& id, void** out) override;
  uint64_t AddRef() override { return qv::CHostedObject::AddRef(); }
  uint64_t Release() override { return qv::CHostedObject::Release(); }

  // IUIHostSrvc.
  HRESULT GetUIElement(const WCHAR* id, IUIElement** out) override;
  HRESULT Show() override;
  HRESULT AddEventSink(uint32_t order, IUIHostEventSink* sink) override;
  HRESULT RemoveEventSink(IUIHostEventSink* sink) override;
  HRESULT SetResourcePath(const WCHAR* path) override;
  HRESULT SetContentPage(void* module, const WCHAR* page) override;
  HRESULT OpenMainMenu(qv::IObject* owner, const WCHAR* title) override;
  HRESULT SetMainMenuTitle(const WCHAR* title) override;
  HRESULT ShowPage(qv::IObject* owner, bool mainMenu) override;
  HRESULT CloseMainMenu(qv::IObject* owner) override;
  HRESULT GetSurfaceKind(uint32_t* kind) override;
  HRESULT GetCompactState(uint32_t* compact, bool query) override;
  HRESULT GetRect(RECT* out) override;
  HRESULT Reserved(void** out) override;

  // The class operations that follow the interface.
  virtual bool IsActiveTab();
  virtual HRESULT GetBoundTabId(uint32_t* out);
  // Shows the toolbar for the extension's browser-action button, on the tab thread.
  HRESULT ShowSitelumePopup() override;
  HRESULT OnNavigate(const WCHAR* url) override;
  // Hands a script event of the extension bridge to the sinks, on the tab thread. The host takes
  // its own reference; the caller keeps (and releases) its own.
  virtual HRESULT PostBrowserScriptEvent(qv::IKeyValueCollection* data);

  // ITabToolbarHost (the tab and its controller).
  void Uninitialize() override;
  HRESULT ShowToolbar(bool show) override;
  void PostScriptEvent(qv::IKeyValueCollection* event) override { PostBrowserScriptEvent(event); }

  // IHTMLWindowEventSink.
  HRESULT OnElementEvent(IHTMLElement* element, const WCHAR* elementId, uint32_t eventCode, int32_t screenX,
                         int32_t screenY, qv::IObject* event, bool* handled) override;
  HRESULT OnWindowEvent(int32_t screenX, int32_t screenY) override;
  HRESULT OnElementsUpdated(int32_t screenX, int32_t screenY, qv::IIndexValueCollection** elements) override;

  // IUIElementOwner.
  HRESULT OwnerReserved() override { return E_NOTIMPL; }

  using qv::CHostedObject::Initialize;
  HRESULT Initialize(TabInstance* tab);
  HWND GetTabWindow();
  bool IsInitialized() const { return m_initialized.load(std::memory_order_acquire); }
  // The owning tab with a reference, or null.
  qv::CObjectPtr<TabInstance> GetTabInstance();

  // Test seam: the host's visibility.
  int16_t GetVisibilityForTest() const { return m_setting.GetVisibility(); }

 private:
  using SinkMap = std::multimap<uint32_t, std::shared_ptr<UIHostSinkEntry>>;
  using SinkList = std::vector<std::shared_ptr<UIHostSinkEntry>>;

  explicit UIHostSrvcImpl(uint32_t browserKind);
  ~UIHostSrvcImpl() override;

  // The tasks, on the tab thread.
  HRESULT ExecuteTask(uintptr_t kind, void* data) override;
  void DiscardTask(uintptr_t kind, void* data) override;
  void HandleDocumentLoaded(int32_t x, int32_t y);
  HRESULT HandleElementEvent(UIHostElementEventRecord* record);
  void ShowFromBrowserAction();
  void DispatchScriptEvent(qv::IKeyValueCollection* data);
  // OnEvent on each sink in order until one sets handled; the last result.
  HRESULT CallSinks(uint32_t kind, const WCHAR* elementId, IUIElement* element, qv::IObject* data);
  // Takes the tab's content and frame windows from the window at a screen point.
  void UpdateWindowsFromPoint(int32_t x, int32_t y);

  // The page builder: makes the page from the template and the sinks' fragments and renders it
  // when it differs from the page last built.
  HRESULT BuildToolbarHtml();
  HRESULT ApplyMainMenuTitle(const WCHAR* title);
  HRESULT RenderToolbar();
  HRESULT SetTemplate(const WCHAR* name);

  // The visibility setting's show and hide paths.
  void HideToolbar();
  HRESULT HideForPage();

  // Counted copies of the fields that Uninitialize clears, safe on any thread.
  qv::CObjectPtr<PluginManager> Manager();
  qv::CObjectPtr<HTMLWindow> Window();
  qv::CObjectPtr<IUIElement> BrowserAction();
  // The browser-action element, made when there is none.
  HRESULT EnsureBrowserAction(qv::CObjectPtr<IUIElement>& element);

  // The sinks in order, for a loop that may see sinks added or removed meanwhile.
  SinkList SnapshotSinks();
  void ClearSinks();

  qv::CCriticalSection m_initLock;
  qv::CCriticalSection m_surfaceLock;
  qv::CCriticalSection m_sinkLock;

  void* m_contentModule = nullptr;
  qv::WString m_contentPage;
  qv::WString m_resourcePath;

  bool m_rightToLeft = false;
  SinkMap m_sinks;
  bool m_hasSinks = false;
  qv::CObjectPtr<qv::IObject> m_mainMenuOwner;
  qv::WString m_templateName;
  qv::WString m_mainMenuTitle;

  // Page state, under the sink lock.
  bool m_force = false;
  int32_t m_requestedWidth = 0;
  int32_t m_lastWidth = 0;
  int32_t m_fullWidth = 0;
  int32_t m_baseWidth = 0;
  bool m_fullLayout = true;
  // What the page last built was made of: it is rebuilt when any of it changes.
  CStringA m_lastBody;
  CStringA m_lastCss;
  qv::WString m_lastTemplate;
  bool m_lastRightToLeft = false;
  CStringA m_html;
  CStringA m_css;

  // Leaf lock over the references below that Uninitialize drops; nothing is called under it.
  std::mutex m_refsLock;
  qv::CObjectPtr<IUIElement> m_rootElement;
  qv::CObjectPtr<HTMLWindow> m_window;
  std::atomic<bool> m_initialized{false};
  CToolbarVisibilitySetting m_setting;
  std::atomic<uint32_t> m_tabId{0xFFFFFFFF};
  std::atomic<uint32_t> m_windowId{0};
  qv::CObjectPtr<TabInstance> m_tab;
  qv::CObjectPtr<IServiceRegistry> m_registry;
  qv::CObjectPtr<PluginManager> m_manager;
  qv::CObjectPtr<IUIElement> m_browserAction;
  std::atomic<bool> m_registered{false};
  // Set when Uninitialize begins: nothing it drops is made again (under m_refsLock).
  bool m_closing = false;
  std::atomic<uint32_t> m_timerRequest{0};
  // Only the kind this bridge serves initializes.
  const uint32_t m_browserKind;
};

namespace ui {

// Puts CreateToolbarHost into the browser model's site, keeping its other entries.
void InstallToolbarHostSite();

}  // namespace ui
