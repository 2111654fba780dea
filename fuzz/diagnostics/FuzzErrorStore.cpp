// An error-instance store opened from arbitrary bytes. A store that is refused is left closed; one
// that is accepted answers every read without fault, lists only attachments that lie inside their
// records, and stays a valid store through an update and an attachment, opening again with them.
#include "qvIndexValueCollection.h"
#include "qvKorErrorInstanceStore.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include "qvWString.h"

namespace {

const char* const kKey = qv::CErrorClientOptions::kDefaultScrambleKey;

uint32_t PlainCrc(const std::string& bytes, uint64_t at, uint32_t length) {
  std::string plain = bytes.substr(at, length);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] ^= kKey[i % 32];
  return qv::Crc32(plain.data(), static_cast<uint32_t>(plain.size()));
}

// With the first byte odd, every checksum is made right (file, store and block headers, record
// headers and their parts), so that the structure behind them is what gets tried.
std::string Prepare(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0 || bytes.size() < 72) return bytes;
  qv::DataStoreFileHeader file{};
  std::memcpy(&file, bytes.data(), 32);
  file.headerCrc = 0;
  file.headerCrc = qv::Crc32(&file, 32);
  std::memcpy(bytes.data(), &file, 32);
  qv::ErrorStoreHeader store{};
  std::memcpy(&store, bytes.data() + 32, 40);
  store.crc = qv::Crc32(&store, 36);
  std::memcpy(bytes.data() + 32, &store, 40);
  for (uint64_t at = 32ull + file.reservedSize; at + 40 <= bytes.size();) {
    qv::DataStoreBlockHeader block{};
    std::memcpy(&block, bytes.data() + at, 40);
    const uint64_t record = at + 40;
    if (block.used >= 40 && block.used <= block.capacity && record + block.used <= bytes.size()) {
      qv::ErrorStoreRecordHeader header{};
      std::memcpy(&header, bytes.data() + record, 40);
      if (header.keyLength != 0 && uint64_t(header.keyOffset) + header.keyLength <= block.used)
        header.keyCrc = PlainCrc(bytes, record + header.keyOffset, header.keyLength);
      if (header.kind != 4 && uint64_t(header.valueOffset) + header.valueLength <= block.used)
        header.valueCrc = PlainCrc(bytes, record + header.valueOffset, header.valueLength);
      header.headerCrc = qv::Crc32(&header, 36);
      std::memcpy(bytes.data() + record, &header, 40);
    }
    block.headerCrc = 0;
    block.headerCrc = qv::Crc32(&block, 40);
    std::memcpy(bytes.data() + at, &block, 40);
    at += 40ull + block.capacity;
  }
  return bytes;
}

// Files of this fuzzing process, so that parallel runs do not share them.
std::string TempPath(const char* what) {
  static const std::string stem = "qv-fuzz-store-" + std::to_string(GetCurrentProcessId());
  return (std::filesystem::temp_directory_path() / (stem + what)).string();
}

qv::WString Wide(const std::string& text) { return qv::WString(text.begin(), text.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    const std::string bytes = Prepare(data, size);
    std::ofstream(TempPath(".dat"), std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
    static bool dumpWritten = false;
    if (!dumpWritten) std::ofstream(TempPath(".dmp"), std::ios::binary) << std::string(100, 'x');
    dumpWritten = true;
  }
  const qv::WString path = Wide(TempPath(".dat")), dump = Wide(TempPath(".dmp"));
  qv::ErrorStoreOpenParams params{path.c_str(), nullptr, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0, 4};
  qv::CErrorInstanceStore store;
  if (FAILED(store.Open(params))) {
    if (store.IsOpen() || !store.GetAttachments().empty()) abort();
    return 0;
  }
  for (const qv::ErrorStoreAttachment* attachment : store.GetAttachments())
    if (attachment->valueLength == 0 || attachment->blockOffset == 0) abort();
  qv::CObjectPtr<qv::IIndexValueCollection> copy;
  store.GetUpdateCopy(copy.Receive());

  qv::CObjectPtr<qv::IIndexValueCollection> update;
  update.Attach(qv::CIndexValueCollectionImpl::Create());
  update->AddStringW(TEXT("fuzz"));
  if (store.UpdateInstance(update.Get()) != S_OK) abort();
  const size_t listed = store.GetAttachments().size();
  if (store.AddDumpAttachment(TEXT("fuzz"), dump.c_str()) != S_OK) abort();
  store.Close();

  if (store.Open(params) != S_OK) abort();
  if (store.GetAttachments().size() != listed + 1) abort();
  HRESULT hrCopy = store.GetUpdateCopy(copy.Receive());
  if (hrCopy != S_OK || copy->GetCount() != 1) {
    fprintf(stderr, "copy 0x%08X\n", static_cast<unsigned>(hrCopy));
    abort();
  }
  store.Close();
  return 0;
}
