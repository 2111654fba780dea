// One error report in one record file: an instance record with the report's collection, an
// update record rewritten while the report is completed, and attachment records that carry whole
// files such as minidumps. Record payloads are scrambled with the report key; every header
// carries CRC-32 checksums of the plain bytes.
#pragma once

#include <windows.h>

#include <atlstr.h>

#include <cstdint>
#include <vector>

#include "qvDataStore.h"
#include "qvIValueCollection.h"
#include "qvIndexValueCollection.h"
#include "qvKorErrorClientOptions.h"
#include "qvObject.h"

namespace qv {

class IDataStream;
class CAttachmentWriter;

enum class ErrorStoreRecordKind : uint32_t {
  Instance = 1,
  Update = 2,
  Unused = 3,  // accepted when read, never written
  Attachment = 4,
};

// The 40 bytes of the record file's reserved area.
struct ErrorStoreHeader {
  uint64_t instanceOffset;  // block of the instance record; 0 when none
  uint64_t unused;
  uint64_t updateOffset;  // block of the update record; 0 when none
  uint32_t version;       // 2 when written; 1 and 2 are read
  uint32_t flags;         // bit 0: created with scrambling requested
  uint32_t spare;
  uint32_t crc;  // of bytes 0 to 35
};
static_assert(sizeof(ErrorStoreHeader) == 40);

// The first 40 bytes of every record; the key part (if any) and the value part follow.
struct ErrorStoreRecordHeader {
  uint32_t version;  // 2 when written; 1 and 2 are read
  uint32_t flags;    // bit 0: key and value parts are scrambled
  uint32_t kind;
  uint32_t keyOffset;    // 40 with a key part, else 0
  uint32_t keyLength;    // 0 without a key part
  uint32_t valueOffset;  // 40 + key length
  uint32_t valueLength;  // never 0
  uint32_t keyCrc;       // of the plain key part; 0 without one
  uint32_t valueCrc;     // of the plain value part; 0 for attachments
  uint32_t headerCrc;    // of bytes 0 to 35
};
static_assert(sizeof(ErrorStoreRecordHeader) == 40);

struct ErrorStoreOpenParams {
  const WCHAR* path;
  SECURITY_ATTRIBUTES* securityAttributes;
  DWORD desiredAccess;
  DWORD shareMode;
  DWORD creationDisposition;
  DWORD flagsAndAttributes;
  // Bit 0 requests scrambling (recorded in the store header); bit 1 must equal bit 0; bit 2 lists
  // the attachment records when an existing store is loaded.
  DWORD storeFlags;
};

struct ErrorStoreAttachment {
  CStringW name;
  CStringW path;
  uint64_t blockOffset;
  uint32_t valueOffset;
  uint32_t valueLength;
  uint32_t headerCrc;
};

class CErrorInstanceStore : public CDataStore {
 public:
  static constexpr uint32_t kStoreVersion = 2;
  static constexpr uint32_t kRecordVersion = 2;
  static constexpr uint32_t kRecordHeaderSize = sizeof(ErrorStoreRecordHeader);
  static constexpr DWORD kStoreFlagScramble = 0x1;
  static constexpr DWORD kStoreFlagScrambleCheck = 0x2;
  static constexpr DWORD kStoreFlagListAttachments = 0x4;
  static constexpr uint32_t kRecordFlagScrambled = 0x1;

  CErrorInstanceStore();
  ~CErrorInstanceStore() override;

  // Only the creation dispositions CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING and OPEN_ALWAYS are
  // taken; another is refused before anything is opened. A file created now gets a store header.
  HRESULT Open(const ErrorStoreOpenParams& params);
  // Closes the file and forgets everything.
  void Close();

  // The report's collection, once. When it cannot be written into a file this store has just
  // created, the file is closed and removed, so that no empty report file stays behind.
  HRESULT AddInstance(IValueCollection* report);
  // Rewritten in place while it fits its block. A record that has to move is written anew and
  // the old one is freed only after the store header names the new one.
  HRESULT UpdateInstance(IValueCollection* update);
  // A copy of the stored update collection; the cached object is never handed out.
  HRESULT GetUpdateCopy(IIndexValueCollection** out);
  // The whole file as an attachment record, its entry {0: "Dump", 1: entryPath}. Files too large
  // for the record's 32-bit sizes are not embedded.
  HRESULT AddDumpAttachment(const WCHAR* entryPath, const WCHAR* filePath);
  HRESULT GetPath(CStringW& out);
  // The attachment records listed by the last Open (store flag bit 2).
  const std::vector<ErrorStoreAttachment*>& GetAttachments() const { return m_attachments; }
  const ErrorStoreHeader& GetStoreHeader() const { return m_header; }

  // {0: "Dump" or "key", 1: text} as string objects; replaces (and releases) what *out held.
  static HRESULT MakeDumpEntry(const WCHAR* path, IKeyValueCollection** out);
  static HRESULT MakeKeyEntry(const WCHAR* text, IKeyValueCollection** out);

  // The key of the report files (32 characters); null restores the built-in default.
  void SetScrambleKey(const char* key);
  // XOR of byte i with key byte i mod 32; twice restores the buffer.
  HRESULT ScrambleRecord(void* data, uint64_t length) const;
  static HRESULT BuildRecordHeader(ErrorStoreRecordKind kind, uint32_t flags, uint32_t keyLength, uint32_t keyCrc,
                                   uint32_t valueLength, uint32_t valueCrc, ErrorStoreRecordHeader* out);
  static HRESULT ValidateRecordHeader(const ErrorStoreRecordHeader& header);

 protected:
  bool Load() override;
  bool OnRecord(const DataStoreBlockHeader& header, const void* data, DWORD length) override;

 private:
  void CloseUnlocked();
  void FreeAttachments();
  HRESULT NotWritable(const WCHAR* operation);
  HRESULT WriteStoreHeader();
  HRESULT WriteObjectRecord(ErrorStoreRecordKind kind, IValueCollection* collection, uint64_t* offsetField);
  HRESULT ReadObjectRecord(uint64_t offset, IIndexValueCollection** out);
  HRESULT AddAttachmentRecord(IKeyValueCollection* entry, IDataStream* file);
  HRESULT ParseAttachmentRecord(const DataStoreBlockHeader& block, const ErrorStoreRecordHeader& header);
  // Fills a block of `length` bytes through the writer, with the store's lock held.
  HRESULT AddRecordStreamed(uint32_t length, CAttachmentWriter& writer, uint64_t* outOffset);
  static HRESULT MakeEntry(const WCHAR* tag, const WCHAR* text, IKeyValueCollection** out);

  CStringW m_path;
  DWORD m_storeFlags = 0;
  ErrorStoreHeader m_header{};
  IIndexValueCollection* m_cachedUpdate = nullptr;
  std::vector<ErrorStoreAttachment*> m_attachments;
  char m_scrambleKey[CErrorClientOptions::kScrambleKeyLength];
  // Kinds of the used blocks seen by Load, to check what the store header names.
  std::vector<std::pair<uint64_t, uint32_t>> m_loadedKinds;
};

// Fills an attachment record's block: the prepared record header and key part, then the file.
class CAttachmentWriter {
 public:
  CAttachmentWriter(const CErrorInstanceStore& store, const void* prepared, uint32_t preparedLength,
                    IDataStream* source, uint64_t sourceLength)
      : m_store(store),
        m_prepared(prepared),
        m_preparedLength(preparedLength),
        m_source(source),
        m_sourceLength(sourceLength) {}
  virtual ~CAttachmentWriter() = default;

  HRESULT Write(CFile* file, uint64_t* position, uint32_t length);

 private:
  const CErrorInstanceStore& m_store;
  const void* m_prepared;
  uint32_t m_preparedLength;
  IDataStream* m_source;
  uint64_t m_sourceLength;
};

}  // namespace qv
