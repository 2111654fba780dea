/*
 * Brings up the framework's global services in a fixed order, registers them in one service
 * registry and takes them down again. The context manager starts last because it is given the
 * registry and the runtime service's control, and it is the first to go. A context is created,
 * activated, deactivated and destroyed through that manager; activation starts its rules engine
 * and then tells the plug-ins, and deactivation runs the other way round. A failed start is not
 * rolled back on the spot: what was set up stays until UninitializeHost.
 */
#include "FrameworkHostImpl.h"

#include <atomic>

#include "EventsManager.h"
#include "FrameworkRuntimeSrvc.h"
#include "RulesEngineSrvc.h"
#include "ServiceRegistryImpl.h"
#include "SharedObjectsService.h"
#include "ThreadCallback.h"
#include "qvKorErrorInstance.h"
#include "qvTrace.h"

namespace {

// One value for the whole process, read when a host starts; null selects the ordinary registry.
std::atomic<CFrameworkHostImpl::RegistryCreator> g_registryCreator{nullptr};

void ReportFailure(HRESULT result) {
  void* site = nullptr;
  qv::CaptureCodeAddress(&site);
  qv::CErrorInstance().Report(nullptr, site, 0, static_cast<DWORD>(result), 0, false, true, 1, nullptr);
}

// Registers `object` globally under `id` and holds it; E_FAIL when it ends up not held.
HRESULT RegisterGlobal(ServiceRegistration& holder, IServiceRegistry* registry, const GUID& id, qv::IObject* object) {
  // The holder is filled first and emptied again if Register fails, so that the shut-down finds no
  // object there and skips the service.
  holder.Assign(object, registry, NO_CONTEXT);
  const HRESULT hr = registry->Register(id, object);
  if (FAILED(hr)) {
    holder.Clear();
    return hr;
  }
  return holder.IsEmpty() ? E_FAIL : S_OK;
}

// Unregisters and releases a held service; what is left afterwards is traced.
HRESULT UnregisterService(ServiceRegistration& holder, const GUID& id, const WCHAR* name) {
  qv::IObject* object = holder.GetObject();
  if (object == nullptr) {
    return S_OK;
  }
  // The extra reference keeps the object alive through Unregister, so that the Release below can
  // tell how many references others still hold. If one user kept a pointer, it gives 1 and the
  // result is S_FALSE; 0 means the object went here.
  object->AddRef();
  const HRESULT hr = holder.Unregister(id);
  const uint64_t left = object->Release();
  if (left != 0) {
    QV_TRACE_ERROR(1, TEXT("%s keeps %u references"), name, static_cast<unsigned>(left));
    return FAILED(hr) ? hr : S_FALSE;
  }
  return S_OK;
}

}  // namespace

// UninitializeHost can run more than once, on request, at the last Release and here, so each of
// its steps has to bear repetition.
CFrameworkHostImpl::~CFrameworkHostImpl() { UninitializeHost(); }

void CFrameworkHostImpl::SetRegistryCreatorForTest(RegistryCreator creator) { g_registryCreator.store(creator); }

qv::Result CFrameworkHostImpl::QueryInterface(const GUID& id, void** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IFrameworkHost) {
    return qv::AnswerInterface(static_cast<IFrameworkHost*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

void CFrameworkHostImpl::OnFinalRelease() { UninitializeHost(); }

HRESULT CFrameworkHostImpl::InitializeHost(uint32_t browserKind) {
  if (m_initialized) {
    QV_TRACE_ERROR(10, TEXT("framework host initialised already"));
    return E_FAIL;
  }
  // Set before the steps run and not reset by a failure or by UninitializeHost, so a host object
  // can be initialised only once. After a failed attempt a new host is needed.
  m_initialized = true;
  const HRESULT hr = InitializeSteps(browserKind);
  // Lack of memory is returned but not reported; other failures are both.
  if (FAILED(hr) && hr != E_OUTOFMEMORY) {
    ReportFailure(hr);
  }
  return hr;
}

HRESULT CFrameworkHostImpl::InitializeSteps(uint32_t browserKind) {
  // 1: the registry.
  RegistryCreator create = g_registryCreator.load();
  // Whatever error the creator gives, the caller sees E_OUTOFMEMORY. The member is set to null
  // again so that later code cannot use what a failed creator left in it.
  if (FAILED((create != nullptr ? create : &CServiceRegistryImpl::Create)(&m_registry))) {
    m_registry = nullptr;
    return E_OUTOFMEMORY;
  }
  // 2: the runtime settings service, kept locally until the end so that step 6 can pass it on.
  qv::CObjectPtr<FrameworkRuntimeSrvc> runtime;
  HRESULT hr = FrameworkRuntimeSrvc::Create(browserKind, runtime.Receive());
  QV_TRACE_INFO(11, TEXT("browser kind %u: %s"), browserKind, browserKind == 1 ? TEXT("IE") : TEXT("Unknown, error!"));
  if (FAILED(hr)) {
    QV_TRACE_ERROR(12, TEXT("no runtime settings service"));
    return E_FAIL;
  }
  hr = RegisterGlobal(m_runtime, m_registry, IID_IFrameworkRuntimeSrvc, static_cast<IFrameworkRuntimeSrvc*>(runtime.Get()));
  if (FAILED(hr)) {
    QV_TRACE_ERROR(13, TEXT("runtime settings service not registered: 0x%08X"), static_cast<unsigned>(hr));
    return hr;
  }
  // 3: the events manager.
  qv::CObjectPtr<IEventsManager> events;
  if (FAILED(EventsManager::Create(events.Receive()))) {
    QV_TRACE_ERROR(14, TEXT("EventsManager: no memory"));
    return E_OUTOFMEMORY;
  }
  hr = RegisterGlobal(m_events, m_registry, IID_IEventsManager, events);
  if (FAILED(hr)) {
    QV_TRACE_ERROR(15, TEXT("EventsManager not registered: 0x%08X"), static_cast<unsigned>(hr));
    return hr;
  }
  // 4: thread callbacks.
  qv::CObjectPtr<class ThreadCallback> callbacks;
  if (FAILED(ThreadCallback::Create(callbacks.Receive()))) {
    QV_TRACE_ERROR(16, TEXT("ThreadCallback: no memory"));
    return E_OUTOFMEMORY;
  }
  hr = RegisterGlobal(m_threadCallback, m_registry, IID_IThreadCallback, static_cast<IThreadCallback*>(callbacks.Get()));
  if (FAILED(hr)) {
    QV_TRACE_ERROR(17, TEXT("ThreadCallback not registered: 0x%08X"), static_cast<unsigned>(hr));
    return hr;
  }
  // 5: shared objects.
  qv::CObjectPtr<CSharedObjectsService> shared;
  hr = CSharedObjectsService::Create(m_registry, shared.Receive());
  if (FAILED(hr)) {
    return hr;
  }
  // Success without an object counts as a failure, because the registration below needs something
  // to hold.
  if (!shared) {
    return E_FAIL;
  }
  hr = RegisterGlobal(m_sharedObjects, m_registry, IID_ISharedObjectsService,
                      static_cast<ISharedObjectsService*>(shared.Get()));
  if (FAILED(hr)) {
    QV_TRACE_ERROR(18, TEXT("shared-objects service not registered: 0x%08X"), static_cast<unsigned>(hr));
    return hr;
  }
  // 6: contexts and plug-ins.
  return m_manager.Initialize(m_registry, runtime->GetControl());
}

// The manager goes first, while the services are still registered. Callbacks are disabled before
// their service is unregistered, and the registry goes last because the holders unregister from
// it. References left over are traced, yet the result is S_OK.
HRESULT CFrameworkHostImpl::UninitializeHost() {
  m_manager.Uninitialize();
  // The service was registered through its IThreadCallback face, so the cast goes back by the same
  // route. A null object stays null through both casts.
  if (auto* callbacks = static_cast<class ThreadCallback*>(static_cast<IThreadCallback*>(m_threadCallback.GetObject()))) {
    callbacks->Disable();
  }
  UnregisterService(m_threadCallback, IID_IThreadCallback, TEXT("ThreadCallback"));
  UnregisterService(m_events, IID_IEventsManager, TEXT("EventsManager"));
  const HRESULT shared = UnregisterService(m_sharedObjects, IID_ISharedObjectsService, TEXT("shared-objects service"));
  if (shared != S_OK) {
    // S_FALSE means that references were left; it is no error code, so E_FAIL is reported in its
    // place.
    ReportFailure(FAILED(shared) ? shared : E_FAIL);
  }
  UnregisterService(m_runtime, IID_IFrameworkRuntimeSrvc, TEXT("runtime settings service"));
  if (m_registry != nullptr) {
    const uint64_t left = m_registry->Release();
    // Makes a repeated shut-down skip this block and GetServiceRegistry fail from now on.
    m_registry = nullptr;
    if (left != 0) {
      QV_TRACE_ERROR(20, TEXT("service registry keeps %u references"), static_cast<unsigned>(left));
    }
  }
  return S_OK;
}

// The caller gets a reference of its own and has to release it, or it shows up in the count traced
// at shut-down.
HRESULT CFrameworkHostImpl::GetServiceRegistry(IServiceRegistry** out) {
  if (m_registry == nullptr) {
    return E_FAIL;
  }
  m_registry->AddRef();
  *out = m_registry;
  return S_OK;
}

HRESULT CFrameworkHostImpl::CreateContext(uint32_t contextId) { return m_manager.CreateContext(contextId); }

// The context must have been created before. The primary id is set first, so a plug-in can already
// ask about it while it handles OnContextCreated.
HRESULT CFrameworkHostImpl::ActivateContext(uint32_t contextId, bool primary) {
  if (!m_manager.IsInitialized()) {
    QV_TRACE_ERROR(30, TEXT("ActivateContext %u: not initialised"), contextId);
    return E_FAIL;
  }
  if (primary && m_manager.GetControl() != nullptr) {
    m_manager.GetControl()->SetPrimaryContext(contextId);
  }
  std::shared_ptr<CContextRecord> record;
  if (!m_manager.FindContext(contextId, &record) || record == nullptr) {
    QV_TRACE_ERROR(31, TEXT("ActivateContext %u: no such context"), contextId);
    return E_FAIL;
  }
  const HRESULT hr = record->StartRulesEngine();
  // Anything but S_OK stops here, S_FALSE included, and the plug-ins are not told of the context.
  if (hr != S_OK) {
    return hr;
  }
  return m_manager.GetLoader().OnContextCreated(contextId);
}

void CFrameworkHostImpl::ReleaseContextCallbacks(uint32_t contextId) {
  if (auto* callbacks = static_cast<class ThreadCallback*>(static_cast<IThreadCallback*>(m_threadCallback.GetObject()))) {
    callbacks->ReleaseContext(contextId);
  }
}

HRESULT CFrameworkHostImpl::DeactivateContext(uint32_t contextId) {
  HRESULT hr = E_FAIL;
  std::shared_ptr<CContextRecord> record;
  if (!m_manager.IsInitialized()) {
    QV_TRACE_ERROR(40, TEXT("DeactivateContext %u: not initialised"), contextId);
  } else if (!m_manager.FindContext(contextId, &record)) {
    QV_TRACE_ERROR(41, TEXT("DeactivateContext %u: no such context"), contextId);
  } else {
    // The plug-ins hear of the end while the rules engine still runs. The engine is stopped only
    // if the loader answers S_OK, which it does not for an id it does not know while plug-ins are
    // loaded.
    hr = m_manager.GetLoader().OnContextDestroyed(contextId);
    if (hr == S_OK) {
      if (record != nullptr) {
        record->StopRulesEngine();
      } else {
        QV_TRACE_ERROR(42, TEXT("DeactivateContext %u: no record"), contextId);
      }
    }
  }
  // Runs on every path, even for an unknown context or a host without initialisation, so callbacks
  // do not outlast the request.
  ReleaseContextCallbacks(contextId);
  return hr;
}

HRESULT CFrameworkHostImpl::DestroyContext(uint32_t contextId) {
  HRESULT hr = E_FAIL;
  if (!m_manager.IsInitialized()) {
    QV_TRACE_ERROR(50, TEXT("DestroyContext %u: not initialised"), contextId);
  } else {
    std::shared_ptr<CContextRecord> record;
    if (m_manager.RemoveContext(contextId, &record)) {
      hr = S_OK;
      record.reset();  // destroyed here, or by a teardown that still holds it
    } else {
      QV_TRACE_INFO(51, TEXT("DestroyContext %u: no such context"), contextId);
      // An unknown id is no error: destroying a context twice gives S_OK and then S_FALSE.
      hr = S_FALSE;
    }
  }
  ReleaseContextCallbacks(contextId);
  return hr;
}
