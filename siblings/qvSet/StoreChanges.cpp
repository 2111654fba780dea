#include "StoreChanges.h"

#include <sqlite3.h>

#include "SettingsConnection.h"

namespace qvset {

namespace {

// The index begins with two copies of its header; a writer writes the second, then the first, so
// a reader that reads the first, then the second, and finds them equal has a whole one.
constexpr size_t HEADER_WORDS = StoreStamp::BYTES / sizeof(uint32_t);
constexpr size_t IS_INIT_OFFSET = 12;
constexpr int INDEX_REGION_BYTES = 32768;

void CopyWords(const volatile uint32_t* from, uint8_t* to) {
  for (size_t i = 0; i < HEADER_WORDS; ++i) {
    const uint32_t word = from[i];
    std::memcpy(to + i * sizeof(uint32_t), &word, sizeof word);
  }
}

}  // namespace

std::unique_ptr<CStoreChanges> CStoreChanges::Watch(CConnection& connection) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(connection.Db(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr || file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr ||
      file->pMethods->xShmBarrier == nullptr)
    return nullptr;
  volatile void* region = nullptr;
  // Not extended: only a region the connection already has.
  if (file->pMethods->xShmMap(file, 0, INDEX_REGION_BYTES, 0, &region) != SQLITE_OK || region == nullptr)
    return nullptr;
  return std::unique_ptr<CStoreChanges>(new CStoreChanges(file, region));
}

bool CStoreChanges::Read(StoreStamp& out) const {
  StoreStamp second;
  CopyWords(m_headers, out.bytes);
  // SQLite's own barrier between the two copies, as its readers use.
  m_file->pMethods->xShmBarrier(m_file);
  CopyWords(m_headers + HEADER_WORDS, second.bytes);
  return out == second && out.bytes[IS_INIT_OFFSET] != 0;
}

}  // namespace qvset
