/*
 * Keeps a tree of keys and their typed values in a SQLite database. Writes go through one
 * connection, m_writer, under m_writeLock and in one transaction each; reads borrow a connection
 * through CReader, which returns it to a small idle pool. A path is walked from the root one part
 * at a time, and the ids found are remembered. In the shared product store, absent keys and values
 * read are also cached under a stamp of the store's state. Open must finish PrepareSchema before
 * the store is handed out, as the statements rely on its tables.
 */
#include "SettingsStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "ReadCache.h"
#include "SettingsConnection.h"
#include "StoreFiles.h"
#include "qvSettingsManager.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace qvset {

namespace {

// Version 1 kept every key's full path beside it, so a key of N parts cost space and time in N
// squared; version 2 keeps each key's own name under its parent.
constexpr int SCHEMA_VERSION = 2;
// Limits only the idle connections that are kept: more may be open at once when many threads read,
// and the surplus is dropped as it comes back.
constexpr size_t MAX_IDLE_READERS = 4;
// Bounds of the known key ids: a few hundred keys of ordinary length, about 1 MB at the most.
constexpr size_t MAX_KNOWN_IDS = 512;
// In characters of the folded path. A longer path still works but is walked in the database each
// time.
constexpr size_t MAX_KNOWN_PATH_LENGTH = 1024;

// The keys of version 2: each under its parent by its own name.
#define QVSET_KEYS_COLUMNS \
  "(id INTEGER PRIMARY KEY, parent INTEGER REFERENCES keys(id), name TEXT NOT NULL COLLATE NOCASE);"
// Used for new and migrated stores alike. The index follows the column's NOCASE order, so "View"
// and "view" under one parent are the same key, and it serves the lookup of a child by name.
#define QVSET_KEYS_INDEX "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, name);"

// Runs inside the transaction of PrepareSchema, so the version number becomes visible together
// with the tables. The row with id 1 is the root, which has no parent and an empty name.
const char* const SCHEMA =
    "CREATE TABLE IF NOT EXISTS keys" QVSET_KEYS_COLUMNS QVSET_KEYS_INDEX
    "CREATE TABLE IF NOT EXISTS key_values("
    " key INTEGER NOT NULL REFERENCES keys(id),"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(key, name)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO keys(id, parent, name) VALUES(1, NULL, '');"
    "PRAGMA user_version = 2;";

// Keeps ids, names and values; only the paths go.
const char* const MIGRATE_FROM_1 =
    "CREATE TABLE keys_v2" QVSET_KEYS_COLUMNS
    "INSERT INTO keys_v2(id, parent, name) SELECT id, parent, name FROM keys;"
    "DROP TABLE keys;"
    "ALTER TABLE keys_v2 RENAME TO keys;" QVSET_KEYS_INDEX
    "PRAGMA user_version = 2;";

// The statements below read a store of version 1 as well (a read-only store keeps its version).
const char* const FIND_CHILD = "SELECT id FROM keys WHERE parent = ?1 AND name = ?2 COLLATE NOCASE";
const char* const INSERT_CHILD = "INSERT INTO keys(parent, name) VALUES(?1, ?2)";
// Needs no COLLATE here, because the name column is declared NOCASE.
const char* const READ_VALUE = "SELECT type, data FROM key_values WHERE key = ?1 AND name = ?2";
const char* const LIST_VALUES = "SELECT name, type, data FROM key_values WHERE key = ?1 ORDER BY name";
const char* const LIST_SUBKEYS = "SELECT name FROM keys WHERE parent = ?1 ORDER BY name COLLATE NOCASE";
// Replaces the whole row, so writing "width" over "Width" changes the spelling of the stored name
// too.
const char* const PUT_REPLACE = "INSERT OR REPLACE INTO key_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4)";
const char* const PUT_KEEP = "INSERT OR IGNORE INTO key_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4)";
// Every key below the top, each after its parent; UNION, not UNION ALL, so that a damaged file
// whose parents loop still ends.
const char* const TREE =
    "WITH RECURSIVE sub(id, parent, name) AS ("
    " SELECT ?1, NULL, ''"
    " UNION SELECT k.id, k.parent, k.name FROM keys k JOIN sub ON k.parent = sub.id)"
    " SELECT id, parent, name FROM sub";
const char* const USER_VERSION = "PRAGMA user_version";
// Moves with every commit of another connection.
const char* const DATA_VERSION = "PRAGMA data_version";
// BEGIN IMMEDIATE takes the write lock at once, so two writers never deadlock on an upgrade; a
// read takes its snapshot with its first statement.
const char* const BEGIN_WRITE = "BEGIN IMMEDIATE";
const char* const BEGIN_READ = "BEGIN";
const char* const COMMIT = "COMMIT";
const char* const ROLLBACK = "ROLLBACK";

// Calls `part` with each part of a stored-form path, until it fails.
template <class Part>
qv::Result ForEachPart(const qv::WString& path, Part part) {
  // Expects the form NormalizeKeyPath gives. For "A\B" the parts are at 0 to 1 and 2 to 3, then
  // start becomes 4 and the loop ends. An empty path calls nothing, which makes it the root.
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find(TEXT('\\'), start);
    if (end == qv::WString::npos) end = path.size();
    qv::Result result = part(qv::WStringView(path.data() + start, end - start));
    if (qv::Failed(result)) return result;
    start = end + 1;
  }
  return qv::Result::Ok;
}

qv::Result FindChild(CConnection& connection, int64_t parent, qv::WStringView name, int64_t& id) {
  CStatement find(connection, FIND_CHILD);
  find.Bind(1, parent).Bind(2, name);
  if (find.Step()) {
    id = find.Int(0);
    return qv::Result::Ok;
  }
  // Step gives false both for no row and for an error; only the first may count as NotFound, or
  // EnsureChild would try to insert after a failed read.
  return find.Failed() ? find.Status() : qv::SettingsResult::NotFound;
}

// Inside a write transaction: the child, made when missing.
qv::Result EnsureChild(CConnection& connection, int64_t parent, qv::WStringView name, int64_t& id) {
  qv::Result result = FindChild(connection, parent, name, id);
  // Returns both for a child that was found and for a real error.
  if (result != qv::SettingsResult::NotFound) return result;
  CStatement insert(connection, INSERT_CHILD);
  insert.Bind(1, parent).Bind(2, name);
  result = insert.Run();
  // The row id belongs to the connection, so it is this insert's as long as no other thread uses
  // the connection, which the caller's m_writeLock ensures.
  if (qv::Succeeded(result)) id = sqlite3_last_insert_rowid(connection.Db());
  return result;
}

qv::Result EnsureKey(CConnection& connection, const qv::WString& path, int64_t& id) {
  id = ROOT_KEY_ID;
  // The parent is passed by value and the result by reference, so id can serve as both: it moves
  // one level down with each part. An empty path leaves it at the root.
  return ForEachPart(path, [&](qv::WStringView part) { return EnsureChild(connection, id, part, id); });
}

qv::Result PutValue(CConnection& connection, int64_t key, const NamedValue& value, bool replace) {
  CStatement put(connection, replace ? PUT_REPLACE : PUT_KEEP);
  put.Bind(1, key).Bind(2, value.name).Bind(3, static_cast<int64_t>(value.value.type)).Bind(4, value.value.data);
  return put.Run();
}

// The number a pragma gives.
qv::Result ReadPragma(CConnection& connection, const char* pragma, int64_t& value) {
  CStatement read(connection, pragma);
  if (!read.Step()) return read.Failed() ? read.Status() : qv::SettingsResult::Corrupt;
  value = read.Int(0);
  return qv::Result::Ok;
}

qv::Result RunTransaction(CConnection& connection, const char* begin, const std::function<qv::Result()>& body) {
  // The connection must have no transaction open, since SQLite does not nest BEGIN.
  qv::Result result = CStatement(connection, begin).Run();
  if (qv::Failed(result)) return result;
  try {
    // Any failing result of the body undoes its work, even an expected one such as NotFound from a
    // read, where there is nothing to undo.
    result = body();
  } catch (...) {
    CStatement(connection, ROLLBACK).Run();
    throw;
  }
  if (qv::Succeeded(result)) result = CStatement(connection, COMMIT).Run();
  // Also needed when COMMIT itself fails, for instance on a busy database, because the transaction
  // can then still be open. The result of the rollback is ignored so that the first failure is
  // reported.
  if (qv::Failed(result)) CStatement(connection, ROLLBACK).Run();
  return result;
}

}  // namespace

// A connection for reading, given back to the store's idle ones when the read ends.
class CSettingsStore::CReader {
 public:
  // TakeReader fills m_reader while m_result is being initialized, so m_reader must stay declared
  // before m_result; in the opposite order its own initialization would wipe the connection.
  explicit CReader(CSettingsStore& store) : m_store(store), m_result(store.TakeReader(m_reader)) {}
  ~CReader() {
    if (m_reader) m_store.GiveReader(std::move(m_reader));
  }
  CReader(const CReader&) = delete;
  CReader& operator=(const CReader&) = delete;

  qv::Result Result() const { return m_result; }
  CConnection& Connection() { return *m_reader->connection; }
  // Kept with the connection because SQLite's data_version can only be compared with earlier
  // values from the same connection.
  CAbsentKeys& AbsentKeys() { return m_reader->absentKeys; }

 private:
  CSettingsStore& m_store;
  std::unique_ptr<ReadingConnection> m_reader;
  const qv::Result m_result;
};

// Checks a path and gives its stored form without the outer backslashes: "\View\Zoom\" becomes
// "View\Zoom", while "" and "\" become the empty path of the root. Letter case is kept, and out is
// not touched on failure.
qv::Result NormalizeKeyPath(const WCHAR* path, qv::WString& out) {
  if (path == nullptr) return qv::Result::InvalidArgument;
  qv::WStringView text(path);
  if (!text.empty() && text.front() == TEXT('\\')) text.remove_prefix(1);
  if (!text.empty() && text.back() == TEXT('\\')) text.remove_suffix(1);
  size_t parts = 0;
  for (size_t start = 0; !text.empty();) {
    // The last part has no separator after it, so npos is cut down to the end of the text.
    const size_t end = std::min(text.find(TEXT('\\'), start), text.size());
    const size_t length = end - start;
    if (length == 0) return qv::Result::InvalidArgument;  // an empty part
    if (length > MAX_KEY_PART_LENGTH) {
      QV_TRACE_ERROR(19, TEXT("a settings key part of %zu characters is longer than %zu"), length, MAX_KEY_PART_LENGTH);
      return qv::Result::InvalidArgument;
    }
    if (++parts > MAX_KEY_DEPTH) {
      QV_TRACE_ERROR(20, TEXT("a settings key of more than %zu parts"), MAX_KEY_DEPTH);
      return qv::Result::InvalidArgument;
    }
    // The only way out for a valid path, as the loop condition does not change once the text is
    // known not to be empty.
    if (end == text.size()) break;
    start = end + 1;
  }
  out.assign(text.data(), text.size());
  return qv::Result::Ok;
}

// Folds the ASCII letters alone, as SQLite's NOCASE does, so that names equal in the maps are the
// names equal in the database. A wider folding here would merge names that the database keeps
// apart.
qv::WString FoldName(const qv::WString& name) {
  qv::WString folded(name);
  for (WCHAR& c : folded) {
    if (c >= TEXT('A') && c <= TEXT('Z')) c = static_cast<WCHAR>(c - TEXT('A') + TEXT('a'));
  }
  return folded;
}

CSettingsStore::CSettingsStore(std::string path, bool readOnly) : m_path(std::move(path)), m_readOnly(readOnly) {}

CSettingsStore::~CSettingsStore() = default;

std::string CSettingsStore::ProductStorePath(const std::string& dataFolder) {
  return dataFolder + "/qvSet/settings.db";
}

qv::Result CSettingsStore::OpenProductStore(std::shared_ptr<CSettingsStore>& out) {
  std::string data;
  qv::Result result = PrepareDataFolder(data);
  if (qv::Failed(result)) return result;
  std::string path = ProductStorePath(data);
  // The folder has to be there before the file: for "/data/qvSet/settings.db" this prepares
  // "/data/qvSet".
  result = EnsurePrivateFolder(path.substr(0, path.find_last_of('/')));
  if (qv::Succeeded(result)) result = PreparePrivateFile(path, false);
  if (qv::Succeeded(result)) result = Open(path, false, true, out);
  return result;
}

qv::Result CSettingsStore::OpenStoreFile(const std::string& path, uint32_t mode, std::shared_ptr<CSettingsStore>& out) {
  // Opens the file as it is; a store of version 1 is not migrated in this mode.
  if (mode == qv::SETTINGS_STORE_READ) return Open(path, true, false, out);
  if (mode != qv::SETTINGS_STORE_WORKING_COPY) return qv::Result::InvalidArgument;
  // A working copy replaces whatever was there, journals included.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"})
    if (!RemoveStoreFile(path + suffix)) return qv::Result::AccessDenied;
  qv::Result result = PreparePrivateFile(path, true);
  return qv::Succeeded(result) ? Open(path, false, false, out) : result;
}

qv::Result CSettingsStore::Open(const std::string& path, bool readOnly, bool shared,
                                std::shared_ptr<CSettingsStore>& out) {
  std::unique_ptr<CConnection> connection;
  qv::Result result = CConnection::Open(path, readOnly, connection);
  if (qv::Failed(result)) return result;
  // Held locally until every step has succeeded, so the caller's pointer is not changed by a
  // failed open.
  std::shared_ptr<CSettingsStore> store(new CSettingsStore(path, readOnly));
  if (!readOnly) {
    // The product store is shared by processes; a store file stays one self-contained file.
    result = connection->Exec(shared ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                                     : "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;");
  }
  if (qv::Succeeded(result)) result = store->PrepareSchema(*connection);
  if (qv::Failed(result)) return result;
  if (shared && !readOnly) {
    // The writer has read the schema, so it has the index mapped, and it lives as long as the store.
    store->m_changes = CStoreChanges::Watch(*connection);
    // The cache exists only together with the watch, because without stamps nothing would show
    // that an entry is out of date. FindKey and ReadValue count on this pairing when they use
    // m_readCache without a null check.
    if (store->m_changes) store->m_readCache.reset(new CReadCache);
  }
  // A read-only store has no writer, and the connection just opened becomes its first idle reader.
  if (readOnly) {
    store->GiveReader(std::unique_ptr<ReadingConnection>(new ReadingConnection{std::move(connection), {}}));
  } else {
    store->m_writer = std::move(connection);
  }
  out = std::move(store);
  return qv::Result::Ok;
}

qv::Result CSettingsStore::PrepareSchema(CConnection& connection) {
  // An existing store of this version is only read, so opening it takes no write lock.
  int64_t version = 0;
  // SQLite gives 0 for a file that has never set the number, which here means a new store.
  qv::Result result = ReadPragma(connection, USER_VERSION, version);
  if (qv::Failed(result)) return result;
  if (version > SCHEMA_VERSION) return qv::SettingsResult::VersionMismatch;
  if (version == SCHEMA_VERSION) return qv::Result::Ok;
  // Nothing can be created or moved in a read-only store: version 1 is readable as it stands, but
  // a file without a version has no tables to read.
  if (m_readOnly) return version == 1 ? qv::Result::Ok : qv::SettingsResult::Corrupt;
  return RunTransaction(connection, BEGIN_WRITE, [&] {
    // Another process may have prepared it in between.
    qv::Result inside = ReadPragma(connection, USER_VERSION, version);
    if (qv::Failed(inside)) return inside;
    if (version > SCHEMA_VERSION) return qv::SettingsResult::VersionMismatch;
    if (version == 1) {
      QV_TRACE_INFO(21, TEXT("settings store %hs: moving its keys to the version %d form"), m_path.c_str(),
                    SCHEMA_VERSION);
      return connection.Exec(MIGRATE_FROM_1);
    }
    // A version of 2 at this point means that another process finished the work while this one
    // waited for the write lock, so nothing is left to do.
    return version == 0 ? connection.Exec(SCHEMA) : qv::Result::Ok;
  });
}

qv::Result CSettingsStore::TakeReader(std::unique_ptr<ReadingConnection>& out) {
  {
    std::lock_guard<std::mutex> guard(m_readersLock);
    if (!m_idleReaders.empty()) {
      out = std::move(m_idleReaders.back());
      m_idleReaders.pop_back();
      return qv::Result::Ok;
    }
  }
  // Opened outside m_readersLock, so that a slow open does not hold up threads that could take an
  // idle connection.
  std::unique_ptr<CConnection> connection;
  qv::Result result = CConnection::Open(m_path, m_readOnly, connection);
  // Reading connections never write, not even by mistake.
  if (qv::Succeeded(result) && !m_readOnly) result = connection->Exec("PRAGMA query_only=1;");
  if (qv::Succeeded(result)) out.reset(new ReadingConnection{std::move(connection), {}});
  return result;
}

void CSettingsStore::GiveReader(std::unique_ptr<ReadingConnection> reader) {
  std::lock_guard<std::mutex> guard(m_readersLock);
  // A connection kept here also keeps its prepared statements and its list of absent keys for the
  // next read.
  if (m_idleReaders.size() < MAX_IDLE_READERS) m_idleReaders.push_back(std::move(reader));
}

qv::Result CSettingsStore::Transaction(const std::function<qv::Result()>& body) {
  // The caller must hold m_writeLock, as Commit and WriteTree do, because every write shares this
  // one connection.
  if (m_readOnly || !m_writer) return qv::Result::AccessDenied;
  return RunTransaction(*m_writer, BEGIN_WRITE, body);
}

// Keys are never removed and a key's id never changes, so an id once found stays right.
bool CSettingsStore::FindKnownId(const qv::WString& folded, int64_t& id) {
  std::lock_guard<std::mutex> guard(m_idsLock);
  auto found = m_knownIds.find(folded);
  if (found == m_knownIds.end()) return false;
  id = found->second;
  return true;
}

void CSettingsStore::RememberId(qv::WString folded, int64_t id) {
  if (folded.size() > MAX_KNOWN_PATH_LENGTH) return;
  std::lock_guard<std::mutex> guard(m_idsLock);
  // The map is emptied as a whole when full: with 512 entries the next id clears it and is then
  // the only one. The dropped ids are just looked up again.
  if (m_knownIds.size() >= MAX_KNOWN_IDS) m_knownIds.clear();
  m_knownIds.emplace(std::move(folded), id);
}

// When this gives false, m_readCache may be null and must not be used.
bool CSettingsStore::Stamp(StoreStamp& out) const { return m_changes && m_changes->Read(out); }

// Tries the cheapest answers first: the remembered ids, then absent keys cached under the current
// stamp, then those the borrowed connection has noted, and only then the walk through the tables.
qv::Result CSettingsStore::FindKey(const qv::WString& path, int64_t& id) {
  qv::WString folded = FoldName(path);
  if (FindKnownId(folded, id)) return qv::Result::Ok;
  // Taken before the transaction, so that what it reads is of this stamp or later.
  StoreStamp stamp;
  const bool stamped = Stamp(stamp);
  if (stamped && m_readCache->HoldsAbsentKey(stamp, folded)) return qv::SettingsResult::NotFound;
  CReader reader(*this);
  if (qv::Failed(reader.Result())) return reader.Result();
  // One snapshot for the version and the walk, so that a key is remembered absent only at the
  // version it was absent at.
  CConnection& connection = reader.Connection();
  // The walk moves this variable and not id, so a path that breaks off halfway does not leave the
  // caller with the id of a parent.
  int64_t found = ROOT_KEY_ID;
  qv::Result result = RunTransaction(connection, BEGIN_READ, [&] {
    int64_t version = 0;
    qv::Result inside = ReadPragma(connection, DATA_VERSION, version);
    if (qv::Failed(inside)) return inside;
    if (reader.AbsentKeys().Holds(version, folded)) return qv::SettingsResult::NotFound;
    // For "View\Zoom" this looks up "View" under the root and then "Zoom" under the id just found;
    // the first missing part ends the walk with NotFound.
    inside = ForEachPart(path, [&](qv::WStringView part) { return FindChild(connection, found, part, found); });
    if (inside == qv::SettingsResult::NotFound) reader.AbsentKeys().Remember(version, folded);
    return inside;
  });
  if (qv::Succeeded(result)) {
    id = found;
    // Other failures are not remembered, since an error in reading says nothing about whether the
    // key exists.
    RememberId(std::move(folded), found);
  } else if (stamped && result == qv::SettingsResult::NotFound) {
    m_readCache->RememberAbsentKey(stamp, folded);
  }
  return result;
}

qv::Result CSettingsStore::ReadValue(int64_t key, const qv::WString& name, StoredValue& out) {
  StoreStamp stamp;
  const bool stamped = Stamp(stamp);
  qv::Result result = qv::Result::Ok;
  // The cache hands back the outcome as well as the value, so a hit is not necessarily a success.
  if (stamped && m_readCache->FindValue(stamp, key, name, result, out)) return result;
  result = ReadStoredValue(key, name, out);
  // The stamp from before the read is used, so a commit in between can only make the value newer
  // than its stamp, not older.
  if (stamped) m_readCache->RememberValue(stamp, key, name, result, out);
  return result;
}

qv::Result CSettingsStore::ReadStoredValue(int64_t key, const qv::WString& name, StoredValue& out) {
  CReader reader(*this);
  if (qv::Failed(reader.Result())) return reader.Result();
  // Declared after the reader and so destroyed before it: the statement is reset before its
  // connection goes back to the pool, where another thread may take it. The other reads keep the
  // same order.
  CStatement read(reader.Connection(), READ_VALUE);
  read.Bind(1, key).Bind(2, name);
  if (!read.Step()) return read.Failed() ? read.Status() : qv::SettingsResult::NotFound;
  out.type = static_cast<uint32_t>(read.Int(0));
  out.data = read.Blob(1);
  return qv::Result::Ok;
}

qv::Result CSettingsStore::ListValues(int64_t key, std::vector<NamedValue>& out) {
  CReader reader(*this);
  if (qv::Failed(reader.Result())) return reader.Result();
  out.clear();
  CStatement list(reader.Connection(), LIST_VALUES);
  list.Bind(1, key);
  while (list.Step()) out.push_back({list.Text(0), {static_cast<uint32_t>(list.Int(1)), list.Blob(2)}});
  // The loop ends the same way at the last row and on an error, so the status decides; after an
  // error, out may hold part of the list.
  return list.Status();
}

qv::Result CSettingsStore::ListSubkeys(int64_t key, std::vector<qv::WString>& out) {
  CReader reader(*this);
  if (qv::Failed(reader.Result())) return reader.Result();
  out.clear();
  CStatement list(reader.Connection(), LIST_SUBKEYS);
  // Only direct children are listed, by their own names and not their paths.
  list.Bind(1, key);
  while (list.Step()) out.push_back(list.Text(0));
  return list.Status();
}

qv::Result CSettingsStore::Commit(const qv::WString& path, const std::vector<Change>& changes, int64_t& id) {
  std::lock_guard<std::mutex> guard(m_writeLock);
  // Kept apart from id until the transaction has ended, because the id of a newly inserted key is
  // worthless after a rollback.
  int64_t made = 0;
  qv::Result result = Transaction([&] {
    qv::Result inside = EnsureKey(*m_writer, path, made);
    // Stops at the first value that fails, and the transaction then takes back the key and the
    // values before it.
    for (size_t i = 0; qv::Succeeded(inside) && i < changes.size(); ++i)
      inside = PutValue(*m_writer, made, changes[i], true);
    return inside;
  });
  if (qv::Succeeded(result)) {
    id = made;
    // Must come after the commit: known ids are trusted without a look at the database, so one
    // that was rolled back would keep giving a wrong answer.
    RememberId(FoldName(path), made);
  }
  return result;
}

// Gives the keys as a flat list in which each parent is an index of an earlier entry. With "Zoom"
// below the top and "Fit" below "Zoom", the entries are the top with NO_PARENT, "Zoom" with parent
// 0 and "Fit" with parent 1.
qv::Result CSettingsStore::ReadTree(const qv::WString& path, std::vector<TreeKey>& out) {
  out.clear();
  int64_t top = 0;
  qv::Result result = FindKey(path, top);
  if (qv::Failed(result)) return result;
  CReader reader(*this);
  if (qv::Failed(reader.Result())) return reader.Result();
  std::vector<int64_t> ids;
  std::unordered_map<int64_t, size_t> indexOf;
  {
    // The braces end this statement, and with it its read, before the values are listed.
    CStatement tree(reader.Connection(), TREE);
    tree.Bind(1, top);
    while (tree.Step()) {
      const int64_t id = tree.Int(0);
      size_t parent = TreeKey::NO_PARENT;
      // The first row is the top itself, whose parent column is NULL, so there is nothing to look
      // up.
      if (!out.empty()) {
        auto found = indexOf.find(tree.Int(1));
        if (found == indexOf.end()) return qv::SettingsResult::Corrupt;  // a child before its parent
        parent = found->second;
      }
      // UNION alone does not remove the top when a loop leads back to it: it started with a NULL
      // parent and an empty name, and it returns with its real ones, which is a different row.
      if (!indexOf.emplace(id, out.size()).second) continue;  // met again through a loop
      ids.push_back(id);
      // The top carries no name, because in WriteTree the destination path names it.
      out.push_back({parent, out.empty() ? qv::WString() : tree.Text(2), {}});
    }
    if (tree.Failed()) return tree.Status();
  }
  for (size_t i = 0; i < out.size(); ++i) {
    CStatement values(reader.Connection(), LIST_VALUES);
    // ids and out grow together in the loop above, so the same index means the same key in both.
    values.Bind(1, ids[i]);
    while (values.Step())
      out[i].values.push_back({values.Text(0), {static_cast<uint32_t>(values.Int(1)), values.Blob(2)}});
    if (values.Failed()) return values.Status();
  }
  return qv::Result::Ok;
}

// Writes the list in one transaction, merging it into what exists: keys and values at the
// destination that the tree does not mention stay.
qv::Result CSettingsStore::WriteTree(const qv::WString& path, const std::vector<TreeKey>& tree, bool overwrite) {
  std::lock_guard<std::mutex> guard(m_writeLock);
  return Transaction([&] {
    std::vector<int64_t> ids(tree.size(), 0);
    for (size_t i = 0; i < tree.size(); ++i) {
      const TreeKey& key = tree[i];
      qv::Result result = qv::Result::Ok;
      if (key.parent == TreeKey::NO_PARENT) {
        // Keys missing along the destination path are made on the way.
        result = EnsureKey(*m_writer, path, ids[i]);
      } else if (key.parent < i) {
        // The parent's id is already filled in because its index is smaller. An entry that names
        // itself or a later one as its parent is refused below, since that id would still be 0.
        result = EnsureChild(*m_writer, ids[key.parent], key.name, ids[i]);
      } else {
        result = qv::Result::InvalidArgument;
      }
      // With overwrite false, PutValue succeeds without changing a value that is already there, so
      // the loop goes on to the next one.
      for (size_t v = 0; qv::Succeeded(result) && v < key.values.size(); ++v)
        result = PutValue(*m_writer, ids[i], key.values[v], overwrite);
      if (qv::Failed(result)) return result;
    }
    return qv::Result::Ok;
  });
}

}  // namespace qvset
