// A record file: variable-length records in one file, each in a block with a self-checking
// header and named by the file offset of that block. Deleted records leave free blocks that later
// records reuse; neighbouring free space is joined and free space at the end is cut off. A
// reserved area after the file header belongs to the client. While the file is open for writing
// its header's length is 0, so that a file left by a crash can be told from a cleanly closed one.
//
// Results are bool; GetLastError says why an operation failed (ERROR_INVALID_PARAMETER for bad
// arguments, ERROR_FILE_CORRUPT for any header or record that fails a check, ERROR_OUTOFMEMORY,
// or the file's own error).
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>

#include "qvCrc32.h"
#include "qvCriticalSection.h"
#include "qvFile.h"

namespace qv {

// All integers in the file are little-endian.
struct DataStoreFileHeader {
  uint32_t magic;
  uint32_t version;
  uint64_t length;        // file length at the last clean close; 0 while open for writing
  uint32_t reservedSize;  // bytes of the client's area from offset 32
  uint32_t reservedCrc;   // of the client's area, written at a clean close; 0 otherwise
  uint32_t headerCrc;     // of the 32 bytes with this field 0
  uint32_t spare;         // 0 when created, kept as read
};
static_assert(sizeof(DataStoreFileHeader) == 32);

struct DataStoreBlockHeader {
  uint32_t magic;
  uint32_t version;
  uint64_t ownOffset;       // where this header lies; 0 in a header that stands for "no block"
  uint64_t previousOffset;  // the preceding block's header, 0 for the first block
  uint32_t capacity;        // bytes of room after the header
  uint32_t used;            // length of the record at the start of the room; 0: free block
  uint32_t dataCrc;         // of the record; 0 when not checked
  uint32_t headerCrc;       // of the 40 bytes with this field 0
};
static_assert(sizeof(DataStoreBlockHeader) == 40);

class CDataStore {
 public:
  static constexpr uint32_t kFileMagic = 0xE784E891u;
  static constexpr uint32_t kFileVersion = 1;
  static constexpr uint32_t kBlockMagic = 0xE4356F7Cu;
  static constexpr uint32_t kBlockVersion = 1;
  static constexpr uint32_t kFileHeaderSize = sizeof(DataStoreFileHeader);
  static constexpr uint32_t kBlockHeaderSize = sizeof(DataStoreBlockHeader);
  static constexpr uint32_t kUserHeaderSize = 40;

  CDataStore() = default;
  virtual ~CDataStore();
  CDataStore(const CDataStore&) = delete;
  CDataStore& operator=(const CDataStore&) = delete;

  // CreateFileW's arguments. A new file gets a header and a zeroed 40-byte reserved area; an
  // existing one is checked and loaded (Load).
  bool Open(const WCHAR* path, DWORD desiredAccess, DWORD shareMode, SECURITY_ATTRIBUTES* securityAttributes,
            DWORD creationDisposition, DWORD flagsAndAttributes);
  // Writes the real length (and the reserved area's CRC) into a writable file's header and closes
  // it. Closing a store that is not open, or open read-only, gives true.
  bool Close();
  bool IsOpen() const;
  bool IsWritable() const;
  // The last Open created the file (or emptied it) rather than loading what it held.
  bool IsNewFile() const { return m_newFile && IsOpen(); }
  DWORD GetLastError() const { return m_lastError; }
  // From now on records are written with data CRC 0 and not verified when read.
  void DisableCrcChecks();

  // Exactly 40 bytes of the reserved area. The write is virtual so that a client's handling of
  // a failed header write can be exercised.
  bool ReadUserHeader(void* out);
  virtual bool WriteUserHeader(const void* in);

  bool AddRecord(const void* data, DWORD length, ULONGLONG* outOffset);
  // Rewrites in place while the record fits its block, else moves it (the offset follows).
  bool UpdateRecord(ULONGLONG* inOutOffset, const void* data, DWORD length);
  bool DeleteRecord(ULONGLONG offset);
  // The first `length` bytes of a record; the data CRC is checked only when all of it is read.
  bool ReadRecord(ULONGLONG offset, void* buffer, DWORD length);
  bool GetRecordLength(ULONGLONG offset, DWORD* outLength);

 protected:
  // Run once by Open for an existing file: checks the reserved area and walks every block.
  virtual bool Load();
  // Walks every block from the first, checking that each names the one before it, and calls
  // OnRecord for each (with the record read and checked when readRecords is set); each block
  // becomes the tail in turn. A failure empties the index.
  bool WalkBlocks(bool readRecords);
  // The bytes from `offset` to the end when they are what a writer that died in the middle of an
  // append leaves: cut off (for a reader, hidden), with a trace. A last record that is all there
  // with its checksum stays; only the room its block claims past the end goes.
  bool CutTornTail(const DataStoreFileHeader& fileHeader, ULONGLONG offset);
  // Called by Load for every block; data is null for a free block or when records are not read.
  virtual bool OnRecord(const DataStoreBlockHeader& header, const void* data, DWORD length);

  // Block level; the caller holds the lock.
  bool ReadFileHeader(DataStoreFileHeader* out, ULONGLONG* fileSize = nullptr);
  bool ReadBlockHeader(ULONGLONG offset, DataStoreBlockHeader* out);
  // "No block" comes back as success with an all-zero header.
  bool ReadFirstBlock(DataStoreBlockHeader* out);
  bool ReadNextBlock(const DataStoreBlockHeader& current, DataStoreBlockHeader* out);
  // The indexed block with the smallest usable room of at least `length`; false when none.
  bool FindFreeBlock(DWORD length, DataStoreBlockHeader* out) const;
  // Fills in magic, version and header CRC, writes the header and re-indexes the block.
  bool WriteBlockHeader(DataStoreBlockHeader& header);
  // The block a new record of `length` bytes goes into: a free block whole, the room split off a
  // used block, or a new block at the end of the file. The header comes back with its offsets and
  // capacity; the caller sets used and the data CRC and writes it, and then makes it the tail
  // when *becomesTail says so; *appended tells a block at the end of the file, whose header
  // does not exist yet.
  bool PrepareBlock(DWORD length, DataStoreBlockHeader* out, bool* becomesTail, bool* appended = nullptr);
  void ResetIndex();
  // Joins free space around a block that was just freed or shrunk, and trims the file's end.
  bool Coalesce(DataStoreBlockHeader header);
  ULONGLONG GetTail() const { return m_tail; }
  void SetTail(ULONGLONG offset) { m_tail = offset; }
  // Takes a block out of the free-space index; forgets the tail too when it named the block.
  void Unindex(ULONGLONG offset);
  bool IsCrcChecking() const { return m_crcChecking; }
  CFile& GetFile() { return m_file; }
  CCriticalSection& GetLock() { return m_lock; }

  bool ReadAt(ULONGLONG offset, void* buffer, DWORD count, UINT traceNumber);
  bool WriteAt(ULONGLONG offset, const void* buffer, DWORD count, UINT traceNumber);
  bool Corrupt(UINT traceNumber, const WCHAR* what, ULONGLONG offset);
  bool Invalid(UINT traceNumber, const WCHAR* what);
  bool IoFailure(UINT traceNumber, const WCHAR* what);
  bool OutOfMemory(UINT traceNumber, const WCHAR* what);

 private:
  void CloseUnlocked(bool* result);
  bool WriteNewFileHeader();
  bool MarkOpenForWriting();
  bool DeleteUnlocked(ULONGLONG offset);
  bool AddUnlocked(const void* data, DWORD length, ULONGLONG* outOffset);
  // One step of joining free space around `header`; *changed tells whether it did anything, and
  // `header` becomes the block to look at next (own offset 0: none).
  bool MergeFreeBlocks(DataStoreBlockHeader& header, bool* changed);
  bool SetPreviousOfNext(const DataStoreBlockHeader& header);
  bool QuerySize(ULONGLONG* size);
  bool RecordIsWhole(const DataStoreBlockHeader& header, bool* whole);
  bool KeepLastRecord(DataStoreBlockHeader header);

  static uint32_t UsableRoom(const DataStoreBlockHeader& header);
  bool Index(const DataStoreBlockHeader& header, bool replace);
  void Drop(ULONGLONG offset);

  CFile m_file;
  DWORD m_lastError = 0;
  bool m_crcChecking = true;
  uint32_t m_reservedSize = 0;
  bool m_writable = false;
  bool m_newFile = false;
  std::map<ULONGLONG, uint32_t> m_roomByOffset;
  std::multimap<uint32_t, DataStoreBlockHeader> m_blocksByRoom;
  ULONGLONG m_tail = 0;
  // Where a read-only store sees the file end: before a torn tail it may not cut off.
  static constexpr ULONGLONG kNoEnd = ~0ull;
  ULONGLONG m_end = kNoEnd;
  // A last block whose record a read-only store keeps although its capacity reaches past the end:
  // read as if the block held only the record.
  ULONGLONG m_shrunkTail = 0;
  CCriticalSection m_lock;
};

}  // namespace qv
