// The settings manager (the product's store, or one store file) and the key-tree copier.
#pragma once

#include <memory>
#include <mutex>

#include "SettingsStore.h"
#include "qvHostedObject.h"
#include "qvSettingsManager.h"

namespace qvset {

// {8B2F4C61-0D3E-4A7B-95C8-1E6F3A2D9B47}: answered only by this library's own managers.
inline constexpr GUID IID_CSettingsManager = {
    0x8B2F4C61, 0x0D3E, 0x4A7B, {0x95, 0xC8, 0x1E, 0x6F, 0x3A, 0x2D, 0x9B, 0x47}};

class CSettingsManager : public qv::CHostedObject, public qv::ISettingsManager, public qv::ISettingsReader {
 public:
  explicit CSettingsManager(bool storeFile) : m_storeFile(storeFile) {}

  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;

  qv::Result CreateKey(const WCHAR* keyPath, qv::ISettingsKey** out) override;
  qv::Result OpenKey(const WCHAR* keyPath, qv::ISettingsKey** out) override;
  qv::Result OpenKeyForRead(const WCHAR* keyPath, qv::ISettingsKey** out) override;
  qv::Result OpenKeyForEnum(const WCHAR* keyPath, qv::ISettingsKey** out) override;
  qv::Result CommitKey(qv::ISettingsKey* key) override;
  qv::Result OpenStoreFile(const WCHAR* filePath, uint32_t mode, uint32_t reserved) override;
  // The read face.
  qv::Result OpenKey(const WCHAR* keyPath, qv::ISettingsReadKey** out) override;

  // The store, opened on first use for the product's manager; NotOpen for a store-file manager
  // not bound yet.
  qv::Result GetStore(std::shared_ptr<CSettingsStore>& out);

 private:
  qv::Result MakeKey(const WCHAR* keyPath, bool mustExist, bool writable, qv::ISettingsKey** out);

  const bool m_storeFile;
  std::mutex m_lock;
  std::shared_ptr<CSettingsStore> m_store;
};

// The page-analysis configuration: keys of the product's store below its own root key.
class CPageAnalysisSettings : public qv::CHostedObject, public qv::IPageAnalysisSettings {
 public:
  static constexpr const WCHAR* ROOT = TEXT("Components\\PageAnalysis");

  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;
  qv::Result CreateKey(const WCHAR* keyPath, qv::ISettingsKey** out) override;
  qv::Result CommitKey(qv::ISettingsKey* key) override;

 private:
  CSettingsManager m_store{false};
};

class CSettingsCopier : public qv::CHostedObject, public qv::ISettingsCopier {
 public:
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;
  qv::Result CopyKey(qv::ISettingsManager* source, const WCHAR* sourceKey, qv::ISettingsManager* destination,
                     const WCHAR* destinationKey, bool overwrite) override;
};

class CProductSettingsManager : public CSettingsManager {
 public:
  CProductSettingsManager() : CSettingsManager(false) {}
};

class CStoreFileSettingsManager : public CSettingsManager {
 public:
  CStoreFileSettingsManager() : CSettingsManager(true) {}
};

}  // namespace qvset
