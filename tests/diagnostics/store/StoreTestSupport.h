// Error-instance stores in a temporary folder, collections to put in them, and a reader of the
// raw records that unscrambles them with the report key.
#pragma once

#include "RecordFileSupport.h"
#include "qvKeyValueCollection.h"
#include "qvKorErrorInstanceStore.h"
#include "qvMemoryStreamImpl.h"
#include "qvPersistable.h"
#include "qvStringObject.h"

#include <sys/stat.h>
#include "qvWString.h"

// Its store header write can be made to fail.
class CTestErrorStore : public qv::CErrorInstanceStore {
 public:
  bool m_failHeaderWrite = false;
  // When told to fail, it returns before the base class is called, so the header in the file stays
  // as it was.
  bool WriteUserHeader(const void* in) override {
    return m_failHeaderWrite ? false : qv::CErrorInstanceStore::WriteUserHeader(in);
  }
};

class CStoreFixture : public CRecordFileFixture {
 protected:
  static constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
  qv::ErrorStoreOpenParams Params(const qv::WString& path, DWORD disposition = CREATE_NEW, DWORD flags = 0,
                                  DWORD access = kReadWrite) {
    // The returned parameters hold a bare pointer into this member, so they are good only until
    // the next call of Params, which replaces the text.
    m_pathText = path;
    return {m_pathText.c_str(), nullptr, access, FILE_SHARE_READ, disposition, FILE_ATTRIBUTE_NORMAL, flags};
  }
  // A key/value collection of `count` DWORD entries and one text.
  static std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256
    // is (33536 + 1) & 0xFF = 1.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return bytes;
  }
  // Keys 0 to count - 1 hold 1000, 1001 and so on. The text sits at key 100, so count has to stay
  // at 100 or below to keep the two apart.
  static qv::CObjectPtr<qv::IKeyValueCollection> Report(int count, const WCHAR* text = TEXT("report")) {
    qv::CObjectPtr<qv::IKeyValueCollection> report;
    report.Attach(qv::CKeyValueCollectionImpl::Create());
    for (int i = 0; i < count; ++i) report->SetDWORD(i, 1000 + i);
    report->SetStringW(100, text);
    return report;
  }
  static qv::CObjectPtr<qv::IIndexValueCollection> Update(int count) {
    qv::CObjectPtr<qv::IIndexValueCollection> update;
    update.Attach(qv::CIndexValueCollectionImpl::Create());
    // Entry i is 7 * i at every size, so a test can check a copy without knowing which update it
    // came from.
    for (int i = 0; i < count; ++i) update->AddDWORD(7 * i);
    return update;
  }
  // What the object saves, for comparing with a record's value part.
  static std::string Saved(qv::IObject* object) {
    qv::CObjectPtr<qv::IPersistable> persistable;
    persistable.QueryFrom(object, qv::IID_IPersistable);
    qv::CObjectPtr<qv::CMemoryStreamImpl> stream;
    stream.Attach(qv::CMemoryStreamImpl::Create());
    // An ASSERT cannot be used here, as it returns without a value and this method returns a
    // string.
    EXPECT_TRUE(persistable->Save(stream.Get()));
    uint64_t size = 0;
    stream->GetSize(&size);
    // The size is passed along because saved bytes may contain zeros, which would end a plain C
    // string early.
    return std::string(static_cast<const char*>(stream->GetMemory()->GetData()), size);
  }
  static std::string Unscrambled(std::string bytes, const char* key = qv::CErrorClientOptions::kDefaultScrambleKey) {
    // XOR undoes itself, so the same loop scrambles and unscrambles. The key must have at least 32
    // bytes.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= key[i % 32];
    return bytes;
  }
  static qv::ErrorStoreHeader StoreHeader(const std::string& file) {
    qv::ErrorStoreHeader header{};
    // The store header follows the 32 bytes of the record file's header, so the file must hold at
    // least 72 bytes.
    std::memcpy(&header, file.data() + 32, sizeof(header));
    return header;
  }
  static qv::ErrorStoreRecordHeader RecordHeader(const std::string& record) {
    qv::ErrorStoreRecordHeader header{};
    std::memcpy(&header, record.data(), sizeof(header));
    return header;
  }
  // The used block at `offset` of the file.
  static std::string RecordAt(const std::string& file, uint64_t offset) {
    for (const RawBlock& block : Walk(file))
      if (block.header.ownOffset == offset) return block.data;
    // No block at that offset gives an empty string, which is too short to pass to RecordHeader.
    return {};
  }
  static std::vector<DWORD> Values(qv::IIndexValueCollection* update) {
    std::vector<DWORD> values;
    // A null update gives an empty list, so callers need not check the pointer first.
    for (uint64_t i = 0; update && i < update->GetCount(); ++i) {
      uint32_t value = 0;
      update->GetDWORD(i, &value);
      values.push_back(value);
    }
    return values;
  }
  qv::WString m_pathText;
};
