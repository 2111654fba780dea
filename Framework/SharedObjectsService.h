// The shared-objects service: hands feature plug-ins the product's shared objects 15 and 16,
// held once per process by the proxy.
#pragma once

#include "IServiceRegistry.h"
#include "qvCriticalSection.h"
#include "qvHostedObject.h"
#include "qvModuleLifetimeMgr.h"
#include "qvSharedObjects.h"

inline constexpr GUID IID_ISharedObjectsService = framework::MakeGuid("B11DCAE4-17F8-4A5F-9042-42CC95F0934A");

class ISharedObjectsService : public qv::IObject {
 public:
  virtual HRESULT Initialize() = 0;
  virtual HRESULT GetSharedObject15(qv::IObject** out) = 0;
  virtual HRESULT GetSharedObject16(qv::IObject** out) = 0;

 protected:
  ~ISharedObjectsService() = default;
};

class CSharedObjectsLoader {
 public:
  virtual ~CSharedObjectsLoader() = default;
  virtual const WCHAR* GetModuleName() { return TEXT("zrShdObj.dll"); }
  qv::Result CreateObject(qv::IModuleLifetimeMgr* host, qv::ISharedObjectsRoot** out);
};

class CSharedObjectsProxy : public qv::CHostedObject, public qv::IObject {
 public:
  static CSharedObjectsProxy* GetInstance(qv::IModuleLifetimeMgr* host);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  uint64_t AddRef() override;
  uint64_t Release() override;

  HRESULT LoadSharedObjects(IServiceRegistry* owner);
  HRESULT GetObject(uint32_t index, qv::IObject** out);

 private:
  CSharedObjectsProxy() = default;
  ~CSharedObjectsProxy() override;

  qv::CCriticalSection m_lock;
  qv::IObject* m_object15 = nullptr;
  qv::IObject* m_object16 = nullptr;
};

// The two-step lookup: the provider service when the owner has one, else "zrShdObj.dll".
HRESULT QuerySharedObjectsProvider(qv::CObjectPtr<qv::ISharedObjectsProvider>& holder, IServiceRegistry* owner);
HRESULT GetSharedObject(void* reserved, IServiceRegistry* owner, uint32_t index, qv::IObject** out);

// The object base names an Initialize of its own; this face routes the service's.
class CSharedObjectsServiceFace : public ISharedObjectsService {
 public:
  HRESULT Initialize() final { return InitializeService(); }

 protected:
  ~CSharedObjectsServiceFace() = default;
  virtual HRESULT InitializeService() = 0;
};

class CSharedObjectsService : public qv::CHostedObject, public CSharedObjectsServiceFace {
 public:
  static HRESULT Create(IServiceRegistry* owner, CSharedObjectsService** out);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()
  HRESULT InitializeService() override;
  HRESULT GetSharedObject15(qv::IObject** out) override;
  HRESULT GetSharedObject16(qv::IObject** out) override;

 private:
  explicit CSharedObjectsService(IServiceRegistry* owner);
  ~CSharedObjectsService() override;

  IServiceRegistry* m_owner;      // one reference
  CSharedObjectsProxy* m_proxy = nullptr;  // one reference
};
