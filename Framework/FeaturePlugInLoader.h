// The feature plug-in loader: reads the plug-in list below the product silo, creates the plug-ins
// by priority at the first context and tells them of every context.
#pragma once

#include <atlstr.h>

#include <map>
#include <memory>
#include <vector>

#include "IFrameworkHost.h"
#include "IFrameworkRuntimeSrvc.h"
#include "qvCriticalSection.h"

struct FeaturePlugInRecord {
  CStringW path;  // expanded
  CStringW name;  // the subkey name, lower case
  CStringW clsid;
};

typedef NameMap FeaturePlugInLoadStatus;

class CFeaturePlugInLoader {
 public:
  CFeaturePlugInLoader() = default;
  virtual ~CFeaturePlugInLoader();
  CFeaturePlugInLoader(const CFeaturePlugInLoader&) = delete;
  CFeaturePlugInLoader& operator=(const CFeaturePlugInLoader&) = delete;

  HRESULT Start(IServiceRegistry* registry, IFrameworkRuntimeControl* control);
  HRESULT ReadPlugInList();
  HRESULT LoadPlugIns();
  HRESULT CreatePlugIn(qv::CObjectPtr<IFeaturePlugIn>& holder, const WCHAR* path, const GUID& objectId);
  HRESULT OnContextCreated(uint32_t contextId);
  HRESULT OnContextDestroyed(uint32_t contextId);
  void UnloadPlugIns();
  static void RecordLoadStatus(FeaturePlugInLoadStatus* map, const WCHAR* name, HRESULT result);

  // Forgets the control link and lets the registry go (the host's shut-down).
  void Release();
  size_t GetLoadedCount();

 private:
  HRESULT AddRecord(uint32_t priority, const CStringW& rawPath, const CStringW& name, const CStringW& clsid);

  std::multimap<uint32_t, FeaturePlugInRecord> m_records;
  std::vector<qv::CObjectPtr<IFeaturePlugIn>> m_plugIns;
  std::vector<uint32_t> m_contexts;
  IServiceRegistry* m_registry = nullptr;  // one reference
  IFrameworkRuntimeControl* m_control = nullptr;
  qv::CCriticalSection m_lock;
};
