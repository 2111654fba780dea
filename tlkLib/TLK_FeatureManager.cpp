/*
 * Fetches features from the product's feature manager and keeps each one's data, settings and
 * properties in a wrapper that follows the feature's change counter. CFeatureManager makes the
 * manager on first use and hands the feature to Attach, which loads the collections through
 * Reload. Later reads go through ReadCurrent: if the feature still returns the state object
 * checked last, the cached collection is used without the lock; otherwise RefreshLocked compares
 * counters under it. Writers publish plain pointers in atomics while holding m_lock, and replaced
 * objects that readers may be using are retired, not freed, until the wrapper ends.
 */
#include "TLK_FeatureManager.h"

#include <new>

#include "qvExceptionInfo.h"
#include "qvInstanceFactory.h"
#include "qvKeyValueCollection.h"
#include "qvLockGuard.h"
#include "qvStringObject.h"
#include "qvTrace.h"

namespace tlk {

namespace {

// Both are Win32 errors in HRESULT form: 0x490 is 1168 and 0x4DF is 1247, under facility 7.
constexpr HRESULT E_NOT_FOUND = static_cast<HRESULT>(0x80070490u);
constexpr HRESULT E_ALREADY_INITIALIZED = static_cast<HRESULT>(0x800704DFu);

// The value at `key` when it has exactly `type`.
bool HasType(qv::IKeyValueCollection* collection, uint64_t key, qv::ValueType type) {
  // The type is asked for only when the key exists. The collection must not be null, which the
  // callers check first.
  return collection->Exists(key) && collection->GetType(key) == type;
}

}  // namespace

HRESULT CreateProductObject(const GUID& objectId, const GUID& interfaceId, void** out) {
  qv::IInstanceFactory* factory = qv::GetInstanceFactory();
  if (factory == nullptr) {
    QV_TRACE_ERROR(1, TEXT("no instance factory for a product object"));
    return E_OUTOFMEMORY;
  }
  qv::Result result = factory->CreateInstance(objectId, interfaceId, out);
  if (qv::Failed(result)) {
    // The trace keeps the product's own result code, since the caller sees only the HRESULT it
    // maps to.
    QV_TRACE_ERROR(2, TEXT("product object %08X cannot be created: 0x%08X"), objectId.Data1,
                   static_cast<uint32_t>(result));
    return qv::ResultToHResult(result);
  }
  return S_OK;
}

// make_shared throws when memory runs out; Attach makes the call inside its try block for that
// reason.
std::shared_ptr<FeatureState> MakeFeatureState() { return std::make_shared<FeatureState>(); }

HRESULT GetCollectionItem0(qv::IKeyValueCollection* collection, GUID* out) {
  if (collection == nullptr) return E_POINTER;
  // The stored type must match exactly before the getter runs, so a value that the getter might
  // convert still counts as not found.
  if (!HasType(collection, qv::FEATURE_DATA_ID, qv::ValueType::Guid) ||
      !collection->GetGuid(qv::FEATURE_DATA_ID, out))
    return E_NOT_FOUND;
  return S_OK;
}

HRESULT GetChangeCounter(qv::IKeyValueCollection* collection, uint64_t* out) {
  if (collection == nullptr) return E_POINTER;
  if (!HasType(collection, qv::FEATURE_DATA_CHANGE_COUNTER, qv::ValueType::UInt64) ||
      !collection->GetUInt64(qv::FEATURE_DATA_CHANGE_COUNTER, out))
    return E_NOT_FOUND;
  return S_OK;
}

HRESULT GetCollectionBool(qv::IKeyValueCollection* collection, uint64_t key, bool* out) {
  if (collection == nullptr) return E_POINTER;
  if (!HasType(collection, key, qv::ValueType::Bool) || !collection->GetBool(key, out)) return E_NOT_FOUND;
  return S_OK;
}

CFeatureWrapper::~CFeatureWrapper() { Detach(); }

// A wrapper that is attached already is left as it is. Any later failure ends in Reset, so no
// half-loaded state survives. Reload takes m_lock again while it is held here, so the lock must
// allow re-entry by its own thread.
HRESULT CFeatureWrapper::Attach(qv::IFeature* feature, qv::IFeatureManager* manager) {
  qv::CLockGuard guard(m_lock);
  if (m_state) {
    QV_TRACE_ERROR(10, TEXT("feature %s is attached already"), m_state->name);
    return E_ALREADY_INITIALIZED;
  }
  if (feature == nullptr) return E_INVALIDARG;
  if (manager == nullptr) QV_TRACE_WARNING(11, TEXT("a feature is attached without its manager"));
  qv::CExceptionInfo info;
  HRESULT hr = S_OK;
  try {
    m_state = MakeFeatureState();
    m_state->feature = feature;
    m_state->manager = manager;
    hr = Reload();
    if (SUCCEEDED(hr)) {
      qv::IKeyValueCollection* data = m_state->data;
      if (data == nullptr) {
        hr = E_POINTER;
      } else {
        qv::CObjectPtr<qv::IObject> nameObject;
        qv::CObjectPtr<qv::IString> name;
        // The name is required: it must be stored as an object and that object must answer as a
        // string, or the attach fails.
        if (!HasType(data, qv::FEATURE_DATA_NAME, qv::ValueType::Object) ||
            !data->GetObject(qv::FEATURE_DATA_NAME, nameObject.Receive()) ||
            qv::Failed(name.QueryFrom(nameObject, qv::IID_IString))) {
          hr = E_NOT_FOUND;
        } else {
          // The id is not required: the result is not looked at, and without an id featureId stays
          // all zeros.
          GetCollectionItem0(data, &m_state->featureId);
          const WCHAR* text = name->GetStringW();
          m_state->name = text != nullptr ? text : TEXT("");
        }
      }
    }
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    hr = E_OUTOFMEMORY;
  }
  if (FAILED(hr)) {
    QV_TRACE_ERROR(12, TEXT("a feature cannot be attached: 0x%08X"), static_cast<uint32_t>(hr));
    // Reload may already have published collections, so the atomics have to be cleared along with
    // the state.
    Reset();
  }
  return hr;
}

HRESULT CFeatureWrapper::Reload() {
  qv::CLockGuard guard(m_lock);
  if (!m_state || !m_state->feature) return E_POINTER;
  qv::IFeature* feature = m_state->feature;
  // Readers without the lock may be in the collections replaced here.
  qv::CObjectPtr<qv::IKeyValueCollection> settings(m_state->settings);
  qv::CObjectPtr<qv::IKeyValueCollection> properties(m_state->properties);
  // Each read runs only if the one before it succeeded, so after a failure some collections are
  // new and the rest are as they were.
  qv::Result result = feature->GetData(m_state->data.Receive());
  if (qv::Succeeded(result)) result = feature->GetSettings(m_state->settings.Receive());
  if (qv::Succeeded(result)) result = feature->GetProperties(m_state->properties.Receive());
  // Done even after a failed read, so that the atomics match whatever the state holds now.
  PublishCollections();
  // A feature may return the same collection again; retiring only on a change keeps m_retired from
  // growing at every reload. The data collection is not retired because it is read only under the
  // lock.
  if (settings != m_state->settings) Retire(settings);
  if (properties != m_state->properties) Retire(properties);
  if (qv::Failed(result)) {
    QV_TRACE_ERROR(13, TEXT("a feature's collections cannot be read: 0x%08X"), static_cast<uint32_t>(result));
    return qv::ResultToHResult(result);
  }
  HRESULT hr = GetChangeCounter(m_state->data, &m_state->changeCounter);
  if (FAILED(hr)) QV_TRACE_ERROR(14, TEXT("a feature has no change counter: 0x%08X"), static_cast<uint32_t>(hr));
  return hr;
}

HRESULT CFeatureWrapper::Refresh() {
  qv::CCriticalSectionGuard guard(m_lock);
  return RefreshLocked();
}

HRESULT CFeatureWrapper::RefreshLocked() {  // every read of a collection that the last check does not cover
  if (!m_state) return E_POINTER;
  // Until this has run once, m_readState is null and every read takes the locked path.
  if (!m_state->featureState) {
    if (qv::Failed(m_state->featureState.QueryFrom(m_state->feature, qv::IID_IFeatureState))) return E_NOINTERFACE;
    m_readState.store(m_state->featureState, std::memory_order_release);
  }
  qv::IFeatureState* current = m_state->featureState;
  qv::CObjectPtr<qv::IKeyValueCollection> state;
  qv::Result result = current->GetState(state.Receive());
  if (qv::Failed(result)) return qv::ResultToHResult(result);
  if (!state) return E_POINTER;
  // checkedState holds a reference, so no new state can appear at this address and the comparison
  // of pointers is reliable.
  if (state.Get() == m_state->checkedState.Get()) return S_OK;
  qv::CObjectPtr<qv::IKeyValueCollection> data;
  // Item 0 of the state is itself a collection, and the change counter is read from that.
  if (!qv::GetKeyValueCollectionItem(state, 0, data)) return E_NOT_FOUND;
  uint64_t counter = 0;
  HRESULT hr = GetChangeCounter(data, &counter);
  if (FAILED(hr)) return hr;
  // Only growth causes a reload. With 5 cached, a state that says 7 reloads, while one that says 5
  // is merely remembered as checked.
  if (m_state->changeCounter < counter) {
    QV_TRACE_INFO(15, TEXT("feature %s changed (%I64u to %I64u)"), m_state->name, m_state->changeCounter, counter);
    hr = Reload();
    // The state is not marked as checked after a failed reload, so the next read tries again.
    if (FAILED(hr)) return hr;
  }
  // Published after the collections it covers, so that a reader that finds it finds them, and
  // before the state checked earlier is let go, so that no reader matches a state made anew at
  // that one's address.
  m_readChecked.store(state, std::memory_order_release);
  m_state->checkedState = state;
  return S_OK;
}

// The atomics own nothing: m_state holds the references, and m_retired takes them over on
// replacement. Without a state both become null.
void CFeatureWrapper::PublishCollections() {
  m_readSettings.store(m_state ? m_state->settings.Get() : nullptr, std::memory_order_release);
  m_readProperties.store(m_state ? m_state->properties.Get() : nullptr, std::memory_order_release);
}

void CFeatureWrapper::Retire(qv::IObject* object) {
  if (object == nullptr) return;
  try {
    m_retired.emplace_back(object);
  } catch (const std::bad_alloc&) {
    object->AddRef();  // never freed then: a reader may be in it
  }
}

HRESULT CFeatureWrapper::ReadCurrent(ReadFace face, qv::IKeyValueCollection** out) {
  // The state is asked for before the checked one is read: it is alive while we hold it, and the
  // checked one is kept until another is published, so equal addresses are the same state.
  qv::IFeatureState* featureState = m_readState.load(std::memory_order_acquire);
  // Null before the first refresh and after a Reset; both cases go to the locked path.
  if (featureState != nullptr) {
    qv::CObjectPtr<qv::IKeyValueCollection> state;
    if (qv::Succeeded(featureState->GetState(state.Receive())) && state &&
        state.Get() == m_readChecked.load(std::memory_order_acquire)) {
      // The acquire load of m_readChecked pairs with its release store, so a reader that matches
      // the state also sees the collections published before it.
      qv::IKeyValueCollection* collection = (this->*face).load(std::memory_order_acquire);
      // A missing collection is left to the locked path, which can return S_OK with null, so
      // callers must test the pointer as well as the result.
      if (collection != nullptr) {
        *out = collection;
        return S_OK;
      }
    }
  }
  return ReadLocked(face, out);
}

// The pointer can be loaded with relaxed order here because it is written under the same lock.
HRESULT CFeatureWrapper::ReadLocked(ReadFace face, qv::IKeyValueCollection** out) {
  qv::CCriticalSectionGuard guard(m_lock);
  HRESULT hr = RefreshLocked();
  if (FAILED(hr)) {
    QV_TRACE_ERROR(16, TEXT("a feature cannot be refreshed: 0x%08X"), static_cast<uint32_t>(hr));
    return hr;
  }
  *out = (this->*face).load(std::memory_order_relaxed);
  return S_OK;
}

HRESULT CFeatureWrapper::HandOut(ReadFace face, qv::IKeyValueCollection** out) {
  if (out == nullptr) return E_POINTER;
  qv::IKeyValueCollection* collection = nullptr;
  HRESULT hr = ReadCurrent(face, &collection);
  if (FAILED(hr)) return hr;
  // The caller's old pointer is released only after a successful read, so a failed refresh leaves
  // it alone. It must therefore be null or an owned reference on entry.
  if (*out != nullptr) {
    (*out)->Release();
    *out = nullptr;
  }
  if (collection == nullptr) return E_POINTER;
  collection->AddRef();
  *out = collection;
  return S_OK;
}

HRESULT CFeatureWrapper::GetProperties(qv::IKeyValueCollection** out) {
  return HandOut(&CFeatureWrapper::m_readProperties, out);
}

// No reference is taken for the read: a collection replaced meanwhile stays alive in m_retired.
HRESULT CFeatureWrapper::GetPropertyDword(uint64_t key, uint32_t* out) {
  if (out == nullptr) return E_POINTER;
  qv::IKeyValueCollection* properties = nullptr;
  HRESULT hr = ReadCurrent(&CFeatureWrapper::m_readProperties, &properties);
  if (FAILED(hr)) return hr;
  if (properties == nullptr) return E_POINTER;
  // One read of the key, as the collection's getter gives it: absent, or of a kind that does not
  // read as a DWORD, is not found.
  return properties->GetDWORD(key, out) ? S_OK : E_NOT_FOUND;
}

HRESULT CFeatureWrapper::GetSettings(qv::IKeyValueCollection** out) {
  return HandOut(&CFeatureWrapper::m_readSettings, out);
}

HRESULT CFeatureWrapper::Detach() {
  qv::CObjectPtr<qv::IFeature> feature;
  {
    qv::CLockGuard guard(m_lock);
    // The feature is moved into the outer variable so that its reference is released after the
    // lock is left, not while it is held. Detaching an empty wrapper also succeeds.
    if (m_state) feature.Attach(m_state->feature.Detach());
    Reset();
  }
  return S_OK;
}

void CFeatureWrapper::Reset() {
  qv::CLockGuard guard(m_lock);
  m_readState.store(nullptr, std::memory_order_release);
  // Cleared before the checked state is freed below, so that no reader can match a new state made
  // at the old address.
  m_readChecked.store(nullptr, std::memory_order_release);
  if (m_state) {
    // A reader that loaded these before the stores above may still call into them.
    Retire(m_state->featureState);
    Retire(m_state->settings);
    Retire(m_state->properties);
  }
  // The state has to be gone before PublishCollections runs, since it is the empty m_state that
  // makes it store nulls.
  m_state.reset();
  PublishCollections();
}

bool CFeatureWrapper::IsAttached() {
  qv::CObjectPtr<qv::IFeature> feature;
  return SUCCEEDED(GetFeatureObject(feature.Receive()));
}

HRESULT CFeatureWrapper::GetFeatureObject(qv::IFeature** out) {
  if (out == nullptr) return E_POINTER;
  qv::CLockGuard guard(m_lock);
  if (!m_state || !m_state->feature) return E_POINTER;
  *out = m_state->feature;
  (*out)->AddRef();
  return S_OK;
}

const WCHAR* CFeatureWrapper::GetName() {
  qv::CLockGuard guard(m_lock);
  return m_state ? m_state->name.GetString() : nullptr;
}

HRESULT CFeatureManager::GetManager(qv::IFeatureManager** out) {
  if (out == nullptr) return E_POINTER;
  qv::CLockGuard guard(m_lock);
  // A failed creation leaves m_manager null, so the next call tries again.
  if (!m_manager) {
    HRESULT hr = CreateProductObject(qv::CLSID_FeatureManager, qv::IID_IFeatureManager, m_manager.ReceiveVoid());
    if (FAILED(hr)) return hr;
    if (!m_manager) return E_POINTER;
  }
  if (*out != nullptr) (*out)->Release();
  *out = m_manager;
  (*out)->AddRef();
  return S_OK;
}

// Without a manager the wrapper keeps its present feature. Once it has been detached, any failure
// leaves it empty.
HRESULT CFeatureManager::GetFeature(const GUID& featureId, CFeatureWrapper& wrapper) {
  qv::CObjectPtr<qv::IFeatureManager> manager;
  HRESULT hr = GetManager(manager.Receive());
  if (FAILED(hr)) {
    QV_TRACE_ERROR(20, TEXT("no feature manager: 0x%08X"), static_cast<uint32_t>(hr));
    return hr;
  }
  // Attach refuses a wrapper that is in use, so the old feature has to go first.
  if (wrapper.IsAttached()) wrapper.Detach();
  qv::CObjectPtr<qv::IObject> object;
  qv::Result result = manager->GetFeature(featureId, object.Receive());
  qv::CObjectPtr<qv::IFeature> feature;
  if (qv::Succeeded(result)) result = feature.QueryFrom(object, qv::IID_IFeature);
  if (qv::Failed(result)) {
    QV_TRACE_ERROR(21, TEXT("feature %08X cannot be had: 0x%08X"), featureId.Data1, static_cast<uint32_t>(result));
    return qv::ResultToHResult(result);
  }
  hr = wrapper.Attach(feature, manager);
  if (FAILED(hr))
    QV_TRACE_ERROR(22, TEXT("feature %08X cannot be attached: 0x%08X"), featureId.Data1, static_cast<uint32_t>(hr));
  return hr;
}

HRESULT GetFeatureBool(CFeatureWrapper& wrapper, uint64_t key, bool* out) {
  qv::CObjectPtr<qv::IKeyValueCollection> settings;
  // The settings are fetched on each call, which brings in the refresh check, so a changed setting
  // is seen without any action by the caller.
  HRESULT hr = wrapper.GetSettings(settings.Receive());
  if (FAILED(hr)) return hr;
  return GetCollectionBool(settings, key, out);
}

bool IsFeatureAvailable() {
  CFeatureManager manager;
  CFeatureWrapper wrapper;
  // True takes a complete attach, with readable collections, a change counter and a name; a
  // feature that the manager returns without these counts as unavailable.
  return SUCCEEDED(manager.GetFeature(FeatureId_FirstTab, wrapper));
}

}  // namespace tlk
