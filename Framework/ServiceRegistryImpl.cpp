/*
 * Stores services by interface id in one global map and in a further map for each context. The
 * public calls trace, take the one lock and leave the map work to Insert, Lookup and Remove, which
 * count on that lock being held. A map entry owns one reference on its service: Insert takes it,
 * and Remove or Uninitialize gives it back. A context's map is made by the first registration for
 * it and goes when its last service is unregistered.
 */
#include "ServiceRegistryImpl.h"

#include <exception>
#include <new>

#include "qvLockGuard.h"
#include "qvTrace.h"

using framework::CGuidText;

HRESULT CServiceRegistryImpl::Create(IServiceRegistry** out) {
  CServiceRegistryImpl* registry = new (std::nothrow) CServiceRegistryImpl();
  if (registry == nullptr) {
    return E_OUTOFMEMORY;
  }
  registry->AddRef();
  *out = registry;
  return S_OK;
}

qv::Result CServiceRegistryImpl::QueryInterface(const GUID& id, void** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  // Both ids get the same IServiceRegistry pointer. The cast matters because the class has two
  // bases, and a caller expects the address of the interface part.
  if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IServiceRegistry) {
    return qv::AnswerInterface(static_cast<IServiceRegistry*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

// An id that is present already keeps its old service: emplace changes nothing and the call fails.
// The reference is taken after the insertion, so neither a duplicate nor a throwing allocation
// leaves one behind.
HRESULT CServiceRegistryImpl::Insert(ServiceMap& map, const GUID& id, qv::IObject* service) {
  if (!map.emplace(id, service).second) {
    return E_FAIL;
  }
  service->AddRef();
  return S_OK;
}

// The reference for the caller is taken under the caller's lock, so a removal on another thread
// cannot drop the last one between the find and the AddRef. On a miss, out is left unwritten.
HRESULT CServiceRegistryImpl::Lookup(const ServiceMap& map, const GUID& id, qv::IObject** out) {
  auto it = map.find(id);
  if (it == map.end()) {
    return E_FAIL;
  }
  it->second->AddRef();
  *out = it->second;
  return S_OK;
}

// Removal needs the id and the very pointer that was registered, so a caller cannot take out a
// service that someone else registered under the same id.
HRESULT CServiceRegistryImpl::Remove(ServiceMap& map, const GUID& id, qv::IObject* service) {
  auto it = map.find(id);
  if (it == map.end() || it->second != service) {
    return E_FAIL;
  }
  qv::IObject* stored = it->second;
  map.erase(it);
  stored->Release();
  return S_OK;
}

HRESULT CServiceRegistryImpl::Register(const GUID& id, qv::IObject* service) {
  QV_TRACE_INFO(10, TEXT("Register %s %p"), CGuidText(id).Get(), service);
  if (service == nullptr) {
    return E_FAIL;
  }
  HRESULT hr = E_FAIL;
  // The map insertion may throw when memory runs out; the exception is turned into an HRESULT here
  // and does not cross the interface.
  try {
    qv::CLockGuard guard(m_lock);
    hr = Insert(m_globals, id, service);
    if (FAILED(hr)) {
      QV_TRACE_ERROR(11, TEXT("Register: %s is registered already"), CGuidText(id).Get());
    }
  } catch (const std::exception& e) {
    QV_TRACE_ERROR(12, TEXT("Register: %hs"), e.what());
    hr = E_FAIL;
  }
  QV_TRACE_INFO(13, TEXT("Register %s: 0x%08X"), CGuidText(id).Get(), static_cast<unsigned>(hr));
  return hr;
}

HRESULT CServiceRegistryImpl::RegisterForContext(uint32_t contextId, const GUID& id, qv::IObject* service) {
  QV_TRACE_INFO(20, TEXT("RegisterForContext %u %s %p"), contextId, CGuidText(id).Get(), service);
  if (service == nullptr) {
    return E_FAIL;
  }
  HRESULT hr = E_FAIL;
  try {
    qv::CLockGuard guard(m_lock);
    // For a new context, operator[] first creates a slot with a null map. If the map cannot be
    // allocated the slot has to go again, because the lookups dereference it unchecked. The
    // reference dies with that erase, so map must not be used afterwards.
    std::unique_ptr<ServiceMap>& map = m_contexts[contextId];
    if (!map) {
      map.reset(new (std::nothrow) ServiceMap());
    }
    if (!map) {
      m_contexts.erase(contextId);
      hr = E_OUTOFMEMORY;
    } else {
      hr = Insert(*map, id, service);
      if (FAILED(hr)) {
        QV_TRACE_ERROR(21, TEXT("RegisterForContext: %s is registered for context %u already"), CGuidText(id).Get(),
                       contextId);
      }
      if (map->empty()) {
        m_contexts.erase(contextId);
      }
    }
  } catch (const std::exception& e) {
    QV_TRACE_ERROR(22, TEXT("RegisterForContext: %hs"), e.what());
    hr = E_FAIL;
  }
  QV_TRACE_INFO(23, TEXT("RegisterForContext %u %s: 0x%08X"), contextId, CGuidText(id).Get(),
                static_cast<unsigned>(hr));
  return hr;
}

HRESULT CServiceRegistryImpl::QueryService(const GUID& id, qv::IObject** out) {
  QV_TRACE_INFO(30, TEXT("QueryService %s"), CGuidText(id).Get());
  HRESULT hr = E_FAIL;
  {
    qv::CCriticalSectionGuard guard(m_lock);
    hr = Lookup(m_globals, id, out);
  }
  QV_TRACE_INFO(31, TEXT("QueryService %s: 0x%08X"), CGuidText(id).Get(), static_cast<unsigned>(hr));
  return hr;
}

// A miss in the context is not retried among the global services; a caller that wants both has to
// call QueryService as well.
HRESULT CServiceRegistryImpl::QueryServiceForContext(uint32_t contextId, const GUID& id, qv::IObject** out) {
  QV_TRACE_INFO(40, TEXT("QueryServiceForContext %u %s"), contextId, CGuidText(id).Get());
  HRESULT hr = E_FAIL;
  {
    qv::CCriticalSectionGuard guard(m_lock);  // the lookups are the registry's hot path
    auto it = m_contexts.find(contextId);
    if (it != m_contexts.end()) {
      hr = Lookup(*it->second, id, out);
    }
  }
  QV_TRACE_INFO(41, TEXT("QueryServiceForContext %u %s: 0x%08X"), contextId, CGuidText(id).Get(),
                static_cast<unsigned>(hr));
  return hr;
}

HRESULT CServiceRegistryImpl::Unregister(const GUID& id, qv::IObject* service) {
  QV_TRACE_INFO(50, TEXT("Unregister %s %p"), CGuidText(id).Get(), service);
  if (service == nullptr) {
    return E_FAIL;
  }
  HRESULT hr = E_FAIL;
  {
    qv::CLockGuard guard(m_lock);
    hr = Remove(m_globals, id, service);
  }
  QV_TRACE_INFO(51, TEXT("Unregister %s: 0x%08X"), CGuidText(id).Get(), static_cast<unsigned>(hr));
  return hr;
}

HRESULT CServiceRegistryImpl::UnregisterForContext(uint32_t contextId, const GUID& id, qv::IObject* service) {
  QV_TRACE_INFO(60, TEXT("UnregisterForContext %u %s %p"), contextId, CGuidText(id).Get(), service);
  if (service == nullptr) {
    return E_FAIL;
  }
  HRESULT hr = E_FAIL;
  {
    qv::CLockGuard guard(m_lock);
    auto it = m_contexts.find(contextId);
    if (it != m_contexts.end()) {
      hr = Remove(*it->second, id, service);
      // Remove changed the inner map only, so the iterator into m_contexts is still valid for
      // dropping a context that has become empty.
      if (it->second->empty()) {
        m_contexts.erase(it);
      }
    }
  }
  QV_TRACE_INFO(61, TEXT("UnregisterForContext %u %s: 0x%08X"), contextId, CGuidText(id).Get(),
                static_cast<unsigned>(hr));
  return hr;
}

// Gives back the references of services that were never unregistered, and traces each as an error
// because its owner should have removed it earlier.
void CServiceRegistryImpl::Uninitialize() {
  qv::CLockGuard guard(m_lock);
  for (auto& [contextId, map] : m_contexts) {
    QV_TRACE_ERROR(70, TEXT("context %u still has %u services"), contextId, static_cast<unsigned>(map->size()));
    for (auto& [id, service] : *map) {
      QV_TRACE_ERROR(71, TEXT("context %u: releasing %s"), contextId, CGuidText(id).Get());
      service->Release();
    }
    // The maps hold raw pointers, so deleting one releases no service; the loop above has to do
    // that first.
    map.reset();
  }
  m_contexts.clear();
  if (!m_globals.empty()) {
    QV_TRACE_ERROR(72, TEXT("%u global services still registered"), static_cast<unsigned>(m_globals.size()));
    for (auto& [id, service] : m_globals) {
      QV_TRACE_ERROR(73, TEXT("releasing %s"), CGuidText(id).Get());
      service->Release();
    }
    m_globals.clear();
  }
}
