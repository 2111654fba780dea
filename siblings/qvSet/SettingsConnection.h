// One SQLite connection of a settings store with the statements it has prepared, and the scoped
// use of one of them. A connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "qvResult.h"
#include "qvWString.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qvset {

qv::Result FromSqlite(int rc);

class CConnection {
 public:
  ~CConnection();
  CConnection(const CConnection&) = delete;
  CConnection& operator=(const CConnection&) = delete;

  static qv::Result Open(const std::string& path, bool readOnly, std::unique_ptr<CConnection>& out);

  sqlite3* Db() const { return m_db; }
  // Runs statements that take no parameters and give no rows (pragmas, schema).
  qv::Result Exec(const char* sql);

 private:
  friend class CStatement;
  struct Prepared {
    sqlite3_stmt* statement = nullptr;
    bool inUse = false;
  };

  explicit CConnection(sqlite3* db) : m_db(db) {}

  sqlite3* m_db;
  // By the address of the statement's text: each text is a literal of this library.
  std::unordered_map<const char*, Prepared> m_prepared;
};

// One run of a statement: the connection's prepared one, reset and unbound when the run ends so
// that it holds no read transaction open; a statement already running on the connection (a
// nested use) is prepared for this run alone.
class CStatement {
 public:
  CStatement(CConnection& connection, const char* sql);
  ~CStatement();
  CStatement(const CStatement&) = delete;
  CStatement& operator=(const CStatement&) = delete;

  // The text is bound as it stands; it must outlive the run.
  CStatement& Bind(int index, qv::WStringView text);
  CStatement& Bind(int index, int64_t number);
  CStatement& Bind(int index, const std::vector<uint8_t>& bytes);

  // True for a row; false at the end or on failure (Failed() tells).
  bool Step();
  qv::Result Run();
  qv::Result Status() const { return FromSqlite(m_rc); }
  bool Failed() const { return m_rc != 0; }

  bool IsNull(int column) const;
  int64_t Int(int column) const;
  qv::WString Text(int column) const;
  std::vector<uint8_t> Blob(int column) const;

 private:
  void Check(int rc);

  CConnection& m_connection;
  const char* const m_sql;
  sqlite3_stmt* m_statement = nullptr;
  bool m_own = false;
  int m_rc = 0;
};

}  // namespace qvset
