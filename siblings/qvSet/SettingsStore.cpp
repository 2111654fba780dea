#include "SettingsStore.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "qvSettingsManager.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace qvset {

namespace {

constexpr int SCHEMA_VERSION = 1;
constexpr int BUSY_TIMEOUT_MS = 30000;  // another process's transaction is short; wait for it

const char* const SCHEMA =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY,"
    " parent INTEGER REFERENCES keys(id),"
    " name TEXT NOT NULL,"
    " path TEXT NOT NULL UNIQUE COLLATE NOCASE);"
    "CREATE INDEX IF NOT EXISTS keys_by_parent ON keys(parent);"
    "CREATE TABLE IF NOT EXISTS key_values("
    " key INTEGER NOT NULL REFERENCES keys(id),"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(key, name)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO keys(id, parent, name, path) VALUES(1, NULL, '', '');"
    "PRAGMA user_version = 1;";

qv::Result FromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW: return qv::Result::Ok;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return qv::SettingsResult::Busy;
    case SQLITE_FULL: return qv::SettingsResult::DiskFull;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return qv::SettingsResult::Corrupt;
    case SQLITE_NOMEM: return qv::Result::OutOfMemory;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return qv::Result::AccessDenied;
    case SQLITE_CANTOPEN: return qv::SettingsResult::NotFound;
    default: return qv::SettingsResult::InternalError;
  }
}

// One prepared statement; finalized when it goes out of scope.
class CStatement {
 public:
  CStatement(sqlite3* db, const char* sql) : m_db(db) { m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
  ~CStatement() { sqlite3_finalize(m_stmt); }
  CStatement(const CStatement&) = delete;
  CStatement& operator=(const CStatement&) = delete;

  CStatement& Bind(int index, const qv::WString& text) {
    Check(sqlite3_bind_text16(m_stmt, index, text.data(), static_cast<int>(text.size() * sizeof(WCHAR)),
                              SQLITE_TRANSIENT));
    return *this;
  }
  CStatement& Bind(int index, int64_t number) {
    Check(sqlite3_bind_int64(m_stmt, index, number));
    return *this;
  }
  CStatement& Bind(int index, const std::vector<uint8_t>& bytes) {
    // A zero-length blob, not NULL, for an empty value.
    Check(bytes.empty()
              ? sqlite3_bind_zeroblob(m_stmt, index, 0)
              : sqlite3_bind_blob(m_stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
    return *this;
  }

  // True for a row; false at the end or on failure (Failed() tells).
  bool Step() {
    if (m_rc != SQLITE_OK) return false;
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) {
      m_rc = rc;
      QV_TRACE_ERROR(10, TEXT("settings store statement failed: %d %hs"), rc, sqlite3_errmsg(m_db));
    }
    return false;
  }
  qv::Result Run() {
    while (Step()) {
    }
    return Status();
  }
  qv::Result Status() const { return FromSqlite(m_rc); }
  bool Failed() const { return m_rc != SQLITE_OK; }

  bool IsNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
  int64_t Int(int column) const { return sqlite3_column_int64(m_stmt, column); }
  qv::WString Text(int column) const {
    const void* text = sqlite3_column_text16(m_stmt, column);
    int bytes = sqlite3_column_bytes16(m_stmt, column);
    if (text == nullptr) return {};
    return qv::WString(static_cast<const WCHAR*>(text), static_cast<size_t>(bytes) / sizeof(WCHAR));
  }
  std::vector<uint8_t> Blob(int column) const {
    const uint8_t* data = static_cast<const uint8_t*>(sqlite3_column_blob(m_stmt, column));
    int bytes = sqlite3_column_bytes(m_stmt, column);
    return data == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(data, data + bytes);
  }

 private:
  void Check(int rc) {
    if (m_rc == SQLITE_OK && rc != SQLITE_OK) m_rc = rc;
  }

  sqlite3* m_db;
  sqlite3_stmt* m_stmt = nullptr;
  int m_rc;
};

// The folder must be the user's own and closed to everybody else: the store holds the product's
// settings of one user.
qv::Result EnsurePrivateFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    QV_TRACE_ERROR(11, TEXT("cannot create the settings folder %hs: errno %d"), folder.c_str(), errno);
    return qv::Result::AccessDenied;
  }
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    QV_TRACE_ERROR(12, TEXT("settings folder %hs is not a private folder of this user"), folder.c_str());
    return qv::Result::AccessDenied;
  }
  return qv::Result::Ok;
}

// Creates the file when missing (0600), never through a link, and checks that it is the user's
// own regular file; `fresh` replaces whatever was there, journals included.
qv::Result PreparePrivateFile(const std::string& path, bool fresh) {
  if (fresh) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      std::string name = path + suffix;
      if (unlink(name.c_str()) != 0 && errno != ENOENT) {
        QV_TRACE_ERROR(13, TEXT("cannot replace the store file %hs: errno %d"), name.c_str(), errno);
        return qv::Result::AccessDenied;
      }
    }
  }
  int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (fresh ? O_EXCL : 0);
  int fd = open(path.c_str(), flags, 0600);
  if (fd < 0) {
    QV_TRACE_ERROR(14, TEXT("cannot create the store file %hs: errno %d"), path.c_str(), errno);
    return errno == ENOENT ? qv::SettingsResult::NotFound : qv::Result::AccessDenied;
  }
  struct stat st {};
  qv::Result result = qv::Result::Ok;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    QV_TRACE_ERROR(15, TEXT("store file %hs is not a file of this user"), path.c_str());
    result = qv::Result::AccessDenied;
  } else if ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
    result = qv::Result::AccessDenied;
  }
  close(fd);
  return result;
}

qv::WString JoinPath(const qv::WString& parent, const qv::WString& child) {
  if (parent.empty()) return child;
  if (child.empty()) return parent;
  return parent + TEXT('\\') + child;
}

}  // namespace

bool NormalizeKeyPath(const WCHAR* path, qv::WString& out) {
  if (path == nullptr) return false;
  qv::WString text(path);
  size_t begin = text.empty() || text.front() != TEXT('\\') ? 0 : 1;
  size_t end = text.size();
  if (end > begin && text[end - 1] == TEXT('\\')) --end;
  out = text.substr(begin, end - begin);
  return out.find(TEXT("\\\\")) == qv::WString::npos &&
         (out.empty() || (out.front() != TEXT('\\') && out.back() != TEXT('\\')));
}

qv::WString FoldName(const qv::WString& name) {
  qv::WString folded(name);
  for (WCHAR& c : folded) {
    if (c >= TEXT('A') && c <= TEXT('Z')) c = static_cast<WCHAR>(c - TEXT('A') + TEXT('a'));
  }
  return folded;
}

CSettingsStore::~CSettingsStore() { sqlite3_close_v2(m_db); }

std::string CSettingsStore::ProductStorePath(const std::string& dataFolder) {
  return dataFolder + "/qvSet/settings.db";
}

qv::Result CSettingsStore::OpenProductStore(std::shared_ptr<CSettingsStore>& out) {
  std::string data = qvp::GetConfigFolder(qvp::ConfigKey::DataDir);
  if (data.empty()) return qv::SettingsResult::NotFound;
  std::string path = ProductStorePath(data);
  // The data folder itself may be shared with other parts of the product; only ours is private.
  if (mkdir(data.c_str(), 0700) != 0 && errno != EEXIST) return qv::Result::AccessDenied;
  qv::Result result = EnsurePrivateFolder(path.substr(0, path.find_last_of('/')));
  if (qv::Succeeded(result)) result = PreparePrivateFile(path, false);
  if (qv::Succeeded(result)) result = Open(path, false, true, out);
  return result;
}

qv::Result CSettingsStore::OpenStoreFile(const std::string& path, uint32_t mode, std::shared_ptr<CSettingsStore>& out) {
  if (mode == qv::SETTINGS_STORE_READ) return Open(path, true, false, out);
  if (mode != qv::SETTINGS_STORE_WORKING_COPY) return qv::Result::InvalidArgument;
  qv::Result result = PreparePrivateFile(path, true);
  return qv::Succeeded(result) ? Open(path, false, false, out) : result;
}

qv::Result CSettingsStore::Open(const std::string& path, bool readOnly, bool shared,
                                std::shared_ptr<CSettingsStore>& out) {
  sqlite3* db = nullptr;
  int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    QV_TRACE_ERROR(16, TEXT("cannot open the settings store %hs: %d"), path.c_str(), rc);
    sqlite3_close_v2(db);
    return FromSqlite(rc);
  }
  std::shared_ptr<CSettingsStore> store(new CSettingsStore(db, readOnly));
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  sqlite3_extended_result_codes(db, 1);
  qv::Result result = qv::Result::Ok;
  if (!readOnly) {
    // The product store is shared by processes; a store file stays one self-contained file.
    result = store->Exec(shared ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                                : "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;");
  }
  if (qv::Succeeded(result)) result = store->CheckSchema();
  // A new store gets its schema; an existing one is only read, so opening takes no write lock.
  if (result == qv::SettingsResult::Corrupt && !readOnly) {
    result = store->Prepare();
    if (qv::Succeeded(result)) result = store->CheckSchema();
  }
  if (qv::Failed(result)) return result;
  out = std::move(store);
  return qv::Result::Ok;
}

qv::Result CSettingsStore::Exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    QV_TRACE_ERROR(17, TEXT("settings store: %hs"), message != nullptr ? message : "");
  }
  sqlite3_free(message);
  return FromSqlite(rc);
}

qv::Result CSettingsStore::Prepare() {
  return Transaction([this] {
    CStatement version(m_db, "PRAGMA user_version");
    if (!version.Step()) return version.Status();
    if (version.Int(0) > SCHEMA_VERSION) return qv::SettingsResult::VersionMismatch;
    return Exec(SCHEMA);
  });
}

qv::Result CSettingsStore::CheckSchema() {
  std::lock_guard<std::mutex> guard(m_lock);
  CStatement version(m_db, "PRAGMA user_version");
  if (!version.Step()) return version.Status();
  int64_t found = version.Int(0);
  if (found > SCHEMA_VERSION) return qv::SettingsResult::VersionMismatch;
  return found == SCHEMA_VERSION ? qv::Result::Ok : qv::SettingsResult::Corrupt;
}

// BEGIN IMMEDIATE takes the write lock at once, so two writers never deadlock on an upgrade.
qv::Result CSettingsStore::Transaction(const std::function<qv::Result()>& body) {
  if (m_readOnly) return qv::Result::AccessDenied;
  qv::Result result = Exec("BEGIN IMMEDIATE");
  if (qv::Failed(result)) return result;
  try {
    result = body();
  } catch (...) {
    Exec("ROLLBACK");
    throw;
  }
  if (qv::Succeeded(result)) result = Exec("COMMIT");
  if (qv::Failed(result)) Exec("ROLLBACK");
  return result;
}

qv::Result CSettingsStore::KeyExists(const qv::WString& path) {
  std::lock_guard<std::mutex> guard(m_lock);
  CStatement find(m_db, "SELECT 1 FROM keys WHERE path = ?1");
  find.Bind(1, path);
  if (find.Step()) return qv::Result::Ok;
  return find.Failed() ? find.Status() : qv::SettingsResult::NotFound;
}

qv::Result CSettingsStore::ReadValue(const qv::WString& path, const qv::WString& name, StoredValue& out) {
  std::lock_guard<std::mutex> guard(m_lock);
  CStatement read(m_db,
                  "SELECT v.type, v.data FROM key_values v JOIN keys k ON v.key = k.id"
                  " WHERE k.path = ?1 AND v.name = ?2");
  read.Bind(1, path).Bind(2, name);
  if (!read.Step()) return read.Failed() ? read.Status() : qv::SettingsResult::NotFound;
  out.type = static_cast<uint32_t>(read.Int(0));
  out.data = read.Blob(1);
  return qv::Result::Ok;
}

qv::Result CSettingsStore::ListValues(const qv::WString& path, std::vector<NamedValue>& out) {
  std::lock_guard<std::mutex> guard(m_lock);
  out.clear();
  CStatement list(m_db,
                  "SELECT v.name, v.type, v.data FROM key_values v JOIN keys k ON v.key = k.id"
                  " WHERE k.path = ?1 ORDER BY v.name");
  list.Bind(1, path);
  while (list.Step()) {
    out.push_back({list.Text(0), {static_cast<uint32_t>(list.Int(1)), list.Blob(2)}});
  }
  return list.Status();
}

qv::Result CSettingsStore::ListSubkeys(const qv::WString& path, std::vector<qv::WString>& out) {
  std::lock_guard<std::mutex> guard(m_lock);
  out.clear();
  CStatement list(m_db,
                  "SELECT c.name FROM keys c JOIN keys p ON c.parent = p.id"
                  " WHERE p.path = ?1 ORDER BY c.name COLLATE NOCASE");
  list.Bind(1, path);
  while (list.Step()) out.push_back(list.Text(0));
  return list.Status();
}

qv::Result CSettingsStore::EnsureKey(const qv::WString& path, int64_t& id) {
  id = 1;  // the root
  qv::WString current;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find(TEXT('\\'), start);
    if (end == qv::WString::npos) end = path.size();
    qv::WString name = path.substr(start, end - start);
    qv::WString next = JoinPath(current, name);
    CStatement insert(m_db, "INSERT OR IGNORE INTO keys(parent, name, path) VALUES(?1, ?2, ?3)");
    insert.Bind(1, id).Bind(2, name).Bind(3, next);
    qv::Result result = insert.Run();
    if (qv::Failed(result)) return result;
    CStatement find(m_db, "SELECT id FROM keys WHERE path = ?1");
    find.Bind(1, next);
    if (!find.Step()) return find.Failed() ? find.Status() : qv::SettingsResult::InternalError;
    id = find.Int(0);
    current = std::move(next);
    start = end + 1;
  }
  return qv::Result::Ok;
}

qv::Result CSettingsStore::PutValue(int64_t key, const NamedValue& value, bool replace) {
  CStatement put(m_db, replace ? "INSERT OR REPLACE INTO key_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4)"
                               : "INSERT OR IGNORE INTO key_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4)");
  put.Bind(1, key).Bind(2, value.name).Bind(3, static_cast<int64_t>(value.value.type)).Bind(4, value.value.data);
  return put.Run();
}

qv::Result CSettingsStore::Commit(const qv::WString& path, const std::vector<Change>& changes) {
  std::lock_guard<std::mutex> guard(m_lock);
  return Transaction([&] {
    int64_t id = 0;
    qv::Result result = EnsureKey(path, id);
    for (size_t i = 0; qv::Succeeded(result) && i < changes.size(); ++i) result = PutValue(id, changes[i], true);
    return result;
  });
}

qv::Result CSettingsStore::ReadTree(const qv::WString& path, std::vector<TreeKey>& out) {
  std::lock_guard<std::mutex> guard(m_lock);
  out.clear();
  // Every key of the tree with its path relative to the top, each followed by its values (a key
  // without values comes once with NULLs).
  CStatement tree(m_db,
                  "WITH RECURSIVE sub(id, rel) AS ("
                  " SELECT id, '' FROM keys WHERE path = ?1"
                  " UNION ALL SELECT k.id, CASE WHEN sub.rel = '' THEN k.name ELSE sub.rel || '\\' || k.name END"
                  " FROM keys k JOIN sub ON k.parent = sub.id)"
                  " SELECT sub.id, sub.rel, v.name, v.type, v.data FROM sub"
                  " LEFT JOIN key_values v ON v.key = sub.id ORDER BY sub.id");
  tree.Bind(1, path);
  int64_t lastId = -1;
  while (tree.Step()) {
    if (tree.Int(0) != lastId) {
      lastId = tree.Int(0);
      out.push_back({tree.Text(1), {}});
    }
    if (!tree.IsNull(2))
      out.back().values.push_back({tree.Text(2), {static_cast<uint32_t>(tree.Int(3)), tree.Blob(4)}});
  }
  if (tree.Failed()) return tree.Status();
  return out.empty() ? qv::SettingsResult::NotFound : qv::Result::Ok;
}

qv::Result CSettingsStore::WriteTree(const qv::WString& path, const std::vector<TreeKey>& tree, bool overwrite) {
  std::lock_guard<std::mutex> guard(m_lock);
  return Transaction([&] {
    for (const TreeKey& key : tree) {
      int64_t id = 0;
      qv::Result result = EnsureKey(JoinPath(path, key.relativePath), id);
      for (size_t i = 0; qv::Succeeded(result) && i < key.values.size(); ++i)
        result = PutValue(id, key.values[i], overwrite);
      if (qv::Failed(result)) return result;
    }
    return qv::Result::Ok;
  });
}

}  // namespace qvset
