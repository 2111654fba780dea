/*
 * Creates the process-wide module manager on demand and forwards the stateless class's calls to
 * it. Every forwarding method first asks GetDllLifetimeMgrLocal, which takes a lock-free path once
 * the manager exists and otherwise creates it under the singleton's lock. A null manager, whether
 * from failed creation or after teardown, becomes OutOfMemory.
 */
#include "qvKorDllLifetimeMgr.h"

#include <atomic>
#include <new>

#include "qvExceptionInfo.h"
#include "qvLockGuard.h"

namespace qv {
namespace {

// Made on first use, destroyed with the module's statics; after that nothing is made again.
struct CManagerSingleton {
  ~CManagerSingleton() {
    CLockGuard guard(lock);
    // Set under the lock, so a thread creating the manager at the same time either finishes first
    // and has its manager deleted here, or sees the flag and gets null.
    destroyed = true;
    delete manager.exchange(nullptr);
  }
  CCriticalSection lock;
  std::atomic<CDllLifetimeMgrLocal*> manager{nullptr};
  bool destroyed = false;
};

CManagerSingleton& Singleton() {
  // The language guarantees that concurrent first callers construct this only once.
  static CManagerSingleton singleton;
  return singleton;
}

}  // namespace

CDllLifetimeMgrLocal* GetDllLifetimeMgrLocal() {
  CManagerSingleton& singleton = Singleton();
  // Acquire pairs with the release store below: a thread that sees the pointer also sees the fully
  // constructed manager.
  CDllLifetimeMgrLocal* manager = singleton.manager.load(std::memory_order_acquire);
  if (manager != nullptr) return manager;
  CExceptionInfo info;
  try {
    CLockGuard guard(singleton.lock);
    // Checked again under the lock, because another thread may have created the manager since the
    // first load; without this two could be made.
    manager = singleton.manager.load(std::memory_order_acquire);
    if (manager == nullptr && !singleton.destroyed) {
      manager = new CDllLifetimeMgrLocal();
      singleton.manager.store(manager, std::memory_order_release);
    }
    return manager;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  // A failed creation stores nothing, so the next call tries again.
  return nullptr;
}

Result CDllLifetimeMgr::CreateInstanceFromModule(HMODULE module, const GUID& objectId, const GUID& interfaceId,
                                                 bool verify, bool verifierOption, IModuleLifetimeMgr* host,
                                                 void** out) {
  CDllLifetimeMgrLocal* manager = GetDllLifetimeMgrLocal();
  // The out pointer is not touched on this path.
  if (manager == nullptr) return Result::OutOfMemory;
  return manager->CreateInstanceFromModule(module, objectId, interfaceId, verify, verifierOption, host, out);
}

Result CDllLifetimeMgr::CreateInstanceFromPath(const WCHAR* path, const GUID& objectId, const GUID& interfaceId,
                                               bool verify, bool verifierOption, IModuleLifetimeMgr* host, void** out) {
  CDllLifetimeMgrLocal* manager = GetDllLifetimeMgrLocal();
  if (manager == nullptr) return Result::OutOfMemory;
  return manager->CreateInstanceFromPath(path, objectId, interfaceId, verify, verifierOption, host, out);
}

Result CDllLifetimeMgr::UnlockModule(HMODULE module) {
  CDllLifetimeMgrLocal* manager = GetDllLifetimeMgrLocal();
  return manager != nullptr ? manager->UnlockModule(module) : Result::OutOfMemory;
}

Result CDllLifetimeMgr::LockModule(HMODULE module) {
  CDllLifetimeMgrLocal* manager = GetDllLifetimeMgrLocal();
  return manager != nullptr ? manager->LockModule(module) : Result::OutOfMemory;
}

Result CDllLifetimeMgr::UnloadUnusedModules(HMODULE skip) {
  CDllLifetimeMgrLocal* manager = GetDllLifetimeMgrLocal();
  return manager != nullptr ? manager->UnloadUnusedModules(skip) : Result::OutOfMemory;
}

}  // namespace qv
