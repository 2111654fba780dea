/*
 * Posts tasks and timers to a registered thread through a callback service and tracks who must
 * free each task's data. Attach obtains the service and a cookie, and a cookie of 0 means not
 * attached. PostTask lists non-null data as pending before handing it to the service, which later
 * calls Execute. Execute, a failed post and Detach each take the data off that list under the lock
 * before using it, so only one of them gets to run or discard it.
 */
#include "UIThreadTaskClient.h"

#include <vector>

#include "qvExceptionInfo.h"
#include "qvTrace.h"

CUIThreadTaskClient::~CUIThreadTaskClient() {
  // Only the service reference is dropped here. Owners call Detach before destruction, because a
  // virtual call from this destructor would reach the base DiscardTask and not their override.
  IThreadCallback* service = m_service.exchange(nullptr);
  if (service != nullptr) {
    service->Release();
  }
}

HRESULT CUIThreadTaskClient::Attach(uint32_t contextId, IServiceRegistry* registry) {
  if (m_cookie.load(std::memory_order_acquire) != 0) {
    QV_TRACE_INFO(1, TEXT("CUIThreadTaskClient::Attach: attached already"));
    return S_FALSE;
  }
  if (registry == nullptr) {
    return E_INVALIDARG;
  }
  // A service kept from an earlier registration survives Detach, so it is released here before a
  // new one is looked up.
  IThreadCallback* old = m_service.exchange(nullptr);
  if (old != nullptr) {
    old->Release();
  }
  qv::CObjectPtr<qv::IObject> found;
  const HRESULT hr = registry->QueryService(IID_IThreadCallback, found.Receive());
  qv::CObjectPtr<IThreadCallback> service;
  // S_FALSE passes SUCCEEDED below but leaves service empty, so it ends in the error path and is
  // returned unchanged.
  if (hr == S_OK && found) {
    service.QueryFrom(found, IID_IThreadCallback);
  }
  if (SUCCEEDED(hr) && service) {
    uint32_t cookie = 0;
    const HRESULT registered = service->RegisterThread(contextId, &cookie);
    // The reference moves into m_service even when the registration fails; the next Attach or the
    // destructor releases it.
    m_service.store(service.Detach(), std::memory_order_release);
    m_cookie.store(cookie, std::memory_order_release);
    return registered;
  }
  QV_TRACE_ERROR(2, TEXT("CUIThreadTaskClient::Attach: no thread-callback service (0x%08X)"),
                 static_cast<unsigned>(hr));
  // A success without a usable service would read as attached.
  return hr == S_OK ? E_NOINTERFACE : hr;
}

bool CUIThreadTaskClient::Claim(void* data, uintptr_t* kind) {
  qv::CCriticalSectionGuard hold(m_pendingLock);
  auto found = m_pending.find(data);
  if (found == m_pending.end()) {
    return false;
  }
  if (kind != nullptr) {
    *kind = found->second;
  }
  m_pending.erase(found);
  return true;
}

HRESULT CUIThreadTaskClient::PostTask(uintptr_t kind, void* data) {
  IThreadCallback* service = m_service.load(std::memory_order_acquire);
  const uint32_t cookie = m_cookie.load(std::memory_order_acquire);
  if (service == nullptr || cookie == 0) {
    QV_TRACE_ERROR(3, TEXT("CUIThreadTaskClient::PostTask: not attached (task %u)"), static_cast<unsigned>(kind));
    if (data != nullptr) {
      DiscardTask(kind, data);
    }
    return E_FAIL;
  }
  if (data != nullptr) {
    qv::CExceptionInfo info;
    try {
      qv::CCriticalSectionGuard hold(m_pendingLock);
      // Listed before Invoke, since a call on the attached thread runs the task at once and
      // Execute skips data it can't find. The pointer is the key, so data posted twice while
      // pending has one entry and runs once.
      m_pending[data] = kind;
    }
    QV_CATCH_COMMON(info)
    if (info.IsSet()) {
      QV_TRACE_EXCEPTION(info);
      DiscardTask(kind, data);
      return E_OUTOFMEMORY;
    }
  }
  const HRESULT hr = service->Invoke(cookie, this, kind, reinterpret_cast<uint64_t>(data), false);
  if (FAILED(hr)) {
    QV_TRACE_ERROR(4, TEXT("CUIThreadTaskClient::PostTask: task %u not posted (0x%08X)"), static_cast<unsigned>(kind),
                   static_cast<unsigned>(hr));
    // Detach may have discarded it meanwhile.
    if (data != nullptr && Claim(data, nullptr)) {
      DiscardTask(kind, data);
    }
  }
  return hr;
}

HRESULT CUIThreadTaskClient::SetTimer(uint32_t delayMs, uint32_t* requestId) {
  IThreadCallback* service = m_service.load(std::memory_order_acquire);
  const uint32_t cookie = m_cookie.load(std::memory_order_acquire);
  if (service == nullptr || cookie == 0) {
    QV_TRACE_ERROR(5, TEXT("CUIThreadTaskClient::SetTimer: not attached"));
    return E_FAIL;
  }
  // Kind 0 with null data has no pending entry, so Execute passes it straight to ExecuteTask.
  return service->InvokeDelayed(cookie, this, 0, 0, delayMs, requestId);
}

HRESULT CUIThreadTaskClient::KillTimer(uint32_t requestId) {
  IThreadCallback* service = m_service.load(std::memory_order_acquire);
  const uint32_t cookie = m_cookie.load(std::memory_order_acquire);
  if (service == nullptr || cookie == 0) {
    QV_TRACE_ERROR(6, TEXT("CUIThreadTaskClient::KillTimer: not attached"));
    return E_FAIL;
  }
  return service->CancelDelayed(cookie, requestId);
}

void CUIThreadTaskClient::Detach() {
  IThreadCallback* service = m_service.load(std::memory_order_acquire);
  // The exchange lets one caller alone see the old cookie, so repeated calls unregister once.
  const uint32_t cookie = m_cookie.exchange(0, std::memory_order_acq_rel);
  if (service != nullptr && cookie != 0) {
    service->UnregisterThread(cookie);
  }
  std::map<void*, uintptr_t> left;
  {
    qv::CCriticalSectionGuard hold(m_pendingLock);
    // Swapped out so that the owner's DiscardTask runs without the lock held.
    left.swap(m_pending);
  }
  for (const auto& task : left) {
    QV_TRACE_INFO(7, TEXT("CUIThreadTaskClient::Detach: task %u never ran"), static_cast<unsigned>(task.second));
    DiscardTask(task.second, task.first);
  }
}

HRESULT CUIThreadTaskClient::Execute(uint64_t kind, uint64_t data) {
  void* pointer = reinterpret_cast<void*>(static_cast<uintptr_t>(data));
  if (pointer != nullptr && !Claim(pointer, nullptr)) {
    QV_TRACE_WARNING(8, TEXT("CUIThreadTaskClient::Execute: task %u discarded already"), static_cast<unsigned>(kind));
    return S_OK;
  }
  return ExecuteTask(static_cast<uintptr_t>(kind), pointer);
}

HRESULT CUIThreadTaskClient::ExecuteTask(uintptr_t, void*) { return S_OK; }

void CUIThreadTaskClient::DiscardTask(uintptr_t, void*) {}
