// One settings store: an SQLite database of keys and typed values. The product's store lives in
// the user's data folder and is shared by every process of the product (write-ahead log); store
// files are private databases of the same schema.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvResult.h"
#include "qvWString.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qvset {

struct StoredValue {
  uint32_t type = 0;          // qv::SettingsValueType
  std::vector<uint8_t> data;  // DWORD: 4 bytes little-endian; string: UTF-16 code units; binary: bytes
};

struct NamedValue {
  qv::WString name;
  StoredValue value;
};

// A value written through a key and not yet committed.
using Change = NamedValue;

// A key tree as read for copying: paths relative to its top ("" for the top itself).
struct TreeKey {
  qv::WString relativePath;
  std::vector<NamedValue> values;
};

// A key path in its stored form: no leading or trailing backslash, no empty part. False for a
// null path or one with an empty part.
bool NormalizeKeyPath(const WCHAR* path, qv::WString& out);
// Value and key names compare without regard to the case of ASCII letters, as the store does.
qv::WString FoldName(const qv::WString& name);

class CSettingsStore {
 public:
  ~CSettingsStore();
  CSettingsStore(const CSettingsStore&) = delete;
  CSettingsStore& operator=(const CSettingsStore&) = delete;

  // The current user's product store under the data folder, created on first use.
  static qv::Result OpenProductStore(std::shared_ptr<CSettingsStore>& out);
  // A store file (qv::SettingsStoreMode) at a file-system path.
  static qv::Result OpenStoreFile(const std::string& path, uint32_t mode, std::shared_ptr<CSettingsStore>& out);
  // The product store's file for the data folder `dataFolder`.
  static std::string ProductStorePath(const std::string& dataFolder);

  bool IsReadOnly() const { return m_readOnly; }

  // Ok, or NotFound when the key does not exist.
  qv::Result KeyExists(const qv::WString& path);
  qv::Result ReadValue(const qv::WString& path, const qv::WString& name, StoredValue& out);
  // The key's values and its subkeys' names, ordered by name; an absent key has none.
  qv::Result ListValues(const qv::WString& path, std::vector<NamedValue>& out);
  qv::Result ListSubkeys(const qv::WString& path, std::vector<qv::WString>& out);
  // Creates the key (and its parents) when missing and writes the changes, in one transaction.
  qv::Result Commit(const qv::WString& path, const std::vector<Change>& changes);
  // The key and everything below it; NotFound when the key does not exist.
  qv::Result ReadTree(const qv::WString& path, std::vector<TreeKey>& out);
  // Writes a tree below `path` in one transaction; existing values are replaced only with `overwrite`.
  qv::Result WriteTree(const qv::WString& path, const std::vector<TreeKey>& tree, bool overwrite);

 private:
  CSettingsStore(sqlite3* db, bool readOnly) : m_db(db), m_readOnly(readOnly) {}
  static qv::Result Open(const std::string& path, bool readOnly, bool shared, std::shared_ptr<CSettingsStore>& out);
  qv::Result Prepare();
  qv::Result CheckSchema();
  qv::Result Exec(const char* sql);
  qv::Result EnsureKey(const qv::WString& path, int64_t& id);
  qv::Result PutValue(int64_t key, const NamedValue& value, bool replace);
  qv::Result Transaction(const std::function<qv::Result()>& body);

  std::mutex m_lock;  // one statement sequence at a time on the connection
  sqlite3* m_db;
  bool m_readOnly;
};

}  // namespace qvset
