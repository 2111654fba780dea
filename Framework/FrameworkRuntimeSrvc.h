// The framework's global service of run-time facts and product settings, with a start-up cache
// and a private copy of the settings for when the settings service cannot be reached.
#pragma once

#include <atlstr.h>

#include <atomic>
#include <map>

#include "IFrameworkRuntimeSrvc.h"
#include "qvCriticalSection.h"
#include "qvHostedObject.h"
#include "qvThreadPoolTimer.h"
#include "qvWString.h"

class FrameworkRuntimeSrvc : public qv::CHostedObject,
                             public IFrameworkRuntimeSrvc,
                             public IFrameworkRuntimeControl,
                             public qv::CThreadPoolTimer {
 public:
  // A new service for `browserKind` with one reference; E_OUTOFMEMORY.
  static HRESULT Create(uint32_t browserKind, FrameworkRuntimeSrvc** out);
  // The start-up period in 100-ns units, negative for a relative due time (tests shorten it).
  static void SetStartupPeriodForTest(LONGLONG dueTime);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()
  HRESULT GetBrowserKind(uint32_t* kind) override;
  HRESULT LookupName(const WCHAR* name, uint32_t* value) override;
  HRESULT IsPrimaryContext(uint32_t contextId, bool* primary) override;
  HRESULT SetRuntimeValue(uint32_t value) override;
  HRESULT GetRuntimeValue(uint32_t* value) override;
  HRESULT GetContextCount(uint32_t* count) override;
  HRESULT GetSettings(const WCHAR* key, qv::ISettingsKey** settings) override;

  HRESULT SetNameMap(NameMap** map) override;
  HRESULT SetPrimaryContext(uint32_t contextId) override;
  HRESULT SetContextManager(CPlugInContextManager* manager) override;

  IFrameworkRuntimeControl* GetControl() { return this; }
  // The private copy's path while it is open (empty otherwise).
  CStringW GetPrivateStorePath();

  void Uninitialize() override;

 protected:
  void OnSignaled(HANDLE cancelEvent, bool timedOut) override;

 private:
  explicit FrameworkRuntimeSrvc(uint32_t browserKind) : m_browserKind(browserKind) {}
  ~FrameworkRuntimeSrvc() override;

  HRESULT EnsureSettingsManager();
  bool IsSettingsServiceAvailable();
  HRESULT OpenPrivateStore();
  void ClosePrivateStore();
  void ClearCache();
  HRESULT CreateSettingsObject(const GUID& objectId, const GUID& interfaceId, void** out);

  std::atomic<uint32_t> m_browserKind;
  NameMap* m_nameMap = nullptr;  // owned, under the lock
  std::atomic<uint32_t> m_primaryContext{NO_CONTEXT_ID};
  std::atomic<uint32_t> m_runtimeValue{0};
  std::atomic<CPlugInContextManager*> m_contextManager{nullptr};
  qv::ISettingsManager* m_settingsManager = nullptr;
  qv::ISettingsManager* m_privateStore = nullptr;
  CStringW m_privateStorePath;
  qv::CCriticalSection m_lock;
  std::map<qv::WString, qv::ISettingsKey*> m_settingsCache;  // one reference each
  bool m_cachingEnabled = true;
  bool m_timerStarted = false;

  static constexpr uint32_t NO_CONTEXT_ID = 0xFFFFFFFFu;
};
