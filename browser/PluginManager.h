// The session of the browser bridge: boots the browser framework, keeps the browser windows with
// their tabs, the session's configuration answers and the extension's feature map.
#pragma once

#include "bridge/NativeHostMessage.h"  // BROWSER_KIND_CHROME
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "IEventBus.h"
#include "IFrameworkHost.h"
#include "IFrameworkRuntimeSrvc.h"
#include "IServiceRegistry.h"
#include "qvCriticalSection.h"
#include "qvHostedObject.h"
#include "qvIValueCollection.h"
#include "qvIndexValueCollection.h"
#include "qvTrustedModuleLoader.h"
#include "TabCloser.h"
#include "qvWString.h"

class BrowserInstance;
class TabInstance;
class CFeatureSupportSrvcImpl;

// The session's own publisher; nothing is published through it.
class CSessionEventSource {
 public:
  CSessionEventSource() = default;
  virtual ~CSessionEventSource();
  HRESULT Attach(IServiceRegistry* registry);
  void Detach(IServiceRegistry* registry);
  bool IsAttached() const { return m_publisher != nullptr; }

 private:
  IPublisher* m_publisher = nullptr;
};

inline constexpr GUID SESSION_EVENT_TYPE = framework::MakeGuid("A81D9D1D-0AC4-49EF-80BE-1FA24B38FF69");

class PluginManager : public qv::CHostedObject, public qv::IObject {
 public:
  static bool Create(PluginManager** out, qv::IModuleLifetimeMgr* host);

  qv::Result QueryInterface(const GUID& id, void** out) override { return QueryNoInterface(id, out); }
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result Initialize() override { return qv::Result::Ok; }
  void Uninitialize() override { Shutdown(); }

  HRESULT Load();
  void Shutdown();
  bool IsShutDown();

  HRESULT GetFrameworkHost(IFrameworkHost** out);
  HRESULT GetServiceRegistry(IServiceRegistry** out);
  uint32_t GetBrowserKind() const { return m_browserKind.load(std::memory_order_acquire); }

  // Window registry.
  HRESULT GetOrCreateBrowser(int32_t windowId, BrowserInstance** out);
  HRESULT FindBrowser(int32_t windowId, BrowserInstance** out);
  HRESULT RemoveBrowser(int32_t windowId);
  HRESULT MoveTab(int32_t targetWindowId, uint32_t tabId);
  // The tab bound to `tabId`, or one made for it in the window: one tab per id, also when several
  // threads ask at once. The new tab comes back bound.
  HRESULT GetOrCreateTab(int32_t windowId, uint32_t tabId, TabInstance** out);
  HRESULT CreateTab(int32_t windowId, uint32_t tabId, TabInstance** out);
  HRESULT RemoveAllBrowsers();
  // Returns once the tabs that greetings handed over have closed.
  void DrainClosingTabs();
  HRESULT CloseBrowser(int32_t windowId);
  HRESULT ReplaceTab(int32_t windowId, uint32_t oldTabId, uint32_t newTabId);
  HRESULT RemoveTab(int32_t windowId, uint32_t tabId);
  HRESULT SetActiveTab(int32_t windowId, uint32_t tabId);
  HRESULT AttachTab(int32_t windowId, uint32_t tabId);
  HRESULT FindTab(uint32_t tabId, TabInstance** out);
  size_t GetBrowserCount();
  // The lookup index by bound id; a closing tab takes itself out.
  void UnindexTab(TabInstance* tab);
  // The tab that holds the framework context of a creation id, from its set-up to the end of its
  // tear-down: a replaced tab keeps its first id's context, and no other tab may take that id then.
  void HoldContext(uint32_t creationId, TabInstance* tab);
  void ReleaseContext(uint32_t creationId, TabInstance* tab);

  // Configuration.
  HRESULT GetBrowserVersion(uint32_t* major, uint32_t* minor);
  HRESULT GetExtensionId(BSTR* out);
  qv::WString GetExtensionOrigin();
  bool IsToolbarModeOn();
  HRESULT GetLayout(BSTR* out);
  bool GetToolbarVisibleSetting();
  HRESULT GetUserSid(qv::WString& out);
  HRESULT SaveSettings(qv::ISettingsKey* key);
  // The key of the settings manager that SaveSettings commits through, made when it does not
  // exist yet (nothing is stored before a commit).
  HRESULT CreateSettingsKey(const WCHAR* path, qv::ISettingsKey** out);
  HRESULT RegisterChromeDir();

  // Features the extension supports.
  HRESULT SetSupportedFeatures(qv::IIndexValueCollection* features);
  HRESULT IsFeatureSupported(int32_t number, bool* out);

  // Test seams: the module file whose folder becomes "CHROMEDIR", and the framework factory.
  typedef qv::Result (*FactoryFn)(const GUID& objectId, qv::IObject** out);
  static void SetFactoryForTest(FactoryFn factory);
  // Test seam: called where a tab's creation has its reservation and is about to start the tab's
  // thread, and where a shutdown is about to wait for such creations.
  enum class TestStage { TabStarts, ShutdownAwaitsCreations };
  typedef void (*StageHookFn)(TestStage stage);
  static void SetStageHookForTest(StageHookFn hook);

 private:
  struct CPendingTab;
  typedef std::map<int32_t, qv::CObjectPtr<BrowserInstance>> WindowMap;

  PluginManager() = default;
  ~PluginManager() override;

  // Until the creations under way at a shutdown have ended, within the shutdown's bound.
  void AwaitCreations(const std::vector<std::shared_ptr<CPendingTab>>& creations);
  HRESULT GetOrCreateBrowserLocked(int32_t windowId, BrowserInstance** out);
  void InsertWindow(int32_t windowId, BrowserInstance* browser);
  void EraseWindow(int32_t windowId);
  HRESULT FindTabLocked(uint32_t tabId, TabInstance** out);
  HRESULT EnsureSettingsManager(qv::ISettingsManager** out);

  std::atomic<uint32_t> m_browserKind{0};
  qv::CObjectPtr<IFrameworkHost> m_frameworkHost;
  qv::CObjectPtr<IServiceRegistry> m_serviceRegistry;
  std::mutex m_fieldLock;  // leaf: framework host, registry and the strings
  CSessionEventSource m_sessionSource;
  qv::WString m_extensionId;
  qv::WString m_extensionOrigin;
  bool m_extensionIdSet = false;

  std::atomic<uint32_t> m_versionMajor{0};
  std::atomic<uint32_t> m_versionMinor{0};
  std::mutex m_sidLock;
  qv::WString m_userSid;
  std::atomic<uint8_t> m_toolbarVisible{255};

  // Operations on the registry run under m_registryLock; the map itself is read by lookups under
  // the leaf m_indexLock only, so subscribers that look tabs up never wait for an operation.
  qv::CCriticalSection m_registryLock;
  std::mutex m_indexLock;
  WindowMap m_windows;
  std::map<uint32_t, std::shared_ptr<CPendingTab>> m_pending;
  // Every registered tab under its bound id, read under a shared lock so lookups run side by side.
  std::shared_mutex m_tabIndexLock;
  std::multimap<uint32_t, qv::CObjectPtr<TabInstance>> m_tabIndex;
  // The id each indexed tab is filed under, so that taking a tab out does not walk every tab.
  std::unordered_map<TabInstance*, uint32_t> m_tabIndexKeys;
  void IndexTab(uint32_t boundId, TabInstance* tab);
  // A tab per creation id whose context it holds (leaf lock).
  std::mutex m_holderLock;
  std::map<uint32_t, qv::CObjectPtr<TabInstance>> m_contextHolders;
  qv::CObjectPtr<TabInstance> GetContextHolder(uint32_t creationId);
  // The tabs of every window at a host's greeting close there, not on the greeting's thread.
  CTabCloser m_closer;
  std::atomic<bool> m_shutDown{false};
  std::atomic<bool> m_selfReferenced{false};

  qv::CCriticalSection m_featureLock;
  std::map<uint64_t, bool> m_features;
  qv::CObjectPtr<CFeatureSupportSrvcImpl> m_featureService;

  std::mutex m_settingsLock;
  std::unique_ptr<qv::CSettingsManagerLoader> m_settingsLoader;
  qv::CObjectPtr<qv::ISettingsManager> m_settingsManager;
};

class PluginManagerBroker : public qv::CHostedObject, public qv::IObject {
 public:
  // The process-wide broker with one reference, created and loaded by the first call.
  static PluginManagerBroker* GetInstance(qv::IModuleLifetimeMgr* host);

  qv::Result QueryInterface(const GUID& id, void** out) override { return QueryNoInterface(id, out); }
  uint64_t AddRef() override;
  uint64_t Release() override;
  qv::Result Initialize() override;
  void Uninitialize() override;
  HRESULT GetPluginManager(PluginManager** out);

  // Test seam: whether a broker lives now.
  static bool HasInstanceForTest();

 private:
  PluginManagerBroker() = default;
  ~PluginManagerBroker() override = default;

  qv::CObjectPtr<PluginManager> m_manager;
};

// The process's manager with a reference, or null (no broker or no manager).
HRESULT GetSessionPluginManager(PluginManager** out);

// Registry readers below the product-silo root.
namespace zrSiloHelper {
HRESULT GetToolbarVisible(DWORD* out);
HRESULT GetExtensionId(qv::WString& out);
}  // namespace zrSiloHelper

HRESULT QueryFrameworkRuntimeSrvc(qv::CObjectPtr<IFrameworkRuntimeSrvc>& out, IServiceRegistry* registry);
HRESULT SendProxyChannelCommand(qv::IKeyValueCollection* command);
// "120.0.6099.130" → 120 and 0 ... the first two non-empty pieces; false with fewer than two (the
// first, when found, is still given).
// Upper-case hexadecimal digits of `value`, at least `digits` of them (leading zeros).
qv::WString HexText(uint64_t value, int digits);
bool ParseVersionText(const WCHAR* text, uint32_t* major, bool* haveMajor, uint32_t* minor);
