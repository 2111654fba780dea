// The process-wide client object of a companion service: made on first use under a static lock of
// its own, attached to the module host, holding one inter-process manager, and ending with its
// last reference (so that the module host lets the module go).
#pragma once

#include <windows.h>

#include "qvCreateObjectFromPath.h"
#include "qvCriticalSection.h"
#include "qvHostedObject.h"
#include "qvIpc.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvLockGuard.h"
#include "qvNewObject.h"
#include "qvTrace.h"

template <class T>
class CCompanionClient : public qv::CHostedObject, public qv::IObject {
 public:
  // The instance with one reference added, or null.
  static T* GetInstance(qv::IModuleLifetimeMgr* host) {
    qv::CLockGuard guard(s_lock);
    if (s_instance == nullptr) {
      T* made = qv::NewCountedObject([] { return new T(); });
      if (made == nullptr) return nullptr;
      made->Initialize();
      if (host != nullptr) made->Attach(host);
      s_instance = made;
      return made;
    }
    s_instance->AddRefLocked();
    return s_instance;
  }

  qv::Result QueryInterface(const GUID& interfaceId, void** out) override { return QueryNoInterface(interfaceId, out); }
  uint64_t AddRef() override {
    qv::CLockGuard guard(s_lock);
    return AddRefLocked();
  }
  uint64_t Release() override {
    uint64_t left = 0;
    {
      qv::CLockGuard guard(s_lock);
      left = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
      if (left == 0 && s_instance == this) s_instance = nullptr;
    }
    if (left == 0) DestroyAndUnlock();
    return left;
  }

  // Creates the manager; an instance without one still exists (False, traced).
  qv::Result Initialize() override {
    qv::CObjectPtr<qv::IObject> object;
    qv::Result result = qv::CreateIpcObject(qv::GetModuleLifetimeMgr(), object.Receive());
    if (qv::Succeeded(result)) result = m_ipc.QueryFrom(object, qv::IID_IIpcManager);
    if (qv::Failed(result) || !m_ipc) {
      QV_TRACE_ERROR(1, TEXT("no inter-process manager: 0x%08X"), static_cast<uint32_t>(result));
      return qv::Result::False;
    }
    return qv::Result::Ok;
  }
  void Uninitialize() override {
    m_ipc.Release();
    m_reserved.Release();
  }
  // The manager with a reference added, or null.
  qv::IIpcManager* GetIPCManager() {
    qv::IIpcManager* manager = m_ipc.Get();
    if (manager != nullptr) manager->AddRef();
    return manager;
  }

  // Test seam: whether an instance exists now.
  static bool HasInstanceForTest() {
    qv::CLockGuard guard(s_lock);
    return s_instance != nullptr;
  }

 protected:
  CCompanionClient() = default;
  ~CCompanionClient() override = default;

 private:
  uint64_t AddRefLocked() { return CHostedObject::AddRef(); }

  qv::CObjectPtr<qv::IObject> m_reserved;  // always null
  qv::CObjectPtr<qv::IIpcManager> m_ipc;

  inline static qv::CCriticalSection s_lock;
  inline static T* s_instance = nullptr;
};
