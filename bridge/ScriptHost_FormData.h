// The form-data host: holds the product's shared-objects root for the dispatcher and hands the
// extension shared object 14, the ordered list of search-page URLs, as a JSON array.
#pragma once

#include <windows.h>

#include <json/json.h>

#include <cstdint>

#include "qvCriticalSection.h"
#include "qvIndexValueCollection.h"
#include "qvModuleLifetimeMgr.h"
#include "qvSharedObjects.h"

class IServiceRegistry;

class ScriptHost_FormData {
 public:
  ScriptHost_FormData() = default;
  ScriptHost_FormData(const ScriptHost_FormData&) = delete;
  ScriptHost_FormData& operator=(const ScriptHost_FormData&) = delete;

  // Takes the root from the framework's shared-objects provider, or, without registry, provider
  // or root, makes it from "zrShdObj.dll" in the install folder. E_POINTER when neither gives one.
  HRESULT Connect(IServiceRegistry* registry, qv::IModuleLifetimeMgr* host);
  // Keeps the root (and the provider it came from, which may be null); references are added.
  void Attach(qv::ISharedObjectsRoot* root, qv::ISharedObjectsProvider* provider);

  // Writes "result" (the URLs) and "error_code" into an object reply; the argument is unused.
  HRESULT GetCollection(uint64_t unused, Json::Value& reply);
  // Releases the root, then the provider.
  void Uninitialize();

  static Json::Value CollectionToJsonArray(qv::IIndexValueCollection* collection);
  static Json::Value ItemToJson(qv::IIndexValueCollection* collection, uint64_t position);

 private:
  qv::CCriticalSection m_lock;
  qv::CObjectPtr<qv::ISharedObjectsRoot> m_root;
  qv::CObjectPtr<qv::ISharedObjectsProvider> m_provider;
};
