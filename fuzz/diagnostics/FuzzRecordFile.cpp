// A record file opened from arbitrary bytes. A file that is refused must leave the store closed;
// a file that is accepted must stay a valid record file through adds, updates and deletes of its
// records, so that it opens again with the records the operations left.
#include "qvDataStore.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>
#include "qvWString.h"

namespace {

class CCollectingStore : public qv::CDataStore {
 public:
  std::map<ULONGLONG, std::string> m_records;

 protected:
  bool OnRecord(const qv::DataStoreBlockHeader& header, const void* data, DWORD length) override {
    if (data != nullptr) m_records[header.ownOffset] = std::string(static_cast<const char*>(data), length);
    return true;
  }
};

// With the first byte odd, the checksums of the rest are made right, so that the structure
// behind them (offsets, capacities, lengths) is what gets tried.
std::string Prepare(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0 || bytes.size() < 32) return bytes;
  qv::DataStoreFileHeader file{};
  std::memcpy(&file, bytes.data(), 32);
  file.headerCrc = 0;
  file.headerCrc = qv::Crc32(&file, 32);
  std::memcpy(bytes.data(), &file, 32);
  for (uint64_t at = 32ull + file.reservedSize; at + 40 <= bytes.size();) {
    qv::DataStoreBlockHeader block{};
    std::memcpy(&block, bytes.data() + at, 40);
    if (block.used <= block.capacity && at + 40 + block.used <= bytes.size())
      block.dataCrc = qv::Crc32(bytes.data() + at + 40, block.used);
    block.headerCrc = 0;
    block.headerCrc = qv::Crc32(&block, 40);
    std::memcpy(bytes.data() + at, &block, 40);
    at += 40ull + block.capacity;
  }
  return bytes;
}

qv::WString Wide(const std::string& text) { return qv::WString(text.begin(), text.end()); }

// One file per fuzzing process, so that parallel runs do not share it.
const std::string& FilePath() {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("qv-fuzz-record-" + std::to_string(GetCurrentProcessId()) + ".dat"))
          .string();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    const std::string bytes = Prepare(data, size);
    std::ofstream out(FilePath(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const qv::WString path = Wide(FilePath());
  const DWORD access = GENERIC_READ | GENERIC_WRITE;
  CCollectingStore store;
  if (!store.Open(path.c_str(), access, 0, nullptr, OPEN_EXISTING, 0)) {
    if (store.IsOpen() || store.GetLastError() == 0) abort();
    return 0;
  }
  std::map<ULONGLONG, std::string> expected = store.m_records;
  for (const auto& [offset, record] : store.m_records) {
    std::string back(record.size(), '\0');
    if (!store.ReadRecord(offset, back.data(), static_cast<DWORD>(back.size())) || back != record) abort();
  }
  // Operations on what was accepted: shrink the first record, grow the second, delete the third.
  int step = 0;
  for (const auto& [offset, record] : store.m_records) {
    ULONGLONG at = offset;
    if (step == 0) {
      if (!store.UpdateRecord(&at, "s", 1)) abort();
      expected.erase(offset);
      expected[at] = "s";
    } else if (step == 1) {
      std::string longer = record + std::string(300, 'g');
      if (!store.UpdateRecord(&at, longer.data(), static_cast<DWORD>(longer.size()))) abort();
      expected.erase(offset);
      expected[at] = longer;
    } else if (step == 2) {
      if (!store.DeleteRecord(offset)) abort();
      expected.erase(offset);
    }
    if (++step == 3) break;
  }
  ULONGLONG added = 0;
  if (!store.AddRecord("added", 5, &added)) abort();
  expected[added] = "added";
  if (!store.Close()) abort();

  CCollectingStore again;
  if (!again.Open(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0)) abort();
  if (again.m_records != expected) abort();
  return 0;
}
