/*
 * Maps object ids to loaders and creates objects through them. The Register methods differ only in
 * the policy they build on the stack; Register then checks it, makes and loads its loader, or
 * counts a repeated registration. CreateInstance takes the loader from the map and, for an unknown
 * id, first registers the module path the object repository gives. m_lock guards the map: loading
 * a new loader happens under it, creating objects and releasing a removed loader outside it. One
 * factory with the built-in objects is made on first use and kept in a static.
 */
#include "qvKorInstanceFactoryImpl.h"

#include <atomic>
#include <new>

#include "qvCriticalSection.h"
#include "qvExceptionInfo.h"
#include "qvBuiltInObjects.h"
#include "qvKorObjectRepository.h"
#include "qvLockGuard.h"
#include "qvModuleLoader.h"
#include "qvRegistrationPolicies.h"
#include "qvTrace.h"

namespace qv {
namespace {

// Owns the one reference that CreateInstanceFactory took, and gives it back when the static is
// destroyed.
struct CFactorySingleton {
  ~CFactorySingleton() {
    CLockGuard guard(lock);
    IInstanceFactory* factory = pointer.exchange(nullptr);
    if (factory != nullptr) factory->Release();
  }
  CCriticalSection lock;
  std::atomic<IInstanceFactory*> pointer{nullptr};
};

CFactorySingleton& FactorySingleton() {
  static CFactorySingleton singleton;
  return singleton;
}

}  // namespace

// Returns the factory with one reference, which the caller owns. A built-in that does not register
// is only traced, so the remaining ones stay usable.
IInstanceFactory* CreateInstanceFactory() {
  CExceptionInfo info;
  try {
    CInstanceFactoryImpl* factory = new CInstanceFactoryImpl();
    factory->AddRef();
    size_t count = 0;
    const BuiltInObject* builtIns = GetBuiltInObjects(&count);
    for (size_t i = 0; i < count; ++i) {
      Result result = factory->RegisterCreateFunction(builtIns[i].objectId, builtIns[i].create);
      if (Failed(result)) {
        QV_TRACE_ERROR(1, TEXT("built-in %s is not registered: 0x%08x"),
                       GuidTraceText(builtIns[i].objectId).GetString(), static_cast<uint32_t>(result));
      }
    }
    return factory;
  }
  QV_CATCH_ALLOC(info)
  QV_TRACE_EXCEPTION(info);
  return nullptr;
}

// Returns the shared factory without adding a reference. The first load avoids the lock once the
// factory exists; the second, under the lock, finds one that another thread made meanwhile. The
// release store pairs with the acquire loads, so whoever sees the pointer also sees the built-in
// registrations. After a failed creation the pointer stays null and the next call tries again.
IInstanceFactory* GetInstanceFactory() {
  CFactorySingleton& singleton = FactorySingleton();
  IInstanceFactory* factory = singleton.pointer.load(std::memory_order_acquire);
  if (factory != nullptr) return factory;
  CLockGuard guard(singleton.lock);
  factory = singleton.pointer.load(std::memory_order_acquire);
  if (factory == nullptr) {
    factory = CreateInstanceFactory();
    singleton.pointer.store(factory, std::memory_order_release);
  }
  return factory;
}

// Reads the pointer without making a factory, so that asking for the count does not change it. A
// factory with 5 registered ids gives 6, itself included. The downcast holds because the pointer
// is filled only from CreateInstanceFactory.
uint32_t GetInstanceFactoryResidentCount() {
  IInstanceFactory* factory = FactorySingleton().pointer.load(std::memory_order_acquire);
  if (factory == nullptr) return 0;
  return 1 + static_cast<CInstanceFactoryImpl*>(factory)->GetRegistrationCount();
}

uint32_t CInstanceFactoryImpl::GetRegistrationCount() {
  CSharedLockGuard shared(m_lock);
  return static_cast<uint32_t>(m_registrations.size());
}

Result CInstanceFactoryImpl::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return Result::InvalidArgument;
  if (interfaceId == PRIMARY_INTERFACE_ID || interfaceId == IID_IInstanceFactory ||
      interfaceId == IID_IInstanceFactory2) {
    return AnswerInterface(static_cast<IInstanceFactory*>(this), out);
  }
  *out = nullptr;
  return Result::NoInterface;
}

// The first registration of an id loads its loader while holding the exclusive lock, so lookups by
// other threads wait for it. The map is touched only after Load has succeeded, and a failure
// leaves no entry behind. Registering the same thing again only raises the count: two equal calls
// give 2, and it takes two Unregister calls to drop the loader.
Result CInstanceFactoryImpl::Register(const GUID& objectId, IRegistrationPolicy& policy) {
  CExceptionInfo info;
  try {
    CExclusiveLockGuard exclusive(m_lock);
    auto found = m_registrations.find(objectId);
    if (found == m_registrations.end()) {
      Result result = policy.CheckArguments();
      if (Failed(result)) return result;
      CObjectPtr<IInstanceLoader> loader(policy.CreateLoader());
      result = loader->Load();
      if (Failed(result)) return result;
      CInstanceRegistration& registration = m_registrations[objectId];
      registration.loader = loader;
      registration.count = 1;
      QV_TRACE_INFO(2, TEXT("registered %s (1)"), GuidTraceText(objectId).GetString());
      return Result::Ok;
    }
    CInstanceRegistration& registration = found->second;
    // The kind is compared first, so that the policy is asked to compare itself only with a loader
    // of its own kind.
    if (registration.loader->GetKind() != policy.GetKind()) {
      QV_TRACE_ERROR(3, TEXT("%s is registered with another kind of loader"), GuidTraceText(objectId).GetString());
      return Result::InvalidArgument;
    }
    Result result = policy.IsSameRegistration(registration.loader);
    if (Failed(result)) return result;
    ++registration.count;
    QV_TRACE_INFO(4, TEXT("registered %s (%u)"), GuidTraceText(objectId).GetString(), registration.count);
    return Result::Ok;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return Result::OutOfMemory;
}

Result CInstanceFactoryImpl::RegisterHostPath(const GUID& objectId, const WCHAR* path, IModuleLifetimeMgr* host,
                                              uint32_t flags) {
  CHostPathPolicy policy(path, host, flags, objectId);
  return Register(objectId, policy);
}

Result CInstanceFactoryImpl::RegisterModule(const GUID& objectId, HMODULE module) {
  CModulePolicy policy(module, objectId);
  return Register(objectId, policy);
}

Result CInstanceFactoryImpl::RegisterModulePath(const GUID& objectId, const WCHAR* path) {
  CModulePathPolicy policy(path, objectId);
  return Register(objectId, policy);
}

// The object id serves only as the map key here; the policy gets just the module and the export
// name.
Result CInstanceFactoryImpl::RegisterModuleExport(const GUID& objectId, HMODULE module, const char* exportName) {
  CModuleExportPolicy policy(module, exportName);
  return Register(objectId, policy);
}

Result CInstanceFactoryImpl::RegisterModulePathExport(const GUID& objectId, const WCHAR* path, const char* exportName) {
  CModulePathExportPolicy policy(path, exportName);
  return Register(objectId, policy);
}

Result CInstanceFactoryImpl::RegisterCreateFunction(const GUID& objectId, InstanceCreateFunction function) {
  CCreateFunctionPolicy policy(function);
  return Register(objectId, policy);
}

Result CInstanceFactoryImpl::Unregister(const GUID& objectId) {
  // Released after the lock is left: its module's unload may call back into the factory.
  CObjectPtr<IInstanceLoader> removed;
  {
    CExclusiveLockGuard exclusive(m_lock);
    auto found = m_registrations.find(objectId);
    if (found == m_registrations.end()) {
      QV_TRACE_ERROR(5, TEXT("%s is not registered"), GuidTraceText(objectId).GetString());
      return Result::InvalidArgument;
    }
    // A count of 2 drops to 1 and the entry stays. At 0 the reference moves to the outer pointer,
    // so erasing the entry does not release the loader under the lock.
    if (--found->second.count == 0) {
      removed.Attach(found->second.loader.Detach());
      m_registrations.erase(found);
      QV_TRACE_INFO(6, TEXT("unregistered %s"), GuidTraceText(objectId).GetString());
    }
  }
  return Result::Ok;
}

// The first attempt may miss; the id is then registered from the repository and looked up once
// more. That registration stays, so later calls find it in the map. The second attempt misses only
// if the id was unregistered in between, and the loop ends there instead of registering again.
Result CInstanceFactoryImpl::CreateInstance(const GUID& objectId, const GUID& interfaceId, void** out) {
  if (out == nullptr) {
    QV_TRACE_ERROR(7, TEXT("no out pointer for %s"), GuidTraceText(objectId).GetString());
    return Result::InvalidArgument;
  }
  *out = nullptr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    CObjectPtr<IInstanceLoader> loader;
    {
      CSharedLockGuard shared(m_lock);
      auto found = m_registrations.find(objectId);
      if (found != m_registrations.end()) loader = found->second.loader;
    }
    // Outside the lock; the reference keeps the loader and its module alive meanwhile.
    if (loader) return loader->CreateInstance(interfaceId, out);
    if (attempt > 0) break;
    CExceptionInfo info;
    try {
      CStringW path;
      if (!GetObjectRepository().GetPath(objectId, path)) {
        QV_TRACE_ERROR(8, TEXT("%s is neither registered nor in the repository"), GuidTraceText(objectId).GetString());
        return Result::InvalidArgument;
      }
      Result result = RegisterModulePath(objectId, path.GetString());
      if (Failed(result)) {
        QV_TRACE_ERROR(9, TEXT("%s from the repository does not register: 0x%08x"), GuidTraceText(objectId).GetString(),
                       static_cast<uint32_t>(result));
        return result;
      }
    }
    // Success also arrives here and goes on to the second attempt, so only a set info means that
    // an exception was caught.
    QV_CATCH_COMMON(info)
    if (info.IsSet()) {
      QV_TRACE_EXCEPTION(info);
      return Result::OutOfMemory;
    }
  }
  QV_TRACE_ERROR(10, TEXT("%s is not registered"), GuidTraceText(objectId).GetString());
  return Result::InvalidArgument;
}

bool CInstanceFactoryImpl::IsRegisteredLocally(const GUID& objectId) {
  CSharedLockGuard shared(m_lock);
  return IsRegisteredLocallyUnlocked(objectId);
}

bool CInstanceFactoryImpl::IsRegisteredLocallyUnlocked(const GUID& objectId) {
  return m_registrations.find(objectId) != m_registrations.end();
}

// True also for an id that only the repository lists. Its path is not expanded or tested here, so
// a later CreateInstance can still fail.
bool CInstanceFactoryImpl::IsRegistered(const GUID& objectId) {
  return IsRegisteredLocally(objectId) || GetObjectRepository().Exists(objectId);
}

// Goes to the repository even when the id is registered already; Register then counts a matching
// entry or refuses a different one. Unlike the fallback in CreateInstance, it passes a host and
// flags on.
Result CInstanceFactoryImpl::RegisterFromRepository(const GUID& objectId, IModuleLifetimeMgr* host, uint32_t flags) {
  CExceptionInfo info;
  try {
    CStringW path;
    if (!GetObjectRepository().GetPath(objectId, path)) {
      QV_TRACE_ERROR(11, TEXT("%s is not in the repository"), GuidTraceText(objectId).GetString());
      return Result::InvalidArgument;
    }
    return RegisterHostPath(objectId, path.GetString(), host, flags);
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return Result::OutOfMemory;
}

}  // namespace qv
