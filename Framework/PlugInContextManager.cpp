/*
 * Keeps the map from context id to shared record and drives the plug-in loader. Initialize must
 * have stored a registry before CreateContext can make records. Uninitialize, which the destructor
 * also runs, closes the records, then unloads the plug-ins and gives up the registry last.
 */
#include "PlugInContextManager.h"

#include <exception>

#include "RulesEngineSrvc.h"
#include "qvKorErrorInstance.h"
#include "qvLockGuard.h"
#include "qvTrace.h"

CPlugInContextManager::~CPlugInContextManager() { Uninitialize(); }

uint32_t CPlugInContextManager::GetContextCount() {
  qv::CLockGuard guard(m_lock);
  return static_cast<uint32_t>(m_contexts.size());
}

HRESULT CPlugInContextManager::Initialize(IServiceRegistry* registry, IFrameworkRuntimeControl* control) {
  if (registry != nullptr) {
    // The new reference is taken before the old one is released, so passing the registry already
    // held cannot drop its last reference in between.
    registry->AddRef();
  }
  if (m_registry != nullptr) {
    m_registry->Release();
  }
  m_registry = registry;
  if (registry == nullptr) {
    QV_TRACE_ERROR(10, TEXT("context manager: no registry"));
    return S_OK;
  }
  const HRESULT hr = m_loader.Start(registry, control);
  if (hr != S_OK) {
    QV_TRACE_ERROR(11, TEXT("plug-in loader not started: 0x%08X"), static_cast<unsigned>(hr));
    void* site = nullptr;
    qv::CaptureCodeAddress(&site);
    qv::CErrorInstance().Report(nullptr, site, 0, static_cast<DWORD>(hr), 0, false, true, 1, nullptr);
    return hr;
  }
  m_control = control;
  if (m_control != nullptr) {
    m_control->SetContextManager(this);
  }
  return S_OK;
}

void CPlugInContextManager::Uninitialize() {
  std::map<uint32_t, std::shared_ptr<CContextRecord>> contexts;
  {
    // Only the swap needs the lock. Closing and releasing the records happens outside it, because
    // destroying a record can stop an engine and unregister event sources.
    qv::CLockGuard guard(m_lock);
    contexts.swap(m_contexts);
  }
  for (auto& [contextId, record] : contexts) {
    QV_TRACE_ERROR(20, TEXT("context %u is still open at shut-down"), contextId);
    record->Close();
  }
  contexts.clear();
  if (m_control != nullptr) {
    m_control->SetContextManager(nullptr);
    m_control = nullptr;
  }
  m_loader.UnloadPlugIns();
  m_loader.Release();
  if (m_registry != nullptr) {
    m_registry->Release();
    m_registry = nullptr;
  }
}

HRESULT CPlugInContextManager::CreateContext(uint32_t contextId) {
  if (!IsInitialized()) {
    QV_TRACE_ERROR(30, TEXT("CreateContext %u: not initialised"), contextId);
    return E_FAIL;
  }
  std::shared_ptr<CContextRecord> record;  // one that is not kept goes after the lock
  HRESULT hr = E_FAIL;
  {
    qv::CLockGuard guard(m_lock);
    try {
      CContextRecord* created = nullptr;
      hr = CContextRecord::Create(m_registry, contextId, &created);
      if (hr == S_OK) {
        record.reset(created, &CContextRecord::Destroy);
        // A repeated id keeps the existing record and gives S_FALSE, which is not traced as a
        // failure.
        hr = m_contexts.emplace(contextId, record).second ? S_OK : S_FALSE;
      }
    } catch (const std::exception& e) {
      QV_TRACE_ERROR(31, TEXT("CreateContext %u: %hs"), contextId, e.what());
      hr = E_FAIL;
    }
  }
  if (FAILED(hr)) {
    QV_TRACE_ERROR(32, TEXT("CreateContext %u: 0x%08X"), contextId, static_cast<unsigned>(hr));
  }
  return hr;
}

bool CPlugInContextManager::FindContext(uint32_t contextId, std::shared_ptr<CContextRecord>* record) {
  qv::CLockGuard guard(m_lock);
  auto it = m_contexts.find(contextId);
  if (it == m_contexts.end()) {
    return false;
  }
  *record = it->second;
  return true;
}

// The record is closed while the map lock is held, so its own lock is taken inside that one. Code
// that holds a record's lock must not wait for the manager's, or the two could deadlock.
bool CPlugInContextManager::RemoveContext(uint32_t contextId, std::shared_ptr<CContextRecord>* record) {
  qv::CLockGuard guard(m_lock);
  auto it = m_contexts.find(contextId);
  if (it == m_contexts.end()) {
    return false;
  }
  *record = std::move(it->second);
  m_contexts.erase(it);
  (*record)->Close();
  return true;
}
