/*
 * Registers one object with the framework's service registry and passes each feature question on
 * to the plugin manager, which holds the answers. Creation and registration are one step, so a
 * caller gets either a registered service or a failure. The service and the manager hold
 * references to each other, so Unregister alone does not free them: the manager has to let go of
 * the service too.
 */
#include "FeatureSupportSrvcImpl.h"

#include <new>

#include "PluginManager.h"
#include "qvKorErrorInstance.h"
#include "qvTrace.h"

HRESULT CFeatureSupportSrvcImpl::Create(PluginManager* manager, CFeatureSupportSrvcImpl** out) {
  *out = nullptr;
  CFeatureSupportSrvcImpl* service = new (std::nothrow) CFeatureSupportSrvcImpl();
  if (service == nullptr) return E_OUTOFMEMORY;
  // This reference becomes the caller's on success and is given back when registration fails; the
  // destructor then drops what Register had already taken.
  service->AddRef();
  HRESULT hr = service->Register(manager);
  if (FAILED(hr)) {
    service->Release();
    return hr;
  }
  *out = service;
  return S_OK;
}

CFeatureSupportSrvcImpl::~CFeatureSupportSrvcImpl() {
  if (m_registry != nullptr) m_registry->Release();
  if (m_manager != nullptr) m_manager->Release();
}

qv::Result CFeatureSupportSrvcImpl::QueryInterface(const GUID& id, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IFeatureSupportSrvc) {
    return qv::AnswerInterface(static_cast<IFeatureSupportSrvc*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

HRESULT CFeatureSupportSrvcImpl::Register(PluginManager* manager) {
  // The new manager is referenced before the old one is released, so registering again with the
  // same manager cannot free it in between.
  if (manager != nullptr) manager->AddRef();
  if (m_manager != nullptr) m_manager->Release();
  m_manager = manager;
  if (m_registry != nullptr) {
    m_registry->Release();
    m_registry = nullptr;
  }
  if (m_manager == nullptr || FAILED(m_manager->GetServiceRegistry(&m_registry)) || m_registry == nullptr) {
    m_registry = nullptr;
    qv::CErrorInstance report;
    report.Report(nullptr, __builtin_return_address(0), 0, static_cast<DWORD>(E_FAIL), 0, false, true, 1, nullptr);
    return E_FAIL;
  }
  return m_registry->Register(IID_IFeatureSupportSrvc, static_cast<IFeatureSupportSrvc*>(this));
}

void CFeatureSupportSrvcImpl::Unregister() {
  if (m_registry == nullptr) return;
  HRESULT hr = m_registry->Unregister(IID_IFeatureSupportSrvc, static_cast<IFeatureSupportSrvc*>(this));
  if (FAILED(hr)) QV_TRACE_WARNING(1, TEXT("feature service not unregistered: 0x%08X"), static_cast<uint32_t>(hr));
  m_registry->Release();
  m_registry = nullptr;
}

HRESULT CFeatureSupportSrvcImpl::IsFeatureSupported(uint32_t number, bool* out) {
  if (out == nullptr) return E_POINTER;
  if (m_manager == nullptr) {
    *out = false;
    return E_FAIL;
  }
  // A number above 2147483647 turns negative here, 4294967295 into -1 for example, and the manager
  // answers it with false and E_FAIL.
  return m_manager->IsFeatureSupported(static_cast<int32_t>(number), out);
}
