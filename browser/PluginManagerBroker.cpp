/*
 * Keeps one broker per process, which in turn holds the session's PluginManager. The first
 * GetInstance creates and loads both under BrokerLock; later calls only add a reference, and the
 * last Release clears g_broker so that a following call starts afresh. Callers that want just the
 * manager go through GetSessionPluginManager, which holds the broker only for the length of the
 * call.
 */
#include <new>

#include "PluginManager.h"
#include "qvExceptionInfo.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvLockGuard.h"

namespace {

// Serializes the first creation and every count change of the broker.
qv::CCriticalSection& BrokerLock() {
  static qv::CCriticalSection lock;
  return lock;
}
PluginManagerBroker* g_broker = nullptr;

}  // namespace

PluginManagerBroker* PluginManagerBroker::GetInstance(qv::IModuleLifetimeMgr* host) {
  qv::CLockGuard guard(BrokerLock());
  if (g_broker != nullptr) {
    // AddRef enters the same lock again, so the lock must be re-entrant.
    g_broker->AddRef();
    return g_broker;
  }
  PluginManagerBroker* broker = new (std::nothrow) PluginManagerBroker();
  if (broker == nullptr) return nullptr;
  if (qv::Failed(broker->Initialize())) {
    broker->Uninitialize();
    delete broker;
    return nullptr;
  }
  if (host != nullptr) broker->Attach(host);
  g_broker = broker;
  broker->AddRef();
  return broker;
}

bool PluginManagerBroker::HasInstanceForTest() {
  qv::CLockGuard guard(BrokerLock());
  return g_broker != nullptr;
}

uint64_t PluginManagerBroker::AddRef() {
  qv::CLockGuard guard(BrokerLock());
  return m_refCount.fetch_add(1) + 1;
}

uint64_t PluginManagerBroker::Release() {
  uint64_t left = 0;
  {
    qv::CLockGuard guard(BrokerLock());
    left = m_refCount.fetch_sub(1) - 1;
    // Cleared under the lock, so GetInstance cannot revive a broker whose count has reached zero;
    // the destruction itself runs after the lock is left.
    if (left == 0 && g_broker == this) g_broker = nullptr;
  }
  if (left == 0) DestroyAndUnlock();
  return left;
}

qv::Result PluginManagerBroker::Initialize() {
  try {
    if (!PluginManager::Create(m_manager.Receive(), GetHost())) return static_cast<qv::Result>(0x80010201);
    if (FAILED(m_manager->Load())) {
      // What the failed load made goes with the broker, so nothing of it outlives the failure.
      m_manager->Shutdown();
      return static_cast<qv::Result>(0x8001FFFF);
    }
    return static_cast<qv::Result>(0);
  } catch (...) {
    qv::TraceCaughtException(TEXT("exception"), TEXT("PluginManagerBroker::Initialize"));
    return static_cast<qv::Result>(0x80010201);
  }
}

void PluginManagerBroker::Uninitialize() {
  m_manager.Release();
}

HRESULT PluginManagerBroker::GetPluginManager(PluginManager** out) {
  if (out == nullptr) return E_POINTER;
  // Whatever `*out` holds is released first, so the caller must pass a pointer that is null or
  // owns a reference.
  if (*out != nullptr) {
    (*out)->Release();
    *out = nullptr;
  }
  if (!m_manager) return E_POINTER;
  *out = m_manager.Get();
  (*out)->AddRef();
  return S_OK;
}

HRESULT GetSessionPluginManager(PluginManager** out) {
  *out = nullptr;
  PluginManagerBroker* broker = PluginManagerBroker::GetInstance(qv::GetModuleLifetimeMgr());
  if (broker == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = broker->GetPluginManager(out);
  // The manager has its own reference by now and does not depend on the broker's.
  broker->Release();
  if (SUCCEEDED(hr) && *out == nullptr) hr = E_FAIL;
  return FAILED(hr) ? E_FAIL : S_OK;
}
