// The framework host's contexts (one per browser tab) and its feature plug-in loader.
#pragma once

#include <map>
#include <memory>

#include "FeaturePlugInLoader.h"
#include "IFrameworkRuntimeSrvc.h"
#include "IServiceRegistry.h"
#include "qvCriticalSection.h"

class CContextRecord;

class CPlugInContextManager {
 public:
  CPlugInContextManager() = default;
  virtual ~CPlugInContextManager();
  CPlugInContextManager(const CPlugInContextManager&) = delete;
  CPlugInContextManager& operator=(const CPlugInContextManager&) = delete;

  virtual uint32_t GetContextCount();

  HRESULT Initialize(IServiceRegistry* registry, IFrameworkRuntimeControl* control);
  void Uninitialize();
  HRESULT CreateContext(uint32_t contextId);
  // The record of a context; false when absent. The record is shared: it stays valid for its
  // holder while another thread removes the context, and is destroyed with its last holder.
  bool FindContext(uint32_t contextId, std::shared_ptr<CContextRecord>* record);
  // Removes the context from the map and gives its record; false when absent.
  bool RemoveContext(uint32_t contextId, std::shared_ptr<CContextRecord>* record);
  bool IsInitialized() const { return m_registry != nullptr; }
  IFrameworkRuntimeControl* GetControl() const { return m_control; }
  CFeaturePlugInLoader& GetLoader() { return m_loader; }

 private:
  qv::CCriticalSection m_lock;
  std::map<uint32_t, std::shared_ptr<CContextRecord>> m_contexts;
  CFeaturePlugInLoader m_loader;
  IServiceRegistry* m_registry = nullptr;  // one reference
  IFrameworkRuntimeControl* m_control = nullptr;
};
