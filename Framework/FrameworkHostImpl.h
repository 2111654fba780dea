// The framework host: owns the service registry and the framework's global services, keeps one
// context per browser tab and loads the feature plug-ins.
#pragma once

#include "IFrameworkHost.h"
#include "PlugInContextManager.h"
#include "ServiceRegistration.h"
#include "qvHostedObject.h"

// The object base and the interface both name an Initialize and an Uninitialize; each pair of
// faces routes its own to a name of this class.
class CFrameworkHostObject : public qv::CHostedObject {
 public:
  qv::Result Initialize() override { return qv::Result::Ok; }
  void Uninitialize() override { OnFinalRelease(); }

 protected:
  virtual void OnFinalRelease() = 0;
};

class CFrameworkHostFace : public IFrameworkHost {
 public:
  HRESULT Initialize(uint32_t browserKind) final { return InitializeHost(browserKind); }
  HRESULT Uninitialize() final { return UninitializeHost(); }

 protected:
  ~CFrameworkHostFace() = default;
  virtual HRESULT InitializeHost(uint32_t browserKind) = 0;
  virtual HRESULT UninitializeHost() = 0;
};

class CFrameworkHostImpl : public CFrameworkHostObject, public CFrameworkHostFace {
 public:
  CFrameworkHostImpl() = default;
  ~CFrameworkHostImpl() override;

  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()
  HRESULT InitializeHost(uint32_t browserKind) override;
  HRESULT UninitializeHost() override;
  HRESULT GetServiceRegistry(IServiceRegistry** out) override;
  HRESULT CreateContext(uint32_t contextId) override;
  HRESULT ActivateContext(uint32_t contextId, bool primary) override;
  HRESULT DeactivateContext(uint32_t contextId) override;
  HRESULT DestroyContext(uint32_t contextId) override;

  // The last Release uninitialises the host.
  void OnFinalRelease() override;

  // How Initialize makes its registry; tests hand in one prepared to fail a later step.
  typedef HRESULT (*RegistryCreator)(IServiceRegistry** out);
  static void SetRegistryCreatorForTest(RegistryCreator creator);

 private:
  HRESULT InitializeSteps(uint32_t browserKind);
  void ReleaseContextCallbacks(uint32_t contextId);

  IServiceRegistry* m_registry = nullptr;  // one reference
  ServiceRegistration m_runtime;
  ServiceRegistration m_events;
  ServiceRegistration m_threadCallback;
  ServiceRegistration m_sharedObjects;
  CPlugInContextManager m_manager;
  bool m_initialized = false;
};
