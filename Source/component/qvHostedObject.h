// The root classes of component objects: the counted object, which keeps the module's live-object
// count, and the hosted object, which keeps its module host and gives its module lock back when
// it dies.
#pragma once

#include <atomic>

#include "qvModuleLifetimeMgr.h"
#include "qvObject.h"

namespace qv {

class CCountedObject {
 public:
  CCountedObject();
  virtual ~CCountedObject();
  CCountedObject(const CCountedObject&) = delete;
  CCountedObject& operator=(const CCountedObject&) = delete;

  virtual Result Initialize();
  virtual void Uninitialize();

 protected:
  std::atomic<uint64_t> m_refCount{0};
};

// A class derives from this and from the interfaces it exposes, and routes their AddRef and
// Release here (QV_HOSTED_OBJECT_REFCOUNT).
class CHostedObject : public CCountedObject {
 public:
  CHostedObject() = default;
  ~CHostedObject() override;

  virtual IModuleLifetimeMgr* GetHost();
  virtual void SetHost(IModuleLifetimeMgr* host);
  virtual Result Attach(IModuleLifetimeMgr* host);

  uint64_t AddRef();
  // The final release uninitialises and destroys the object, then unlocks its module in the host.
  uint64_t Release();

  // For classes that answer no interface id at all.
  static Result QueryNoInterface(const GUID& interfaceId, void** out);
  // For single-interface classes: only the all-zero id, answered with `self`.
  static Result QueryInterfaceSelf(IObject* self, const GUID& interfaceId, void** out);

 protected:
  // What the final release does: uninitialises and destroys the object, then unlocks its module
  // in the host. For classes that count their references under a lock of their own.
  void DestroyAndUnlock();

 private:
  IModuleLifetimeMgr* m_host = nullptr;  // one counted reference when set
};

// Gives E_NOTIMPL: the body of interface operations a class does not provide.
HRESULT NotImplementedStub();

}  // namespace qv

// Inside a class deriving from CHostedObject and interfaces: their reference counting.
#define QV_HOSTED_OBJECT_REFCOUNT()                                    \
  uint64_t AddRef() override { return ::qv::CHostedObject::AddRef(); } \
  uint64_t Release() override { return ::qv::CHostedObject::Release(); }
