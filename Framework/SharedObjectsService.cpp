/*
 * Fetches the two shared objects 15 and 16 and hands out counted references to them.
 * InitializeService obtains the process-wide proxy and has it load both; each load asks the
 * owner's registry for a provider and, when there is none, creates the root from a module in the
 * install folder. The getters then read the proxy's slots and fail until InitializeService has
 * obtained the proxy. ProxyLock guards the proxy's global pointer and its count, while the proxy's
 * own m_lock guards the two slots.
 */
#include "SharedObjectsService.h"

#include <new>

#include "qvCreateObjectFromPath.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvLockGuard.h"
#include "qvPathExpansion.h"
#include "qvTrace.h"

namespace {

// The process's proxy; the pointer holds no reference of its own.
qv::CCriticalSection& ProxyLock() {
  // A function-local static is built on first use, and by one thread only, so the lock does not
  // depend on the order in which globals are initialised.
  static qv::CCriticalSection lock;
  return lock;
}
CSharedObjectsProxy* g_proxy = nullptr;

}  // namespace

// ---- loader

qv::Result CSharedObjectsLoader::CreateObject(qv::IModuleLifetimeMgr* host, qv::ISharedObjectsRoot** out) {
  CStringW folder;
  if (!qv::CPathExpansion::ExpandPath(TEXT("%INSTALLDIR64%"), folder) || folder.GetLength() > MAX_PATH) {
    return qv::Result::ModuleNotFound;
  }
  CStringW path = folder;
  // Adds a separator only where one is needed: "C:\App" gets a backslash, "C:\App\" stays as it
  // is. The empty test comes first because the last-character index would be -1.
  if (path.IsEmpty() || (path[path.GetLength() - 1] != TEXT('\\') && path[path.GetLength() - 1] != TEXT('/'))) {
    path += TEXT("\\");
  }
  path += GetModuleName();
  // MAX_PATH is 260 and counts the terminating null: a path of 259 characters passes, one of 260
  // gives 261 and is refused.
  if (path.GetLength() + 1 > MAX_PATH) {
    return qv::Result::ModuleNotTrusted;
  }
  return qv::CreateObjectFromPath(path.GetString(), qv::CLSID_SharedObjectsRoot, qv::IID_ISharedObjectsRoot, 0, host,
                                  reinterpret_cast<void**>(out));
}

// ---- lookup

HRESULT QuerySharedObjectsProvider(qv::CObjectPtr<qv::ISharedObjectsProvider>& holder, IServiceRegistry* owner) {
  qv::CObjectPtr<qv::IObject> service;
  if (owner == nullptr || owner->QueryService(qv::IID_ISharedObjectsProvider, service.Receive()) != S_OK ||
      !service) {
    return E_FAIL;
  }
  // No QueryInterface is made, so whatever is registered under this id must really be an
  // ISharedObjectsProvider.
  holder = static_cast<qv::ISharedObjectsProvider*>(service.Get());
  return S_OK;
}

HRESULT GetSharedObject(void*, IServiceRegistry* owner, uint32_t index, qv::IObject** out) {
  qv::CObjectPtr<qv::ISharedObjectsRoot> root;
  qv::CObjectPtr<qv::ISharedObjectsProvider> provider;
  // A provider that is found is final: if it yields no root the call fails and the module is not
  // tried. The failure code itself is only traced; the null test decides.
  if (owner != nullptr && QuerySharedObjectsProvider(provider, owner) == S_OK) {
    qv::CObjectPtr<qv::IObject> object;
    const HRESULT hr = provider->GetRoot(object.Receive());
    if (FAILED(hr)) {
      QV_TRACE_ERROR(10, TEXT("provider gave no root: 0x%08X"), static_cast<unsigned>(hr));
    }
    if (!object) {
      QV_TRACE_ERROR(11, TEXT("provider root is null"));
      return E_FAIL;
    }
    root = static_cast<qv::ISharedObjectsRoot*>(object.Get());
  } else {
    CSharedObjectsLoader loader;
    const qv::Result r = loader.CreateObject(qv::GetModuleLifetimeMgr(), root.Receive());
    if (qv::Failed(r) || !root) {
      QV_TRACE_ERROR(12, TEXT("shared-objects module gave no root: 0x%08X"), static_cast<unsigned>(r));
      return E_FAIL;
    }
  }
  *out = nullptr;
  const HRESULT hr = root->GetSharedObject(index, out);
  // Success takes both a good code and a pointer. A pointer that came with a failure code is
  // released, so the caller gets null and owns nothing.
  if (FAILED(hr) || *out == nullptr) {
    QV_TRACE_ERROR(13, TEXT("shared object %u not had: 0x%08X"), index, static_cast<unsigned>(hr));
    if (*out != nullptr) {
      (*out)->Release();
      *out = nullptr;
    }
    return E_FAIL;
  }
  return S_OK;
}

// ---- proxy

CSharedObjectsProxy* CSharedObjectsProxy::GetInstance(qv::IModuleLifetimeMgr* host) {
  // The lock covers the test and the creation, so two threads cannot make two proxies. AddRef
  // takes the same lock again, which therefore has to be re-entrant for its owner.
  qv::CLockGuard guard(ProxyLock());
  if (g_proxy != nullptr) {
    g_proxy->AddRef();
    return g_proxy;
  }
  QV_TRACE_INFO(20, TEXT("making the shared-objects proxy"));
  auto* proxy = new (std::nothrow) CSharedObjectsProxy();
  if (proxy == nullptr) {
    return nullptr;
  }
  proxy->AddRef();
  // The reference comes before this step so that Release can dispose of a proxy that fails.
  // g_proxy is set only afterwards, so nobody else can have seen it.
  if (qv::Failed(proxy->CCountedObject::Initialize())) {
    QV_TRACE_ERROR(21, TEXT("proxy not initialised"));
    proxy->Release();
    return nullptr;
  }
  if (host != nullptr) {
    proxy->Attach(host);
  }
  g_proxy = proxy;
  return proxy;
}

qv::Result CSharedObjectsProxy::QueryInterface(const GUID& id, void** out) {
  return QueryInterfaceSelf(static_cast<qv::IObject*>(this), id, out);
}

uint64_t CSharedObjectsProxy::AddRef() {
  qv::CLockGuard guard(ProxyLock());
  return qv::CHostedObject::AddRef();
}

uint64_t CSharedObjectsProxy::Release() {
  qv::CLockGuard guard(ProxyLock());
  // The last reference withdraws the global pointer before the count drops, under the lock
  // GetInstance holds, so no thread is handed a proxy that is going away. With a count of 2 the
  // pointer stays. The lock lives outside the object, so the guard can still unlock it after the
  // object is destroyed.
  if (m_refCount.load() == 1 && g_proxy == this) {
    QV_TRACE_INFO(22, TEXT("the shared-objects proxy goes"));
    g_proxy = nullptr;
  }
  return qv::CHostedObject::Release();
}

CSharedObjectsProxy::~CSharedObjectsProxy() {
  if (m_object16 != nullptr) {
    m_object16->Release();
  }
  if (m_object15 != nullptr) {
    m_object15->Release();
  }
}

HRESULT CSharedObjectsProxy::LoadSharedObjects(IServiceRegistry* owner) {
  qv::CLockGuard guard(m_lock);
  auto fetch = [owner](uint32_t index, qv::IObject*& slot) {
    qv::IObject* object = nullptr;
    const HRESULT hr = GetSharedObject(nullptr, owner, index, &object);
    if (FAILED(hr)) {
      QV_TRACE_ERROR(23, TEXT("shared object %u: 0x%08X"), index, static_cast<unsigned>(hr));
      return hr;
    }
    if (slot != nullptr) {
      slot->Release();  // a re-fetch replaces only on success
    }
    slot = object;
    return hr;
  };
  // The result for object 15 is only traced; the caller gets the one for 16. A missing 15 shows up
  // later as E_FAIL from GetObject.
  fetch(qv::SHARED_OBJECT_15, m_object15);
  return fetch(qv::SHARED_OBJECT_16, m_object16);
}

HRESULT CSharedObjectsProxy::GetObject(uint32_t index, qv::IObject** out) {
  qv::CLockGuard guard(m_lock);
  // An index other than SHARED_OBJECT_15 is answered with object 16, so callers must pass one of
  // the two constants.
  qv::IObject* object = index == qv::SHARED_OBJECT_15 ? m_object15 : m_object16;
  if (object == nullptr) {
    QV_TRACE_ERROR(24, TEXT("shared object %u not loaded"), index);
    return E_FAIL;
  }
  // Counted while m_lock is held, so a reload on another thread cannot release the object first.
  object->AddRef();
  *out = object;
  return S_OK;
}

// ---- service

CSharedObjectsService::CSharedObjectsService(IServiceRegistry* owner) : m_owner(owner) { m_owner->AddRef(); }

CSharedObjectsService::~CSharedObjectsService() {
  if (m_proxy != nullptr) {
    m_proxy->Release();
  }
  m_owner->Release();
}

HRESULT CSharedObjectsService::Create(IServiceRegistry* owner, CSharedObjectsService** out) {
  // The constructor calls AddRef on the owner at once, so null has to be turned away before it.
  if (owner == nullptr) {
    QV_TRACE_ERROR(30, TEXT("shared-objects service: no owner"));
    return E_FAIL;
  }
  auto* service = new (std::nothrow) CSharedObjectsService(owner);
  if (service == nullptr) {
    QV_TRACE_ERROR(31, TEXT("shared-objects service: no memory"));
    return E_OUTOFMEMORY;
  }
  service->AddRef();
  *out = service;
  return S_OK;
}

qv::Result CSharedObjectsService::QueryInterface(const GUID& id, void** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  if (id == qv::PRIMARY_INTERFACE_ID || id == IID_ISharedObjectsService) {
    return qv::AnswerInterface(static_cast<ISharedObjectsService*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

HRESULT CSharedObjectsService::InitializeService() {
  if (m_proxy != nullptr) {
    return S_OK;
  }
  m_proxy = CSharedObjectsProxy::GetInstance(qv::GetModuleLifetimeMgr());
  if (m_proxy == nullptr) {
    QV_TRACE_ERROR(32, TEXT("no shared-objects proxy"));
    return E_FAIL;
  }
  // The proxy may already have been loaded by another service instance; loading again replaces the
  // slots with what this owner supplies.
  const HRESULT hr = m_proxy->LoadSharedObjects(m_owner);
  if (FAILED(hr)) {
    QV_TRACE_ERROR(33, TEXT("shared objects not loaded: 0x%08X"), static_cast<unsigned>(hr));
  }
  return hr;
}

HRESULT CSharedObjectsService::GetSharedObject15(qv::IObject** out) {
  if (m_proxy == nullptr) {
    QV_TRACE_ERROR(34, TEXT("GetSharedObject15 before Initialize"));
    return E_FAIL;
  }
  return m_proxy->GetObject(qv::SHARED_OBJECT_15, out);
}

HRESULT CSharedObjectsService::GetSharedObject16(qv::IObject** out) {
  if (m_proxy == nullptr) {
    QV_TRACE_ERROR(35, TEXT("GetSharedObject16 before Initialize"));
    return E_FAIL;
  }
  return m_proxy->GetObject(qv::SHARED_OBJECT_16, out);
}
