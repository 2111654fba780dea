// Whether any connection committed to a store since an earlier look, told without a transaction:
// the header of the store's write-ahead log index, which every commit rewrites, read from the
// index's shared memory as SQLite maps it for a connection. Beginning and ending a read
// transaction costs file-lock calls; a read whose answer is known from an unchanged header needs
// none.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

struct sqlite3_file;

namespace qvset {

// A consistent copy of the header; two are equal only when nothing was committed in between.
struct StoreStamp {
  static constexpr size_t BYTES = 48;
  uint8_t bytes[BYTES] = {};

  bool operator==(const StoreStamp& other) const { return std::memcmp(bytes, other.bytes, BYTES) == 0; }
  bool operator!=(const StoreStamp& other) const { return !(*this == other); }
};

class CConnection;

class CStoreChanges {
 public:
  // The index as `connection` maps it; the connection must be in write-ahead log mode, have read,
  // and outlive the watch. Null when it has no index mapped. The index's file is never opened
  // apart: closing a descriptor of it would drop the locks SQLite holds on it for the process.
  static std::unique_ptr<CStoreChanges> Watch(CConnection& connection);
  CStoreChanges(const CStoreChanges&) = delete;
  CStoreChanges& operator=(const CStoreChanges&) = delete;

  // False while a commit rewrites the header (or before it was ever written): then only a
  // transaction can tell.
  bool Read(StoreStamp& out) const;

 private:
  CStoreChanges(sqlite3_file* file, const volatile void* headers)
      : m_file(file), m_headers(static_cast<const volatile uint32_t*>(headers)) {}

  sqlite3_file* const m_file;
  const volatile uint32_t* const m_headers;
};

}  // namespace qvset
