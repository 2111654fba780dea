/*
 * Counts references for hosted objects and ties each one's lifetime to its module. Attach locks
 * the current module in the host and then stores the host; the last Release uninitialises and
 * deletes the object and only then gives that lock back. The count starts at zero, so the first
 * AddRef makes its caller the owner.
 */
#include "qvHostedObject.h"

#include "qvModuleState.h"

namespace qv {

CCountedObject::CCountedObject() { IncrementLiveObjectCount(); }

CCountedObject::~CCountedObject() { DecrementLiveObjectCount(); }

Result CCountedObject::Initialize() { return Result::Ok; }

void CCountedObject::Uninitialize() {}

CHostedObject::~CHostedObject() {
  if (m_host != nullptr) {
    m_host->Release();
  }
}

IModuleLifetimeMgr* CHostedObject::GetHost() { return m_host; }

void CHostedObject::SetHost(IModuleLifetimeMgr* host) {
  if (host == m_host) {
    return;
  }
  if (host != nullptr) {
    host->AddRef();
  }
  // The new host was counted before the old one goes, and m_host is already replaced when Release
  // runs, so a destructor triggered there never meets a stale pointer through GetHost.
  IModuleLifetimeMgr* old = m_host;
  m_host = host;
  if (old != nullptr) {
    old->Release();
  }
}

Result CHostedObject::Attach(IModuleLifetimeMgr* host) {
  if (host != nullptr) {
    // Locking first means a refused lock leaves the stored host as it was.
    Result r = host->LockModule(GetCurrentModule());
    if (Failed(r)) {
      return r;
    }
  }
  SetHost(host);
  return Result::Ok;
}

uint64_t CHostedObject::AddRef() { return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1; }

uint64_t CHostedObject::Release() {
  uint64_t count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count != 0) {
    return count;
  }
  DestroyAndUnlock();
  return 0;
}

void CHostedObject::DestroyAndUnlock() {
  // Runs before the delete because a virtual call from the base destructor would no longer reach
  // the derived override.
  Uninitialize();
  // The host must outlive the object: the unlock below runs after the destructor released the
  // object's own reference.
  IModuleLifetimeMgr* host = m_host;
  if (host != nullptr) {
    host->AddRef();
  }
  delete this;
  if (host != nullptr) {
    host->UnlockModule(GetCurrentModule());
    host->Release();
  }
}

Result CHostedObject::QueryNoInterface(const GUID&, void** out) {
  if (out == nullptr) {
    return Result::InvalidArgument;
  }
  *out = nullptr;
  return Result::NoInterface;
}

Result CHostedObject::QueryInterfaceSelf(IObject* self, const GUID& interfaceId, void** out) {
  if (out == nullptr) {
    return Result::InvalidArgument;
  }
  if (interfaceId == PRIMARY_INTERFACE_ID) {
    return AnswerInterface(self, out);
  }
  *out = nullptr;
  return Result::NoInterface;
}

HRESULT NotImplementedStub() { return E_NOTIMPL; }

}  // namespace qv
