/*
 * Hands out keys of a settings store, does the same for one fixed branch of the product's store,
 * and copies whole branches. Each call that opens or creates a key ends in MakeKey, which
 * normalizes the path, gets the store and builds a CSettingsKey that shares ownership of it. A
 * product manager opens its store on first use; a store-file manager must be bound by
 * OpenStoreFile before it can make a key. Writes stay in the key until CommitKey. Where the
 * concrete object behind an interface pointer is needed, OwnObject finds it by a private interface
 * id.
 */
#include "SettingsManager.h"

#include "SettingsKey.h"
#include "qvSiblingModule.h"
#include "qvSiblingFiles.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace qvset {

namespace {

// This library's own object behind an interface pointer, with one reference; null for anything else.
template <class T>
qv::CObjectPtr<T> OwnObject(qv::IObject* object, const GUID& privateId) {
  qv::CObjectPtr<T> own;
  if (object != nullptr) {
    void* raw = nullptr;
    // The cast is right only if the object answers privateId with a pointer to T itself, as the
    // private branches of the QueryInterface methods do. Attach takes over the reference that the
    // query added.
    if (qv::Succeeded(object->QueryInterface(privateId, &raw))) own.Attach(static_cast<T*>(raw));
  }
  return own;
}

}  // namespace

qv::Result CSettingsManager::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_ISettingsManager ||
      interfaceId == qv::IID_ISettingsManagerEx) {
    return qv::AnswerInterface(static_cast<qv::ISettingsManager*>(this), out);
  }
  if (interfaceId == qv::IID_ISettingsReader) {
    return qv::AnswerInterface(static_cast<qv::ISettingsReader*>(this), out);
  }
  // As with the key's private id, the pointer is to the class itself, because OwnObject casts it
  // back without any adjustment.
  if (interfaceId == IID_CSettingsManager) {
    AddRef();
    *out = this;
    return qv::Result::Ok;
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

qv::Result CSettingsManager::GetStore(std::shared_ptr<CSettingsStore>& out) {
  // Held during the open as well, so that threads arriving together on first use open one store
  // between them.
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_store == nullptr) {
    if (m_storeFile) return qv::SettingsResult::NotOpen;
    // A failed open is tried again by the next call.
    qv::Result result = CSettingsStore::OpenProductStore(m_store);
    if (qv::Failed(result)) {
      QV_TRACE_ERROR(20, TEXT("the product settings store cannot be opened: 0x%08X"), static_cast<uint32_t>(result));
      return result;
    }
  }
  // The caller gets its own share, so the store can be used after the lock is released.
  out = m_store;
  return qv::Result::Ok;
}

qv::Result CSettingsManager::MakeKey(const WCHAR* keyPath, bool mustExist, bool writable, qv::ISettingsKey** out) {
  return qvsib::Guarded(qv::SettingsResult::InternalError, [&] {
    if (out == nullptr) return qv::Result::InvalidArgument;
    *out = nullptr;
    qv::WString path;
    qv::Result result = NormalizeKeyPath(keyPath, path);
    if (qv::Failed(result)) return result;
    std::shared_ptr<CSettingsStore> store;
    result = GetStore(store);
    if (qv::Failed(result)) return result;
    // A key that does not exist yet cannot be created in a read-only store.
    int64_t id = 0;
    // Otherwise the id stays 0 and the path is not looked up: the key finds its id when first
    // needed, or gets it from its commit.
    if (mustExist || store->IsReadOnly()) {
      result = store->FindKey(path, id);
      if (qv::Failed(result)) return result;
    }
    auto* key = new CSettingsKey(std::move(store), std::move(path), writable, id);
    return qv::AnswerInterface(static_cast<qv::ISettingsKey*>(key), reinterpret_cast<void**>(out));
  });
}

// Nothing is written yet: the key comes into the store with CommitKey, and one that exists already
// is simply opened.
qv::Result CSettingsManager::CreateKey(const WCHAR* keyPath, qv::ISettingsKey** out) {
  return MakeKey(keyPath, false, true, out);
}

qv::Result CSettingsManager::OpenKey(const WCHAR* keyPath, qv::ISettingsKey** out) {
  return MakeKey(keyPath, true, true, out);
}

// With writable false, the key's setters and its commit give AccessDenied even if the store itself
// can be written.
qv::Result CSettingsManager::OpenKeyForRead(const WCHAR* keyPath, qv::ISettingsKey** out) {
  return MakeKey(keyPath, true, false, out);
}

qv::Result CSettingsManager::OpenKeyForEnum(const WCHAR* keyPath, qv::ISettingsKey** out) {
  return MakeKey(keyPath, true, false, out);
}

qv::Result CSettingsManager::CommitKey(qv::ISettingsKey* key) {
  return qvsib::Guarded(qv::SettingsResult::InternalError, [&] {
    // A null pointer or a key of another implementation ends up as InvalidArgument. The key is
    // committed to the store it was made from, which need not be the store of this manager.
    qv::CObjectPtr<CSettingsKey> own = OwnObject<CSettingsKey>(key, IID_CSettingsKey);
    if (!own) return qv::Result::InvalidArgument;
    qv::Result result = own->Commit();
    if (qv::Failed(result))
      QV_TRACE_ERROR(21, TEXT("committing a settings key failed: 0x%08X"), static_cast<uint32_t>(result));
    return result;
  });
}

qv::Result CSettingsManager::OpenStoreFile(const WCHAR* filePath, uint32_t mode, uint32_t) {
  return qvsib::Guarded(qv::SettingsResult::InternalError, [&] {
    // The product's manager finds its own store and cannot be pointed at a file.
    if (!m_storeFile) return qv::Result::NotImplemented;
    if (filePath == nullptr || filePath[0] == 0) return qv::Result::InvalidArgument;
    std::string path = qvsib::FileSystemPath(filePath);
    if (path.empty()) return qv::SettingsResult::NotFound;
    // Covers the check and the open together, so two callers cannot both bind the manager.
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_store != nullptr) return qv::Result::InvalidArgument;  // bound once, before any key
    // m_store is set only when the open succeeds, so after a failure the manager is still unbound
    // and the call can be repeated.
    qv::Result result = CSettingsStore::OpenStoreFile(path, mode, m_store);
    if (qv::Failed(result)) {
      QV_TRACE_ERROR(22, TEXT("settings store file %s (mode %u) cannot be opened: 0x%08X"), filePath, mode,
                     static_cast<uint32_t>(result));
    }
    return result;
  });
}

qv::Result CSettingsManager::OpenKey(const WCHAR* keyPath, qv::ISettingsReadKey** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  *out = nullptr;
  qv::CObjectPtr<qv::ISettingsKey> key;
  qv::Result result = MakeKey(keyPath, true, false, key.Receive());
  if (qv::Failed(result)) return result;
  // The query adds the reference the caller receives; the one held by the local pointer goes when
  // it leaves scope.
  return key->QueryInterface(qv::IID_ISettingsReadKey, reinterpret_cast<void**>(out));
}

qv::Result CPageAnalysisSettings::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IPageAnalysisSettings) {
    return qv::AnswerInterface(static_cast<qv::IPageAnalysisSettings*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

qv::Result CPageAnalysisSettings::CreateKey(const WCHAR* keyPath, qv::ISettingsKey** out) {
  return qvsib::Guarded(qv::SettingsResult::InternalError, [&] {
    if (out == nullptr) return qv::Result::InvalidArgument;
    *out = nullptr;
    qv::WString relative;
    if (keyPath == nullptr) return qv::Result::InvalidArgument;
    // The root itself for an empty path; no way out of it with the path's parts.
    if (keyPath[0] != 0 && qv::Failed(NormalizeKeyPath(keyPath, relative))) return qv::Result::InvalidArgument;
    qv::WString path = ROOT;
    // "Layout\Zones" becomes "Components\PageAnalysis\Layout\Zones". MakeKey normalizes the joined
    // path again, so the two parts of the root count towards the depth limit.
    if (!relative.empty()) path += TEXT("\\") + relative;
    return m_store.CreateKey(path.c_str(), out);
  });
}

// The manager's CommitKey accepts the key whichever manager made it, so no check against the root
// is done here.
qv::Result CPageAnalysisSettings::CommitKey(qv::ISettingsKey* key) { return m_store.CommitKey(key); }

qv::Result CSettingsCopier::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_ISettingsCopier) {
    return qv::AnswerInterface(static_cast<qv::ISettingsCopier*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

qv::Result CSettingsCopier::CopyKey(qv::ISettingsManager* source, const WCHAR* sourceKey,
                                    qv::ISettingsManager* destination, const WCHAR* destinationKey, bool overwrite) {
  return qvsib::Guarded(qv::SettingsResult::InternalError, [&] {
    // Both managers must be this library's own, since the copy works on their stores directly and
    // not through the interfaces. They may be the same manager.
    qv::CObjectPtr<CSettingsManager> from = OwnObject<CSettingsManager>(source, IID_CSettingsManager);
    qv::CObjectPtr<CSettingsManager> to = OwnObject<CSettingsManager>(destination, IID_CSettingsManager);
    qv::WString fromPath;
    qv::WString toPath;
    if (!from || !to || qv::Failed(NormalizeKeyPath(sourceKey, fromPath)) ||
        qv::Failed(NormalizeKeyPath(destinationKey, toPath)))
      return qv::Result::InvalidArgument;
    std::shared_ptr<CSettingsStore> fromStore;
    std::shared_ptr<CSettingsStore> toStore;
    // The two stores are fetched one after the other, each under its own manager's lock, so no two
    // manager locks are held at once.
    qv::Result result = from->GetStore(fromStore);
    if (qv::Succeeded(result)) result = to->GetStore(toStore);
    // The whole tree is read before anything is written, so a copy into the same store (even
    // below its own source) sees only what was there.
    std::vector<TreeKey> tree;
    if (qv::Succeeded(result)) result = fromStore->ReadTree(fromPath, tree);
    // With overwrite false, values already at the destination are kept and only missing ones are
    // added. The write is one transaction, so a failure leaves the destination as it was.
    if (qv::Succeeded(result)) result = toStore->WriteTree(toPath, tree, overwrite);
    if (qv::Failed(result))
      QV_TRACE_ERROR(23, TEXT("copying settings key %s failed: 0x%08X"), sourceKey, static_cast<uint32_t>(result));
    return result;
  });
}

}  // namespace qvset
