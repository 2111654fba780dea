/*
 * Keeps the accepted requests in a SQLite database with two tables, one of running totals and one
 * of journal lines in order of arrival. Open has to succeed before the other calls, since they all
 * work on the connection it leaves in m_db. Each public method holds m_lock from its first
 * statement to its last, so handlers on different threads take turns. Texts are stored as UTF-8,
 * converted from the wide strings of the requests.
 */
#include "CompanionStore.h"

#include <qvplatform/unicode.h>
#include <sqlite3.h>

#include <filesystem>
#include "qvWString.h"

namespace companion {

// The first call, without a buffer, gives the length needed, and the second fills a string of that
// size.
std::string Utf8(const qv::WString& text) {
  std::string out(qvp::Utf16ToUtf8(text.data(), text.size(), nullptr, 0), '\0');
  qvp::Utf16ToUtf8(text.data(), text.size(), out.data(), out.size());
  return out;
}

CCompanionStore::~CCompanionStore() {
  // sqlite3_open_v2 usually hands out a connection even when it fails, so this also closes one
  // from a failed Open.
  if (m_db != nullptr) sqlite3_close(m_db);
}

// Takes no lock itself: Open calls it with m_lock held, and a std::mutex cannot be locked twice by
// one thread.
bool CCompanionStore::Exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool CCompanionStore::Open(const std::string& folder) {
  std::lock_guard<std::mutex> guard(m_lock);
  namespace fs = std::filesystem;
  // An empty name is how DataFolder reports that it found no folder.
  if (folder.empty()) return false;
  std::error_code error;
  // create_directories returns true only if it made the folder, so a folder that was there before
  // keeps its permissions.
  if (fs::create_directories(fs::path(folder), error))
    fs::permissions(fs::path(folder), fs::perms::owner_all, fs::perm_options::replace, error);
  std::string path = (fs::path(folder) / "companion.sqlite").string();
  if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK)
    return false;
  // Done before the switch to WAL below, because on Unix SQLite gives its side files the
  // permissions of the database file.
  fs::permissions(fs::path(path), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
  // Another process may hold the database, such as a --dump run beside the serving one; a call
  // then waits up to 5 seconds before it fails as busy.
  sqlite3_busy_timeout(m_db, 5000);
  // The primary key of counters is also what the ON CONFLICT clause in AddCounter refers to; the
  // two column lists have to change together.
  return Exec("PRAGMA journal_mode=WAL") &&
         Exec("CREATE TABLE IF NOT EXISTS counters (source TEXT NOT NULL, key TEXT NOT NULL, date INTEGER NOT NULL, "
              "action INTEGER NOT NULL, total INTEGER NOT NULL, PRIMARY KEY (source, key, date, action))") &&
         Exec("CREATE TABLE IF NOT EXISTS journal (id INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER NOT NULL, "
              "service TEXT NOT NULL, detail TEXT NOT NULL)");
}

bool CCompanionStore::AddCounter(const qv::WString& source, const qv::WString& key, uint32_t date, uint32_t action,
                                 uint32_t value) {
  std::lock_guard<std::mutex> guard(m_lock);
  sqlite3_stmt* statement = nullptr;
  // The first value for a source, key, date and action makes a row, and later ones add to it: 3
  // and then 4 leave one row with total 7.
  if (sqlite3_prepare_v2(m_db,
                         "INSERT INTO counters VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (source, key, date, action) "
                         "DO UPDATE SET total = total + excluded.total",
                         -1, &statement, nullptr) != SQLITE_OK)
    return false;
  std::string sourceText = Utf8(source);
  std::string keyText = Utf8(key);
  sqlite3_bind_text(statement, 1, sourceText.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 2, keyText.c_str(), -1, SQLITE_TRANSIENT);
  // Bound as 64-bit numbers, so that a uint32_t such as 4294967295 is not stored as a negative
  // one.
  sqlite3_bind_int64(statement, 3, date);
  sqlite3_bind_int64(statement, 4, action);
  sqlite3_bind_int64(statement, 5, value);
  // An INSERT yields no rows, so success is SQLITE_DONE and not SQLITE_ROW.
  bool ok = sqlite3_step(statement) == SQLITE_DONE;
  sqlite3_finalize(statement);
  return ok;
}

bool CCompanionStore::Journal(const std::string& service, const std::string& detail) {
  std::lock_guard<std::mutex> guard(m_lock);
  sqlite3_stmt* statement = nullptr;
  // The time is taken by SQLite in seconds since 1970; strftime returns text, which the INTEGER
  // column turns into a number.
  if (sqlite3_prepare_v2(m_db, "INSERT INTO journal (at, service, detail) VALUES (strftime('%s','now'), ?1, ?2)", -1,
                         &statement, nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_text(statement, 1, service.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 2, detail.c_str(), -1, SQLITE_TRANSIENT);
  bool ok = sqlite3_step(statement) == SQLITE_DONE;
  sqlite3_finalize(statement);
  return ok;
}

std::string CCompanionStore::Dump() {
  std::lock_guard<std::mutex> guard(m_lock);
  std::string out;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(m_db, "SELECT source, key, date, action, total FROM counters ORDER BY 1, 2, 3, 4", -1,
                         &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      // The casts rely on the NOT NULL columns. A row comes out as tab-separated fields, for
      // instance counter, app, opened, 5, 1, 7.
      out += "counter\t" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) + "\t" +
             reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)) + "\t" +
             std::to_string(sqlite3_column_int64(statement, 2)) + "\t" +
             std::to_string(sqlite3_column_int64(statement, 3)) + "\t" +
             std::to_string(sqlite3_column_int64(statement, 4)) + "\n";
    }
  }
  // Also reached when the prepare failed; the statement is then null, which sqlite3_finalize
  // accepts. The pointer is free for the next query afterwards.
  sqlite3_finalize(statement);
  // The ids grow with each insertion, so this is the order in which the lines were written.
  if (sqlite3_prepare_v2(m_db, "SELECT service, detail FROM journal ORDER BY id", -1, &statement, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      out += "journal\t" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) + "\t" +
             reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)) + "\n";
    }
  }
  sqlite3_finalize(statement);
  return out;
}

}  // namespace companion
