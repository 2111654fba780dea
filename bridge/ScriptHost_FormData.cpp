/*
 * Finds the shared-objects root, keeps it, and turns shared object 14 into a JSON array. Connect
 * prefers the root of a registered provider and falls back to making one through the loader;
 * Attach stores the result, and GetCollection reads through it until Uninitialize drops it. m_lock
 * guards both stored pointers, and GetCollection holds it for its whole read, so a release waits
 * for a read in progress. Without a stored root GetCollection answers E_POINTER.
 */
#include "ScriptHost_FormData.h"

#include <vector>

#include "IServiceRegistry.h"
#include "ScriptManager.h"
#include "Framework/SharedObjectsService.h"
#include "Utf8Text.h"
#include "qvExceptionInfo.h"
#include "qvTrace.h"

HRESULT ScriptHost_FormData::Connect(IServiceRegistry* registry, qv::IModuleLifetimeMgr* host) {
  qv::CObjectPtr<qv::ISharedObjectsProvider> provider;
  qv::CObjectPtr<qv::ISharedObjectsRoot> root;
  if (registry != nullptr && SUCCEEDED(QuerySharedObjectsProvider(provider, registry)) && provider.Get() != nullptr) {
    qv::CObjectPtr<qv::IObject> object;
    if (SUCCEEDED(provider->GetRoot(object.Receive())) && object.Get() != nullptr) {
      root.QueryFrom(object.Get(), qv::IID_ISharedObjectsRoot);
    }
  }
  if (root.Get() == nullptr) {
    // A provider that gave no usable root is dropped, so that a root made by the loader is not
    // stored beside a provider it did not come from.
    provider.Release();
    CSharedObjectsLoader loader;
    const qv::Result made = loader.CreateObject(host, root.Receive());
    if (qv::Failed(made) || root.Get() == nullptr) {
      QV_TRACE_ERROR(1, TEXT("no shared-objects root: 0x%08x"), static_cast<unsigned>(made));
      return E_POINTER;
    }
  }
  Attach(root.Get(), provider.Get());
  return S_OK;
}

void ScriptHost_FormData::Attach(qv::ISharedObjectsRoot* root, qv::ISharedObjectsProvider* provider) {
  qv::CCriticalSectionGuard guard(m_lock);
  m_root = root;
  m_provider = provider;
}

void ScriptHost_FormData::Uninitialize() {
  qv::CObjectPtr<qv::ISharedObjectsProvider> provider;
  {
    qv::CCriticalSectionGuard guard(m_lock);
    m_root.Release();
    // The swap lets the provider be released after the guard's scope has ended, outside m_lock and
    // after the root.
    provider.Swap(m_provider);
  }
  provider.Release();
}

Json::Value ScriptHost_FormData::ItemToJson(qv::IIndexValueCollection* collection, uint64_t position) {
  const uint64_t bytes = collection->GetSize(position);
  if (bytes == 0 || collection->GetType(position) != qv::ValueType::StringW) return "";
  // The size counts bytes, the buffer characters: 10 bytes give 5 + 1 = 6, the last one for the
  // terminator set below.
  std::vector<WCHAR> buffer(static_cast<size_t>(bytes / sizeof(WCHAR)) + 1, 0);
  if (!collection->GetStringW(position, buffer.data(), buffer.size() * sizeof(WCHAR))) return "";
  buffer.back() = 0;
  return Utf8Text::FromWide(buffer.data());
}

Json::Value ScriptHost_FormData::CollectionToJsonArray(qv::IIndexValueCollection* collection) {
  Json::Value array(Json::arrayValue);
  if (collection == nullptr) {
    QV_TRACE_ERROR(2, TEXT("no search-URL collection"));
    return array;
  }
  const uint64_t count = collection->GetCount();
  for (uint64_t i = 0; i < count; ++i) {
    // An entry of another type becomes JSON null instead of being skipped, so array index and
    // collection position stay equal.
    array.append(collection->GetType(i) == qv::ValueType::StringW ? ItemToJson(collection, i) : Json::Value());
  }
  return array;
}

HRESULT ScriptHost_FormData::GetCollection(uint64_t, Json::Value& reply) {
  HRESULT hr = E_POINTER;
  qv::CExceptionInfo info;
  try {
    qv::CCriticalSectionGuard guard(m_lock);
    if (m_root.Get() == nullptr) {
      QV_TRACE_ERROR(3, TEXT("the form-data host has no shared-objects root"));
    } else {
      qv::CObjectPtr<qv::IObject> object;
      hr = m_root->GetSharedObject(qv::SHARED_OBJECT_SEARCH_URLS, object.Receive());
      if (FAILED(hr)) {
        QV_TRACE_ERROR(4, TEXT("shared object 14 cannot be had: 0x%08x"), static_cast<unsigned>(hr));
      } else {
        qv::CObjectPtr<qv::IIndexValueCollection> collection;
        collection.QueryFrom(object.Get(), qv::IID_IIndexValueCollection);
        Json::Value urls = CollectionToJsonArray(collection.Get());
        if (reply.isObject()) reply["result"] = std::move(urls);
      }
    }
  }
  QV_CATCH_COMMON(info)
  QV_CATCH_STDONLY(info)
  if (info.IsSet()) {
    QV_TRACE_ERROR(5, TEXT("ScriptHost_FormData: %s"), info.Format());
    // A caught exception is answered as E_OUTOFMEMORY whatever its kind, and error_code is still
    // set below.
    hr = E_OUTOFMEMORY;
  }
  ScriptManager::SetErrorCode(reply, hr);
  return hr;
}
