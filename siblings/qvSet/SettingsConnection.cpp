/*
 * Wraps a SQLite connection and its statements and turns SQLite's codes into the module's results.
 * A CStatement borrows the prepared statement its connection keeps for the same SQL, or prepares
 * one, and a borrowed one goes back reset, so a CStatement must end before its connection does.
 * The first error stays in m_rc and makes later binds and steps do nothing, so a caller can chain
 * them and look at the outcome once.
 */
#include "SettingsConnection.h"

#include <sqlite3.h>

#include "qvSettingsManager.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace qvset {

namespace {

constexpr int BUSY_TIMEOUT_MS = 30000;  // another process's transaction is short; wait for it

}  // namespace

qv::Result FromSqlite(int rc) {
  // Extended codes carry the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517
  // & 0xFF is 5, which is SQLITE_BUSY.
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

CConnection::~CConnection() {
  for (auto& entry : m_prepared) sqlite3_finalize(entry.second.statement);
  sqlite3_close_v2(m_db);
}

qv::Result CConnection::Open(const std::string& path, bool readOnly, std::unique_ptr<CConnection>& out) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own lock on the connection, so only one thread at a time may use
  // it or its statements.
  int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    QV_TRACE_ERROR(16, TEXT("cannot open the settings store %hs: %d"), path.c_str(), rc);
    // SQLite usually gives a handle even when the open fails, and it must be closed; closing null
    // does nothing.
    sqlite3_close_v2(db);
    return FromSqlite(rc);
  }
  out.reset(new CConnection(db));
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  sqlite3_extended_result_codes(db, 1);
  return qv::Result::Ok;
}

qv::Result CConnection::Exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    QV_TRACE_ERROR(17, TEXT("settings store: %hs"), message != nullptr ? message : "");
  }
  sqlite3_free(message);
  return FromSqlite(rc);
}

CStatement::CStatement(CConnection& connection, const char* sql) : m_connection(connection), m_sql(sql) {
  CConnection::Prepared& prepared = connection.m_prepared[sql];
  if (prepared.statement != nullptr && !prepared.inUse) {
    prepared.inUse = true;
    m_statement = prepared.statement;
    return;
  }
  // A kept statement serves one CStatement at a time. When the same SQL is needed while the kept
  // one is in use, this object gets a statement of its own, which its destructor finalizes instead
  // of giving back.
  const bool keep = prepared.statement == nullptr;
  m_rc = sqlite3_prepare_v3(connection.m_db, sql, -1, keep ? SQLITE_PREPARE_PERSISTENT : 0, &m_statement, nullptr);
  if (m_rc != SQLITE_OK) {
    QV_TRACE_ERROR(18, TEXT("settings store statement cannot be prepared: %d %hs"), m_rc,
                   sqlite3_errmsg(connection.m_db));
    sqlite3_finalize(m_statement);
    m_statement = nullptr;
    return;
  }
  if (keep) {
    prepared.statement = m_statement;
    prepared.inUse = true;
  } else {
    m_own = true;
  }
}

CStatement::~CStatement() {
  if (m_statement == nullptr) return;
  if (m_own) {
    sqlite3_finalize(m_statement);
    return;
  }
  // A statement left in the middle of its rows would keep its read transaction open, and its
  // bindings still point at the caller's memory, so both are cleared before inUse lets another
  // take it.
  sqlite3_reset(m_statement);
  sqlite3_clear_bindings(m_statement);
  m_connection.m_prepared[m_sql].inUse = false;
}

void CStatement::Check(int rc) {
  if (m_rc == SQLITE_OK && rc != SQLITE_OK) m_rc = rc;
}

CStatement& CStatement::Bind(int index, qv::WStringView text) {
  if (m_rc == SQLITE_OK) {
    // An empty text is bound as "", not as NULL.
    static const WCHAR EMPTY[1] = {0};
    // With SQLITE_STATIC SQLite keeps only the pointer, so the bound text must live unchanged
    // until the last step; the same holds for the bytes of a blob.
    Check(sqlite3_bind_text16(m_statement, index, text.empty() ? EMPTY : text.data(),
                              static_cast<int>(text.size() * sizeof(WCHAR)), SQLITE_STATIC));
  }
  return *this;
}

CStatement& CStatement::Bind(int index, int64_t number) {
  if (m_rc == SQLITE_OK) Check(sqlite3_bind_int64(m_statement, index, number));
  return *this;
}

CStatement& CStatement::Bind(int index, const std::vector<uint8_t>& bytes) {
  // A zero-length blob, not NULL, for an empty value.
  if (m_rc == SQLITE_OK) {
    Check(bytes.empty()
              ? sqlite3_bind_zeroblob(m_statement, index, 0)
              : sqlite3_bind_blob(m_statement, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC));
  }
  return *this;
}

// False means either the end of the rows or an error; m_rc tells which.
bool CStatement::Step() {
  if (m_rc != SQLITE_OK) return false;
  int rc = sqlite3_step(m_statement);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) {
    m_rc = rc;
    QV_TRACE_ERROR(10, TEXT("settings store statement failed: %d %hs"), rc, sqlite3_errmsg(m_connection.m_db));
  }
  return false;
}

qv::Result CStatement::Run() {
  while (Step()) {
  }
  return Status();
}

bool CStatement::IsNull(int column) const { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }

int64_t CStatement::Int(int column) const { return sqlite3_column_int64(m_statement, column); }

qv::WString CStatement::Text(int column) const {
  const void* text = sqlite3_column_text16(m_statement, column);
  // Asked for after the text, because sqlite3_column_text16 may first convert the value to UTF-16;
  // the count is in bytes, without the terminator.
  int bytes = sqlite3_column_bytes16(m_statement, column);
  if (text == nullptr) return {};
  return qv::WString(static_cast<const WCHAR*>(text), static_cast<size_t>(bytes) / sizeof(WCHAR));
}

// NULL and a zero-length blob both give an empty vector; IsNull tells them apart.
std::vector<uint8_t> CStatement::Blob(int column) const {
  const uint8_t* data = static_cast<const uint8_t*>(sqlite3_column_blob(m_statement, column));
  int bytes = sqlite3_column_bytes(m_statement, column);
  return data == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(data, data + bytes);
}

}  // namespace qvset
