// One settings store: an SQLite database of keys and typed values. The product's store lives in
// the user's data folder and is shared by every process of the product (write-ahead log); store
// files are private databases of the same schema.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "AbsentKeys.h"
#include "StoreChanges.h"
#include "qvResult.h"
#include "qvWString.h"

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

// A key tree as read for copying: each key after its parent, named within it; the top first,
// with no parent and no name.
struct TreeKey {
  static constexpr size_t NO_PARENT = ~size_t{0};
  size_t parent;  // index of the parent in the tree
  qv::WString name;
  std::vector<NamedValue> values;
};

// Bounds of a key path. No user of the product names a deeper or longer key; a path past them
// would only cost the store work and space.
inline constexpr size_t MAX_KEY_DEPTH = 512;        // parts
inline constexpr size_t MAX_KEY_PART_LENGTH = 255;  // characters of one part

// The root key's id; every store has it.
inline constexpr int64_t ROOT_KEY_ID = 1;

// A key path in its stored form: no leading or trailing backslash, no empty part, within the
// bounds above. InvalidArgument (traced) for a null path or one that is not.
qv::Result NormalizeKeyPath(const WCHAR* path, qv::WString& out);
// Value and key names compare without regard to the case of ASCII letters, as the store does.
qv::WString FoldName(const qv::WString& name);

class CConnection;
class CReadCache;

// Reads run on connections of their own, beside each other and beside a write, which runs on the
// store's one writing connection. A key's id never changes once the key is committed (keys are
// never removed), so callers may keep it; a key found absent stays absent until any connection
// commits, so that is kept as well, until the store's data version moves. Reads of the product
// store are answered without a transaction while its log index shows no commit since the same
// read ran (see ReadCache.h).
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

  // The id of a committed key; NotFound when the key does not exist.
  qv::Result FindKey(const qv::WString& path, int64_t& id);
  qv::Result ReadValue(int64_t key, const qv::WString& name, StoredValue& out);
  // The key's values and its subkeys' names, ordered by name.
  qv::Result ListValues(int64_t key, std::vector<NamedValue>& out);
  qv::Result ListSubkeys(int64_t key, std::vector<qv::WString>& out);
  // Creates the key (and its parents) when missing and writes the changes, in one transaction;
  // gives the key's id.
  qv::Result Commit(const qv::WString& path, const std::vector<Change>& changes, int64_t& id);
  // The key and everything below it; NotFound when the key does not exist.
  qv::Result ReadTree(const qv::WString& path, std::vector<TreeKey>& out);
  // Writes a tree below `path` in one transaction; existing values are replaced only with `overwrite`.
  qv::Result WriteTree(const qv::WString& path, const std::vector<TreeKey>& tree, bool overwrite);

 private:
  class CReader;
  // An idle reading connection keeps what it learnt of absent keys.
  struct ReadingConnection {
    std::unique_ptr<CConnection> connection;
    CAbsentKeys absentKeys;
  };

  CSettingsStore(std::string path, bool readOnly);
  static qv::Result Open(const std::string& path, bool readOnly, bool shared, std::shared_ptr<CSettingsStore>& out);
  // Brings the schema of a writable store to this version (a new store gets it, an older one is
  // migrated); a read-only store is read in the form it has.
  qv::Result PrepareSchema(CConnection& connection);
  qv::Result ReadStoredValue(int64_t key, const qv::WString& name, StoredValue& out);
  qv::Result TakeReader(std::unique_ptr<ReadingConnection>& out);
  void GiveReader(std::unique_ptr<ReadingConnection> reader);
  // Under the write lock.
  qv::Result Transaction(const std::function<qv::Result()>& body);
  // Ids of committed keys by folded path, so that a read of a known key is one look-up.
  bool FindKnownId(const qv::WString& folded, int64_t& id);
  void RememberId(qv::WString folded, int64_t id);
  // The stamp of the store as it is now; false when there is none to be had (a store without a
  // log index to watch, or a commit rewriting it).
  bool Stamp(StoreStamp& out) const;

  const std::string m_path;
  const bool m_readOnly;
  std::mutex m_writeLock;                 // one write transaction at a time
  std::unique_ptr<CConnection> m_writer;  // null for a read-only store
  std::mutex m_readersLock;
  std::vector<std::unique_ptr<ReadingConnection>> m_idleReaders;
  std::mutex m_idsLock;
  std::unordered_map<qv::WString, int64_t> m_knownIds;
  // The product store's log index and the answers read at its last stamp; null for a store file.
  std::unique_ptr<CStoreChanges> m_changes;
  std::unique_ptr<CReadCache> m_readCache;
};

}  // namespace qvset
