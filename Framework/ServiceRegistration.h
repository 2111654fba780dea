// The holder of one registered service: the object, the registry it is registered in and its
// context (NO_CONTEXT: global).
#pragma once

#include "IServiceRegistry.h"

class ServiceRegistration {
 public:
  ServiceRegistration() = default;
  ~ServiceRegistration() { Clear(); }
  ServiceRegistration(const ServiceRegistration&) = delete;
  ServiceRegistration& operator=(const ServiceRegistration&) = delete;

  // Holds `object` for `registry` and `contextId`, releasing what was held.
  void Assign(qv::IObject* object, IServiceRegistry* registry, uint32_t contextId);
  // Unregisters the held service under `id`; E_FAIL when nothing or no registry is held.
  HRESULT Unregister(const GUID& id);
  // Lets go of both pointers without unregistering.
  void Clear();

  qv::IObject* GetObject() const { return m_object; }
  IServiceRegistry* GetRegistry() const { return m_registry; }
  uint32_t GetContextId() const { return m_contextId; }
  bool IsEmpty() const { return m_object == nullptr; }

 private:
  qv::IObject* m_object = nullptr;
  IServiceRegistry* m_registry = nullptr;
  uint32_t m_contextId = NO_CONTEXT;
};
