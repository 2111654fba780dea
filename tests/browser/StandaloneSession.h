// A session of the browser model outside the test fixtures, for fuzz targets and benchmarks: the
// registry in memory, no installation (no settings, no feature manager), the framework host made
// through the module's factory, and no page or surface layer.
#pragma once

#include <windows.h>

#include <cstdlib>

#include "ModuleObjectFactory.h"
#include "PluginManager.h"
#include "TLK_FeatureManager.h"
#include "qvKorModuleLifetimeMgrImpl.h"

namespace browsersession {

inline qv::Result ModuleFactory(const GUID& objectId, qv::IObject** out) {
  if (objectId != CLSID_FrameworkHost) return qv::Result::InvalidArgument;
  auto* factory = new CModuleObjectFactory(&CModuleObjectFactory::CreateInstanceFrameworkHost);
  factory->AddRef();
  *out = static_cast<qv::IHostedObjectFactory*>(factory);
  return qv::Result::Ok;
}

inline void PrepareProcess() {
  qvp::SetConfigFolder(qvp::ConfigKey::RegistryDir, ":memory:");
  PluginManager::SetFactoryForTest(&ModuleFactory);
  // What the first tab of a process makes once and keeps: the module's lifetime manager and the
  // feature manager's answer.
  qv::GetModuleLifetimeMgr();
  tlk::IsFeatureAvailable();
}

// The broker and its loaded manager; Close shuts the session down.
class CSession {
 public:
  bool Open() {
    m_broker = PluginManagerBroker::GetInstance(nullptr);
    return m_broker != nullptr && SUCCEEDED(m_broker->GetPluginManager(m_manager.Receive()));
  }
  void Close() {
    if (m_manager) m_manager->Shutdown();
    m_manager.Release();
    if (m_broker != nullptr) m_broker->Release();
    m_broker = nullptr;
  }
  PluginManager* Manager() { return m_manager.Get(); }

 private:
  PluginManagerBroker* m_broker = nullptr;
  qv::CObjectPtr<PluginManager> m_manager;
};

}  // namespace browsersession
