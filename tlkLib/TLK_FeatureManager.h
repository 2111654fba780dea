// The kit's access to the product's feature manager: the manager made on demand, and features
// attached to wrappers that cache their three collections and reload them when the feature's
// change counter has grown.
#pragma once

#include <windows.h>
#include <atlstr.h>

#include <atomic>
#include <memory>
#include <vector>

#include "qvCriticalSection.h"
#include "qvFeatureManager.h"
#include "qvIValueCollection.h"
#include "qvObject.h"

namespace tlk {

// {48203A20-2E0B-40DC-BF3E-2BB45512215F}: properties 6 channel flags, 7 layout flag, 68 partner id,
// 135 landing-page id.
inline constexpr GUID FeatureId_ProductAttributes = {
    0x48203A20, 0x2E0B, 0x40DC, {0xBF, 0x3E, 0x2B, 0xB4, 0x55, 0x12, 0x21, 0x5F}};
// {42824B0F-29ED-4776-BCD3-DBF48FB507F3}: settings 2 site rating, 3 page mark-up, 4 anti-phishing.
inline constexpr GUID FeatureId_SitelumeSettings = {
    0x42824B0F, 0x29ED, 0x4776, {0xBC, 0xD3, 0xDB, 0xF4, 0x8F, 0xB5, 0x07, 0xF3}};
// {68D209E3-17EC-4CE6-AADD-EF5497B3C45A}
inline constexpr GUID FeatureId_FirstTab = {0x68D209E3, 0x17EC, 0x4CE6, {0xAA, 0xDD, 0xEF, 0x54, 0x97, 0xB3, 0xC4, 0x5A}};

// Creates a product object through the process instance factory: E_OUTOFMEMORY without a factory,
// the mapped failure otherwise.
HRESULT CreateProductObject(const GUID& objectId, const GUID& interfaceId, void** out);

struct FeatureState {
  qv::CObjectPtr<qv::IFeatureManager> manager;
  qv::CObjectPtr<qv::IFeature> feature;
  qv::CObjectPtr<qv::IFeatureState> featureState;  // the feature's state face, asked for once
  // The state whose change counter was read last: the same object again cannot have changed.
  qv::CObjectPtr<qv::IKeyValueCollection> checkedState;
  qv::CObjectPtr<qv::IKeyValueCollection> data;
  qv::CObjectPtr<qv::IKeyValueCollection> properties;
  qv::CObjectPtr<qv::IKeyValueCollection> settings;
  CStringW name;
  GUID featureId = {};
  uint64_t changeCounter = 0;
};

std::shared_ptr<FeatureState> MakeFeatureState();

class CFeatureWrapper {
 public:
  CFeatureWrapper() = default;
  // Frees what reads may have used, kept until now: no read may still be running.
  ~CFeatureWrapper();
  CFeatureWrapper(const CFeatureWrapper&) = delete;
  CFeatureWrapper& operator=(const CFeatureWrapper&) = delete;

  // 0x800704DF when already attached; the whole attach is one step under the wrapper's lock.
  HRESULT Attach(qv::IFeature* feature, qv::IFeatureManager* manager);
  HRESULT Detach();
  bool IsAttached();
  // Reloads when the feature's change counter has grown.
  HRESULT Refresh();
  HRESULT Reload();
  void Reset();
  HRESULT GetFeatureObject(qv::IFeature** out);
  // The feature's name, null while detached; valid while the wrapper stays attached.
  const WCHAR* GetName();
  HRESULT GetProperties(qv::IKeyValueCollection** out);
  HRESULT GetSettings(qv::IKeyValueCollection** out);
  // A DWORD property read in place, as GetProperties and a read of its collection would give it:
  // 0x80070490 when the collection's DWORD getter finds none.
  HRESULT GetPropertyDword(uint64_t key, uint32_t* out);

 private:
  using ReadFace = std::atomic<qv::IKeyValueCollection*> CFeatureWrapper::*;

  // Refresh with the lock held.
  HRESULT RefreshLocked();
  // The current collection of `face` (null when there is none), refreshed as Refresh does; it
  // stays valid until the wrapper ends. Takes the lock only when the feature's state is not the
  // one checked last.
  [[gnu::always_inline]] inline HRESULT ReadCurrent(ReadFace face, qv::IKeyValueCollection** out);
  // ReadCurrent's refresh under the lock; apart, so that the read without it stays small.
  [[gnu::noinline]] HRESULT ReadLocked(ReadFace face, qv::IKeyValueCollection** out);
  HRESULT HandOut(ReadFace face, qv::IKeyValueCollection** out);
  // With the lock held: publishes the state's cached collections to readers.
  void PublishCollections();
  // With the lock held: keeps a reference that readers without the lock may still be using.
  void Retire(qv::IObject* object);

  qv::CCriticalSection m_lock;
  std::shared_ptr<FeatureState> m_state;
  // What reads see without the lock, each written under it: the feature's state face, the state
  // whose counter was checked last (only compared, never used), and the cached collections. A read
  // asks the feature for its state and, when it is the one checked, uses the cached collection.
  // Whatever the others ever pointed at is kept in m_retired until the wrapper ends, so that a
  // reader that loaded it a moment before a reload or a detach never uses a freed object.
  std::atomic<qv::IFeatureState*> m_readState{nullptr};
  std::atomic<qv::IKeyValueCollection*> m_readChecked{nullptr};
  std::atomic<qv::IKeyValueCollection*> m_readProperties{nullptr};
  std::atomic<qv::IKeyValueCollection*> m_readSettings{nullptr};
  std::vector<qv::CObjectPtr<qv::IObject>> m_retired;
};

class CFeatureManager {
 public:
  CFeatureManager() = default;
  ~CFeatureManager() = default;
  CFeatureManager(const CFeatureManager&) = delete;
  CFeatureManager& operator=(const CFeatureManager&) = delete;

  // The manager with a reference; made once per object, under its lock.
  HRESULT GetManager(qv::IFeatureManager** out);
  // Detaches the wrapper when needed and attaches the feature to it.
  HRESULT GetFeature(const GUID& featureId, CFeatureWrapper& wrapper);

 private:
  qv::CCriticalSection m_lock;
  qv::CObjectPtr<qv::IFeatureManager> m_manager;
};

// Readers of a collection: S_OK, 0x80070490 for an absent value or one of another type,
// E_POINTER for a missing collection.
HRESULT GetCollectionItem0(qv::IKeyValueCollection* collection, GUID* out);
HRESULT GetChangeCounter(qv::IKeyValueCollection* collection, uint64_t* out);
HRESULT GetCollectionBool(qv::IKeyValueCollection* collection, uint64_t key, bool* out);
// A settings boolean of the feature.
HRESULT GetFeatureBool(CFeatureWrapper& wrapper, uint64_t key, bool* out);
// Whether the first-tab feature exists; the feature manager is made anew for every call.
bool IsFeatureAvailable();

}  // namespace tlk
