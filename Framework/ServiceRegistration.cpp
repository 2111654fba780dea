/*
 * Keeps one counted reference on a service object and one on its registry, so that a later
 * Unregister can still reach both.
 */
#include "ServiceRegistration.h"

void ServiceRegistration::Assign(qv::IObject* object, IServiceRegistry* registry, uint32_t contextId) {
  if (object != nullptr) {
    object->AddRef();
  }
  if (registry != nullptr) {
    registry->AddRef();
  }
  // The new references are taken first, so assigning the pointers already held cannot destroy
  // them.
  Clear();
  m_object = object;
  m_registry = registry;
  m_contextId = contextId;
}

HRESULT ServiceRegistration::Unregister(const GUID& id) {
  HRESULT hr = E_FAIL;
  if (m_object != nullptr && m_registry != nullptr) {
    hr = m_contextId < NO_CONTEXT ? m_registry->UnregisterForContext(m_contextId, id, m_object)
                                  : m_registry->Unregister(id, m_object);
  }
  Clear();
  return hr;
}

void ServiceRegistration::Clear() {
  // The fields are emptied before either Release, so a destructor that calls back finds an empty
  // holder.
  qv::IObject* object = m_object;
  IServiceRegistry* registry = m_registry;
  m_object = nullptr;
  m_registry = nullptr;
  m_contextId = NO_CONTEXT;
  if (object != nullptr) {
    object->Release();
  }
  if (registry != nullptr) {
    registry->Release();
  }
}
