/*
 * Makes the usage statistics component through the process's instance factory and keeps it with
 * the user's SID text, all under m_lock. A second call while a component is held answers
 * E_UNEXPECTED.
 */
#include "ScriptHost_Stats.h"

#include "qvExceptionInfo.h"
#include "qvInstanceFactory.h"
#include "qvPrivilege.h"

HRESULT ScriptHost_Stats::CreateComponent() {
  qv::CCriticalSectionGuard hold(m_lock);
  if (m_component) {
    QV_TRACE_ERROR(500, TEXT("statistics component made twice"));
    return E_UNEXPECTED;
  }
  qv::IInstanceFactory* factory = qv::GetInstanceFactory();
  if (factory == nullptr) {
    QV_TRACE_ERROR(501, TEXT("statistics component: no instance factory"));
    return E_FAIL;
  }
  const qv::Result result = factory->CreateInstance(qv::CLSID_UsageStats, qv::IID_IUsageStats, m_component.ReceiveVoid());
  if (qv::Failed(result) || !m_component) {
    QV_TRACE_ERROR(502, TEXT("statistics component could not be made: 0x%08X"), static_cast<uint32_t>(result));
    // Leaves m_component empty, so a later call can try again.
    m_component.Release();
    return E_OUTOFMEMORY;
  }
  if (!qv::GetProcessUserSidString(m_userSid)) {
    QV_TRACE_WARNING(503, TEXT("statistics component: no user SID text"));
    // A missing SID is no failure: the text stays empty and the component is kept.
    m_userSid.Empty();
  }
  return S_OK;
}
