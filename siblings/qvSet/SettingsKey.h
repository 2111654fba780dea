// The key object of the settings manager and the value enumerator it makes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SettingsStore.h"
#include "qvHostedObject.h"
#include "qvSettingsManager.h"
#include "qvWString.h"

namespace qvset {

// {5D1E7B2C-3A94-4F60-8C1B-9E2D7F4A6B05}: answered only by this library's own key objects, so
// that a manager can reach the key's store and changes.
inline constexpr GUID IID_CSettingsKey = {0x5D1E7B2C, 0x3A94, 0x4F60, {0x8C, 0x1B, 0x9E, 0x2D, 0x7F, 0x4A, 0x6B, 0x05}};

class CSettingsKey : public qv::CHostedObject, public qv::ISettingsKey, public qv::ISettingsReadKey {
 public:
  // `id` is the key's id in the store when known, else 0.
  CSettingsKey(std::shared_ptr<CSettingsStore> store, qv::WString path, bool writable, int64_t id);

  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;

  qv::Result GetSubkeyCount(uint32_t* count) override;
  qv::Result EnumSubkey(uint32_t index, WCHAR* name, size_t* characters) override;
  qv::Result GetDWORD(const WCHAR* valueName, uint32_t* value) override;
  qv::Result SetDWORD(const WCHAR* valueName, uint32_t value) override;
  qv::Result GetString(const WCHAR* valueName, WCHAR* buffer, size_t* characters) override;
  qv::Result SetString(const WCHAR* valueName, const WCHAR* text) override;
  qv::Result EnumValues(qv::ISettingsValueEnum** out) override;
  qv::Result GetBinary(const WCHAR* valueName, BYTE* buffer, size_t* bytes) override;
  qv::Result SetBinary(const WCHAR* valueName, const BYTE* data, size_t bytes) override;
  // The read face.
  qv::Result GetString(const WCHAR* valueName, qv::IString** out) override;

  // Writes the pending changes (and the key itself) into the key's store; they are dropped from
  // the key only when the store took them, unless written again meanwhile. The key stays open
  // to readers and writers while the store works.
  qv::Result Commit();

 private:
  struct Pending {
    Change change;
    uint64_t serial;  // which write it is, so that a commit drops only what it stored
  };

  qv::Result Read(const WCHAR* valueName, uint32_t type, StoredValue& out);
  qv::Result Write(const WCHAR* valueName, uint32_t type, std::vector<uint8_t> data);
  // The key's id in the store; NotFound while the key is not committed.
  qv::Result FindId(int64_t& id);

  const std::shared_ptr<CSettingsStore> m_store;
  const qv::WString m_path;
  const bool m_writable;
  std::mutex m_lock;
  int64_t m_id;                              // 0 until known
  std::map<qv::WString, Pending> m_pending;  // by folded name
  uint64_t m_serial = 0;
  std::vector<qv::WString> m_subkeys;
  bool m_haveSubkeys = false;
};

class CSettingsValueEnum : public qv::CHostedObject, public qv::ISettingsValueEnum {
 public:
  struct Item {
    qv::WString name;
    uint32_t type;
  };
  explicit CSettingsValueEnum(std::vector<Item> items) : m_items(std::move(items)) {}

  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;
  qv::Result GetCount(int32_t* count) override;
  qv::Result GetItem(uint32_t index, WCHAR* name, size_t* characters, uint32_t* type) override;

 private:
  const std::vector<Item> m_items;
};

// Copies `text` with its terminator when it fits in *characters; writes the size needed back.
qv::Result CopyText(const qv::WString& text, WCHAR* buffer, size_t* characters);

}  // namespace qvset
