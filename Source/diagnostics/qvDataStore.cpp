/*
 * Keeps records of varying length in one file, as a chain of adjoining blocks behind a file header
 * and a reserved area; each block names its own offset and that of the block before. Open walks
 * the chain, checks it, hands the records to OnRecord and fills an index of free room in memory.
 * Adding takes room from that index or appends, while deleting joins free neighbours and cuts free
 * space off the end. A length of 0 in the file header marks a file open for writing or not closed
 * cleanly. The Unlocked methods expect the caller to hold the lock.
 */
#include "qvDataStore.h"

#include "qvExceptionInfo.h"
#include "qvLockGuard.h"
#include "qvMemory.h"
#include "qvTrace.h"

#include <bit>
#include <cstring>

namespace qv {

static_assert(std::endian::native == std::endian::little, "the file's integers are written as they lie in memory");

namespace {

// A block's capacity is a 32-bit field; joins that would exceed it are not made.
constexpr ULONGLONG kMaxCapacity = 0xFFFFFFFFull;
constexpr DWORD kZeroWritePiece = 256;

// The checksum covers the header with its own field as 0. The header comes by value, so clearing
// the field leaves the caller's copy alone.
uint32_t FileHeaderCrc(DataStoreFileHeader header) {
  header.headerCrc = 0;
  return Crc32(&header, sizeof(header));
}

uint32_t BlockHeaderCrc(DataStoreBlockHeader header) {
  header.headerCrc = 0;
  return Crc32(&header, sizeof(header));
}

}  // namespace

CDataStore::~CDataStore() {
  bool ignored = true;
  // Completes the file header as Close does, but a failure is lost here; a caller who needs to
  // know calls Close first.
  CloseUnlocked(&ignored);
}

// ---- errors

bool CDataStore::Corrupt(UINT traceNumber, const WCHAR* what, ULONGLONG offset) {
  m_lastError = ERROR_FILE_CORRUPT;
  QV_TRACE_ERROR(traceNumber, TEXT("record file corrupt: %s (offset 0x%I64X)"), what, offset);
  return false;
}

bool CDataStore::Invalid(UINT traceNumber, const WCHAR* what) {
  m_lastError = ERROR_INVALID_PARAMETER;
  QV_TRACE_ERROR(traceNumber, TEXT("record file: invalid argument to %s"), what);
  return false;
}

bool CDataStore::IoFailure(UINT traceNumber, const WCHAR* what) {
  m_lastError = m_file.GetLastError();
  QV_TRACE_ERROR(traceNumber, TEXT("record file: %s failed: %u"), what, m_lastError);
  return false;
}

bool CDataStore::OutOfMemory(UINT traceNumber, const WCHAR* what) {
  m_lastError = ERROR_OUTOFMEMORY;
  QV_TRACE_ERROR(traceNumber, TEXT("record file: no memory for %s"), what);
  return false;
}

// ---- file access

bool CDataStore::QuerySize(ULONGLONG* size) {
  if (!m_file.GetSize(size)) return IoFailure(10, TEXT("querying the file size"));
  // m_end hides an unfinished tail from a reader that must not cut the file. Every bounds check
  // goes through here, so all of them see the same end.
  if (*size > m_end) *size = m_end;
  return true;
}

bool CDataStore::ReadAt(ULONGLONG offset, void* buffer, DWORD count, UINT traceNumber) {
  if (!m_file.Seek(offset) || !m_file.Read(buffer, count)) return IoFailure(traceNumber, TEXT("reading"));
  return true;
}

bool CDataStore::WriteAt(ULONGLONG offset, const void* buffer, DWORD count, UINT traceNumber) {
  if (!m_file.Seek(offset) || !m_file.Write(buffer, count)) return IoFailure(traceNumber, TEXT("writing"));
  return true;
}

// ---- open and close

bool CDataStore::IsOpen() const { return m_file.IsOpen() != FALSE; }

bool CDataStore::IsWritable() const { return m_writable && IsOpen(); }

void CDataStore::DisableCrcChecks() {
  CLockGuard guard(m_lock);
  // Header checksums are still verified. Records written from now on carry a data checksum of 0,
  // which a store with checks on refuses, so a file should be used with one setting throughout.
  m_crcChecking = false;
}

bool CDataStore::Open(const WCHAR* path, DWORD desiredAccess, DWORD shareMode, SECURITY_ATTRIBUTES* securityAttributes,
                      DWORD creationDisposition, DWORD flagsAndAttributes) {
  CLockGuard guard(m_lock);
  bool ignored = true;
  CloseUnlocked(&ignored);
  if (!m_file.Open(path, desiredAccess, shareMode, securityAttributes, creationDisposition, flagsAndAttributes)) {
    m_lastError = m_file.GetLastError();
    return false;
  }
  // Taken at once, before another call changes it: for OPEN_ALWAYS it is ERROR_SUCCESS when the
  // file was made and ERROR_ALREADY_EXISTS when it was found.
  const DWORD openError = ::GetLastError();
  bool isNew = false;
  m_newFile = false;
  switch (creationDisposition) {
    case CREATE_NEW:
    case CREATE_ALWAYS:
    // A truncated file is empty and needs a new header just as a created one does.
    case TRUNCATE_EXISTING: isNew = true; break;
    case OPEN_EXISTING: isNew = false; break;
    case OPEN_ALWAYS: isNew = openError == ERROR_SUCCESS; break;
    default: m_file.Close(); return Invalid(11, TEXT("Open (creation disposition)"));
  }
  m_writable = (desiredAccess & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0;
  ULONGLONG size = 0;
  bool ok = QuerySize(&size);
  if (ok && isNew) {
    m_reservedSize = kUserHeaderSize;
    ok = WriteNewFileHeader();
  } else if (ok) {
    DataStoreFileHeader header{};
    ok = ReadFileHeader(&header);
    if (ok) {
      // Must be set before Load, since the first block's offset is the file header's size plus
      // this.
      m_reservedSize = header.reservedSize;
      ok = Load();
    }
  }
  // Only after Load, which needs the stored length to tell whether the file was closed cleanly.
  if (ok && m_writable) ok = MarkOpenForWriting();
  m_newFile = ok && isNew;
  if (!ok) {
    // Closing sets m_lastError to 0, so the cause is kept and put back.
    const DWORD error = m_lastError;
    m_writable = false;  // nothing more is written into a file that failed to open
    CloseUnlocked(&ignored);
    m_lastError = error;
    return false;
  }
  return true;
}

bool CDataStore::WriteNewFileHeader() {
  // The length and the reserved area's checksum stay 0, so the file counts as not closed until
  // CloseUnlocked fills them in.
  DataStoreFileHeader header{};
  header.magic = kFileMagic;
  header.version = kFileVersion;
  header.reservedSize = m_reservedSize;
  header.headerCrc = FileHeaderCrc(header);
  if (!WriteAt(0, &header, sizeof(header), 12)) return false;
  const uint8_t zeros[kZeroWritePiece] = {};
  for (DWORD done = 0; done < m_reservedSize;) {
    // A reserved area of 600 bytes would be written as 256, 256 and 88.
    DWORD count = m_reservedSize - done < kZeroWritePiece ? m_reservedSize - done : kZeroWritePiece;
    if (!WriteAt(kFileHeaderSize + done, zeros, count, 13)) return false;
    done += count;
  }
  return true;
}

bool CDataStore::MarkOpenForWriting() {
  DataStoreFileHeader header{};
  if (!ReadFileHeader(&header)) return false;
  // A process that dies before closing leaves this 0 behind as the mark. It also lets the file
  // grow: ReadFileHeader compares any other length with the file's size and would refuse the file
  // after the first append.
  header.length = 0;
  header.reservedCrc = 0;
  header.headerCrc = FileHeaderCrc(header);
  return WriteAt(0, &header, sizeof(header), 14);
}

bool CDataStore::Close() {
  CLockGuard guard(m_lock);
  bool result = true;
  CloseUnlocked(&result);
  return result;
}

void CDataStore::CloseUnlocked(bool* result) {
  *result = true;
  if (IsWritable()) {
    DataStoreFileHeader header{};
    ULONGLONG size = 0;
    if (!ReadFileHeader(&header, &size)) {
      *result = false;
    } else {
      header.length = size;
      header.reservedCrc = 0;
      bool write = true;
      // Computed only at closing, because WriteUserHeader may have changed the area at any time
      // before.
      if (m_crcChecking && m_reservedSize > 0 && !Crc32OfFileRegion(m_file, m_reservedSize, &header.reservedCrc)) {
        Corrupt(15, TEXT("the reserved area cannot be checked"), kFileHeaderSize);
        // The header then keeps its length of 0, and the next Open treats the file as not closed
        // cleanly.
        write = false;
        *result = false;
      }
      if (write) {
        header.headerCrc = FileHeaderCrc(header);
        if (!WriteAt(0, &header, sizeof(header), 16)) *result = false;
      }
    }
  }
  // From here on the state is reset whatever happened above; a failure shows only in the result,
  // as m_lastError is cleared too.
  m_reservedSize = 0;
  m_writable = false;
  m_lastError = 0;
  m_end = kNoEnd;
  m_shrunkTail = 0;
  ResetIndex();
  m_file.Close();
}

// ---- headers

bool CDataStore::ReadFileHeader(DataStoreFileHeader* out, ULONGLONG* fileSize) {
  ULONGLONG size = 0;
  if (!QuerySize(&size)) return false;
  if (size < kFileHeaderSize) return Corrupt(20, TEXT("file shorter than its header"), size);
  if (!ReadAt(0, out, sizeof(*out), 21)) return false;
  // The checksum comes first, so that no field is used from a damaged header.
  if (FileHeaderCrc(*out) != out->headerCrc) return Corrupt(22, TEXT("file header checksum"), 0);
  if (out->magic != kFileMagic || out->version != kFileVersion) return Corrupt(23, TEXT("file magic or version"), 0);
  // 0 is accepted: the file is open for writing or was not closed cleanly.
  if (out->length != 0 && out->length != size) return Corrupt(24, TEXT("file length differs from the header's"), size);
  if (fileSize) *fileSize = size;
  return true;
}

bool CDataStore::ReadBlockHeader(ULONGLONG offset, DataStoreBlockHeader* out) {
  std::memset(out, 0, sizeof(*out));
  ULONGLONG size = 0;
  if (!QuerySize(&size)) return false;
  const ULONGLONG first = ULONGLONG(kFileHeaderSize) + m_reservedSize;
  // The first three tests also keep the unsigned subtraction in the last one from wrapping round
  // when the file is shorter than a header.
  if (size < first || offset < first || size < kBlockHeaderSize || offset > size - kBlockHeaderSize)
    return Corrupt(30, TEXT("block header outside the file"), offset);
  if (!ReadAt(offset, out, sizeof(*out), 31)) return false;
  if (BlockHeaderCrc(*out) != out->headerCrc) return Corrupt(32, TEXT("block header checksum"), offset);
  // For a reader, the kept last block counts as ending with its record. This must follow the
  // checksum test, since the header in the file still has the larger capacity. With m_shrunkTail
  // at 0 no block matches.
  if (offset == m_shrunkTail && out->used <= out->capacity) out->capacity = out->used;
  if (out->magic != kBlockMagic || out->version != kBlockVersion)
    return Corrupt(33, TEXT("block magic or version"), offset);
  // Finds a header that is intact but lies in the wrong place, which its checksum alone cannot
  // show.
  if (out->ownOffset != offset) return Corrupt(34, TEXT("block names another offset"), offset);
  if (out->used > out->capacity) return Corrupt(35, TEXT("block uses more than it holds"), offset);
  if (offset + kBlockHeaderSize + out->capacity > size) return Corrupt(36, TEXT("block reaches past the file"), offset);
  // The first block has no predecessor; any other lies at least one header before.
  if (out->previousOffset != 0 && (out->previousOffset > offset || offset - out->previousOffset < kBlockHeaderSize))
    return Corrupt(37, TEXT("previous block offset"), offset);
  // Reading a block also enters its room in the index; an entry already there is left as it is.
  return Index(*out, false);
}

bool CDataStore::ReadFirstBlock(DataStoreBlockHeader* out) {
  std::memset(out, 0, sizeof(*out));
  ULONGLONG size = 0;
  if (!QuerySize(&size)) return false;
  const ULONGLONG first = ULONGLONG(kFileHeaderSize) + m_reservedSize;
  // No blocks is not an error: the header stays zero, and an ownOffset of 0 means "no block"
  // throughout, as the file header occupies offset 0.
  if (first == size) return true;
  return ReadBlockHeader(first, out);
}

// Bytes after the last block are refused with it: a block appended behind them could not be
// reached from the one before.
bool CDataStore::ReadNextBlock(const DataStoreBlockHeader& current, DataStoreBlockHeader* out) {
  // Computed before `out` is cleared, because WalkBlocks passes the same object as both arguments.
  const ULONGLONG next = current.ownOffset + kBlockHeaderSize + current.capacity;
  std::memset(out, 0, sizeof(*out));
  ULONGLONG size = 0;
  if (!QuerySize(&size)) return false;
  if (next >= size) return true;
  return ReadBlockHeader(next, out);
}

bool CDataStore::WriteBlockHeader(DataStoreBlockHeader& header) {
  // Callers set only the offsets, sizes and data checksum; the rest is filled in here. Block
  // headers are to be written through this method, since the index holds copies that FindFreeBlock
  // returns without reading the file.
  header.magic = kBlockMagic;
  header.version = kBlockVersion;
  header.headerCrc = BlockHeaderCrc(header);
  if (!WriteAt(header.ownOffset, &header, sizeof(header), 40)) return false;
  return Index(header, true);
}

// ---- free-space index

uint32_t CDataStore::UsableRoom(const DataStoreBlockHeader& header) {
  // A free block already has a header and offers all it holds. Room behind a record must also pay
  // for a new header: capacity 500 with 100 used leaves 400 less kBlockHeaderSize. Room for a
  // header alone counts as none.
  if (header.used == 0) return header.capacity;
  const uint32_t spare = header.capacity - header.used;
  return spare > kBlockHeaderSize ? spare - kBlockHeaderSize : 0;
}

void CDataStore::ResetIndex() {
  m_roomByOffset.clear();
  m_blocksByRoom.clear();
  m_tail = 0;
}

void CDataStore::Drop(ULONGLONG offset) {
  auto found = m_roomByOffset.find(offset);
  if (found == m_roomByOffset.end()) return;
  // The second map is keyed by room, so the block has to be picked by offset among those with
  // equal room.
  auto range = m_blocksByRoom.equal_range(found->second);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.ownOffset == offset) {
      m_blocksByRoom.erase(it);
      break;
    }
  }
  m_roomByOffset.erase(found);
}

bool CDataStore::Index(const DataStoreBlockHeader& header, bool replace) {
  CExceptionInfo info;
  try {
    if (m_roomByOffset.count(header.ownOffset) != 0) {
      // A header that was merely read does not replace what is indexed; one that was written does.
      if (!replace) return true;
      Drop(header.ownOffset);
    }
    const uint32_t room = UsableRoom(header);
    // A full block has no entry in either map.
    if (room == 0) return true;
    m_roomByOffset.emplace(header.ownOffset, room);
    try {
      m_blocksByRoom.emplace(room, header);
    } catch (...) {
      m_roomByOffset.erase(header.ownOffset);  // keep both parts in step
      throw;
    }
    return true;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return OutOfMemory(41, TEXT("the free-space index"));
}

void CDataStore::Unindex(ULONGLONG offset) {
  Drop(offset);
  // Used when a block ceases to exist. If it was the last, the join leaves a last block with free
  // room, and the next round of Coalesce cuts that and sets m_tail again.
  if (m_tail == offset) m_tail = 0;
}

bool CDataStore::FindFreeBlock(DWORD length, DataStoreBlockHeader* out) const {
  // The smallest room that suffices is taken, which spares the larger ones for longer records.
  auto it = m_blocksByRoom.lower_bound(length);  // equal rooms keep the order they were indexed in
  if (it == m_blocksByRoom.end()) return false;
  *out = it->second;
  return true;
}

// ---- records

bool CDataStore::PrepareBlock(DWORD length, DataStoreBlockHeader* out, bool* becomesTail, bool* appended) {
  *becomesTail = false;
  if (appended) *appended = false;
  DataStoreBlockHeader found{};
  if (!FindFreeBlock(length, &found)) {
    ULONGLONG size = 0;
    if (!QuerySize(&size)) return false;
    std::memset(out, 0, sizeof(*out));
    // Nothing suits, so the block goes to the end of the file, linked to the last one; m_tail is 0
    // for the very first block.
    out->ownOffset = size;
    out->previousOffset = m_tail;
    out->capacity = length;
    *becomesTail = true;
    if (appended) *appended = true;
    return true;
  }
  // Its capacity may exceed the length asked for; the rest stays behind the record and can be
  // split off later.
  if (found.used == 0) {  // a free block is taken whole
    *out = found;
    return true;
  }
  // The room behind a used block's record becomes a block of its own.
  DataStoreBlockHeader next{};
  // Has to come before the capacity is reduced below, as the next block is found through it.
  if (!ReadNextBlock(found, &next)) return false;
  std::memset(out, 0, sizeof(*out));
  // For a block at 1000 with capacity 500 and 100 used, and a header size of H, the new block
  // starts at 1100 + H with capacity 400 - H. It ends at 1500 + H, just where the old one did.
  // AddUnlocked writes its header, once the used length and checksum are known.
  out->ownOffset = found.ownOffset + kBlockHeaderSize + found.used;
  out->previousOffset = found.ownOffset;
  out->capacity = found.capacity - found.used - kBlockHeaderSize;
  found.capacity = found.used;
  if (!WriteBlockHeader(found)) return false;
  if (next.ownOffset != 0) {
    // The block behind must now name the new block, or WalkBlocks would refuse the chain.
    next.previousOffset = out->ownOffset;
    if (!WriteBlockHeader(next)) return false;
  } else {
    *becomesTail = true;  // split off the last block: the new block is the last now
  }
  return true;
}

bool CDataStore::AddRecord(const void* data, DWORD length, ULONGLONG* outOffset) {
  CLockGuard guard(m_lock);
  if (outOffset == nullptr) return Invalid(50, TEXT("AddRecord"));
  return AddUnlocked(data, length, outOffset);
}

bool CDataStore::AddUnlocked(const void* data, DWORD length, ULONGLONG* outOffset) {
  *outOffset = 0;
  if (data == nullptr || length == 0) return Invalid(51, TEXT("AddRecord"));
  DataStoreBlockHeader block{};
  bool becomesTail = false;
  if (!PrepareBlock(length, &block, &becomesTail)) return false;
  block.used = length;
  block.dataCrc = m_crcChecking ? Crc32(data, length) : 0;
  // Header before data: CutTornTail depends on this order to recognise an append that did not
  // finish.
  if (!WriteBlockHeader(block)) return false;
  if (!WriteAt(block.ownOffset + kBlockHeaderSize, data, length, 52)) return false;
  // Only once both writes have succeeded, so that a later append is not linked to a block that
  // failed.
  if (becomesTail) m_tail = block.ownOffset;
  *outOffset = block.ownOffset;
  return true;
}

bool CDataStore::DeleteRecord(ULONGLONG offset) {
  CLockGuard guard(m_lock);
  return DeleteUnlocked(offset);
}

bool CDataStore::DeleteUnlocked(ULONGLONG offset) {
  if (offset == 0) return Invalid(53, TEXT("DeleteRecord"));
  DataStoreBlockHeader header{};
  if (!ReadBlockHeader(offset, &header)) return false;
  if (header.used == 0) return Corrupt(54, TEXT("deleting a free block"), offset);
  // A used length of 0 is what makes a block free; the record's bytes stay in the file until they
  // are overwritten or cut off.
  header.used = 0;
  if (!WriteBlockHeader(header)) return false;
  return Coalesce(header);
}

bool CDataStore::UpdateRecord(ULONGLONG* inOutOffset, const void* data, DWORD length) {
  CLockGuard guard(m_lock);
  if (inOutOffset == nullptr || *inOutOffset == 0 || data == nullptr || length == 0)
    return Invalid(55, TEXT("UpdateRecord"));
  DataStoreBlockHeader header{};
  if (!ReadBlockHeader(*inOutOffset, &header)) return false;
  if (header.used == 0) return Corrupt(56, TEXT("updating a free block"), *inOutOffset);
  if (length > header.capacity) {
    // Saved because AddUnlocked overwrites the offset, with 0 if it fails. The new copy is written
    // before the old one is deleted, so a failed add leaves the old record in place. The caller
    // must go on with the new offset.
    const ULONGLONG old = *inOutOffset;
    if (!AddUnlocked(data, length, inOutOffset)) return false;
    return DeleteUnlocked(old);
  }
  const bool lengthChanged = header.used != length;
  header.used = length;
  header.dataCrc = m_crcChecking ? Crc32(data, length) : 0;
  if (!WriteBlockHeader(header)) return false;
  if (!WriteAt(header.ownOffset + kBlockHeaderSize, data, length, 57)) return false;
  // The same length leaves the layout unchanged. A shorter or longer record changes the room
  // behind it, which may now be cut off or joined.
  return lengthChanged ? Coalesce(header) : true;
}

bool CDataStore::ReadRecord(ULONGLONG offset, void* buffer, DWORD length) {
  CLockGuard guard(m_lock);
  if (offset == 0 || length == 0 || buffer == nullptr) return false;
  DataStoreBlockHeader header{};
  if (!ReadBlockHeader(offset, &header)) return false;
  if (header.used == 0) return Corrupt(60, TEXT("reading a free block"), offset);
  if (length > header.used) return Corrupt(61, TEXT("reading more than the record holds"), offset);
  if (!ReadAt(offset + kBlockHeaderSize, buffer, length, 62)) return false;
  // The checksum covers the whole record, so a partial read cannot be checked.
  if (length == header.used && m_crcChecking && Crc32(buffer, length) != header.dataCrc)
    return Corrupt(63, TEXT("record checksum"), offset);
  return true;
}

bool CDataStore::GetRecordLength(ULONGLONG offset, DWORD* outLength) {
  CLockGuard guard(m_lock);
  if (outLength == nullptr || offset == 0) return Invalid(64, TEXT("GetRecordLength"));
  *outLength = 0;
  DataStoreBlockHeader header{};
  // A free block is no error here and gives a length of 0.
  if (!ReadBlockHeader(offset, &header)) return false;
  *outLength = header.used;
  return true;
}

bool CDataStore::ReadUserHeader(void* out) {
  CLockGuard guard(m_lock);
  // The reserved size comes from the file's header, so an existing file may have less than a user
  // header needs.
  if (out == nullptr || m_reservedSize < kUserHeaderSize) return Invalid(65, TEXT("ReadUserHeader"));
  return ReadAt(kFileHeaderSize, out, kUserHeaderSize, 66);
}

bool CDataStore::WriteUserHeader(const void* in) {
  CLockGuard guard(m_lock);
  if (in == nullptr || m_reservedSize < kUserHeaderSize) return Invalid(67, TEXT("WriteUserHeader"));
  // The area's checksum is not touched here; CloseUnlocked computes it.
  return WriteAt(kFileHeaderSize, in, kUserHeaderSize, 68);
}

// ---- joining free space

bool CDataStore::SetPreviousOfNext(const DataStoreBlockHeader& header) {
  DataStoreBlockHeader next{};
  // The next block is found through `header`, so its offset and capacity must already be the new
  // ones.
  if (!ReadNextBlock(header, &next)) return false;
  if (next.ownOffset == 0) return true;
  next.previousOffset = header.ownOffset;
  return WriteBlockHeader(next);
}

// Repeats single joins until one round changes nothing, since each can bring another free
// neighbour into reach. `header` moves along to the block that results; it is zero when the file
// has no blocks left. Only free blocks move or vanish, so the offsets of other records stay valid.
bool CDataStore::Coalesce(DataStoreBlockHeader header) {
  for (;;) {
    bool changed = false;
    if (!MergeFreeBlocks(header, &changed)) return false;
    if (!changed || header.ownOffset == 0) return true;
  }
}

// Makes at most one change for each call, in this order: absorb a free block behind, join a free
// block before, take the spare room of the block before, cut the end of the file.
bool CDataStore::MergeFreeBlocks(DataStoreBlockHeader& header, bool* changed) {
  *changed = false;
  DataStoreBlockHeader next{}, previous{};
  if (!ReadNextBlock(header, &next)) return false;
  if (header.previousOffset != 0 && !ReadBlockHeader(header.previousOffset, &previous)) return false;

  // A free block after this one is absorbed, by a used block as well.
  if (next.ownOffset != 0 && next.used == 0) {
    // The absorbed block's header becomes room too: 100 and 200 give 300 plus kBlockHeaderSize.
    // The sum is 64 bits wide so that it can be compared with the limit before it is narrowed.
    const ULONGLONG joined = ULONGLONG(header.capacity) + kBlockHeaderSize + next.capacity;
    if (joined <= kMaxCapacity) {
      // Otherwise FindFreeBlock could still hand out a block that no longer exists.
      Unindex(next.ownOffset);
      header.capacity = static_cast<uint32_t>(joined);
      if (!WriteBlockHeader(header) || !SetPreviousOfNext(header)) return false;
      *changed = true;
      return true;
    }
    QV_TRACE_WARNING(70, TEXT("blocks at 0x%I64X and 0x%I64X too large to join"), header.ownOffset, next.ownOffset);
  }
  if (header.used == 0 && previous.ownOffset != 0) {
    if (previous.used == 0) {  // a free block before absorbs this one
      const ULONGLONG joined = ULONGLONG(previous.capacity) + kBlockHeaderSize + header.capacity;
      if (joined <= kMaxCapacity) {
        Unindex(header.ownOffset);
        previous.capacity = static_cast<uint32_t>(joined);
        if (!WriteBlockHeader(previous) || !SetPreviousOfNext(previous)) return false;
        // The next round starts from the joined block.
        header = previous;
        *changed = true;
        return true;
      }
      QV_TRACE_WARNING(71, TEXT("blocks at 0x%I64X and 0x%I64X too large to join"), previous.ownOffset,
                       header.ownOffset);
    }
    if (previous.capacity > previous.used) {  // the spare room of the block before joins this one
      const uint32_t spare = previous.capacity - previous.used;
      // No header is gained, as both blocks remain. With 500 held and 100 used before it, this
      // block starts 400 bytes earlier and holds 400 more.
      const ULONGLONG joined = ULONGLONG(header.capacity) + spare;
      if (joined <= kMaxCapacity) {
        // Removed under the old offset, before the block moves; writing the header enters it under
        // the new one.
        Unindex(header.ownOffset);
        previous.capacity = previous.used;
        if (!WriteBlockHeader(previous)) return false;
        header.ownOffset -= spare;
        header.capacity = static_cast<uint32_t>(joined);
        if (!WriteBlockHeader(header) || !SetPreviousOfNext(header)) return false;
        *changed = true;
        return true;
      }
      QV_TRACE_WARNING(72, TEXT("spare room before 0x%I64X too large to join"), header.ownOffset);
    }
  }
  if (next.ownOffset != 0) return true;

  // The last block: free space at the end of the file is cut off.
  if (header.capacity == header.used) return true;
  if (header.used != 0) {
    header.capacity = header.used;
    // Written before the file is cut, because a block that reaches past the end is refused by
    // ReadBlockHeader.
    if (!WriteBlockHeader(header)) return false;
    if (!m_file.SetLength(header.ownOffset + kBlockHeaderSize + header.capacity))
      return IoFailure(73, TEXT("cutting the file"));
    m_tail = header.ownOffset;
    *changed = true;
    return true;
  }
  Unindex(header.ownOffset);
  if (!m_file.SetLength(header.ownOffset)) return IoFailure(74, TEXT("cutting the file"));
  m_tail = previous.ownOffset;
  // The block before is the last now, and the next round can cut its spare room in turn. Without
  // one, the zero header ends Coalesce.
  header = previous;
  *changed = true;
  return true;
}

// ---- loading

bool CDataStore::OnRecord(const DataStoreBlockHeader&, const void*, DWORD) { return true; }

bool CDataStore::Load() {
  ResetIndex();
  DataStoreFileHeader fileHeader{};
  if (!ReadFileHeader(&fileHeader)) return false;
  if (m_crcChecking && m_reservedSize > 0) {
    // 0 means that no checksum was stored: the file was not closed cleanly, or was closed with the
    // checks off.
    if (fileHeader.reservedCrc != 0) {
      uint32_t crc = 0;
      if (!Crc32OfFileRegion(m_file, m_reservedSize, &crc) || crc != fileHeader.reservedCrc)
        return Corrupt(80, TEXT("reserved area checksum"), kFileHeaderSize);
    } else {
      QV_TRACE_WARNING(81, TEXT("the record file was not closed cleanly"));
    }
  }
  return WalkBlocks(true);
}

// Every append writes the block header before the record, so a writer that died in the middle of
// an append leaves either part of a header or a whole header whose block reaches past the end of
// the file. Only a file that was not closed cleanly can end so; anything else is damage. A last
// record that is all there with its checksum is kept: only its room past the end is given up.
bool CDataStore::CutTornTail(const DataStoreFileHeader& fileHeader, ULONGLONG offset) {
  // A length other than 0 was already found equal to the file's size, so there is no unfinished
  // tail.
  if (fileHeader.length != 0) return true;
  ULONGLONG size = 0;
  if (!QuerySize(&size)) return false;
  if (offset >= size) return true;
  // Fewer bytes than a header can only be part of one and are cut off below.
  if (size - offset >= kBlockHeaderSize) {
    DataStoreBlockHeader header{};
    if (!ReadAt(offset, &header, sizeof(header), 86)) return false;
    const bool whole = BlockHeaderCrc(header) == header.headerCrc && header.magic == kBlockMagic &&
                       header.version == kBlockVersion && header.ownOffset == offset && header.used <= header.capacity;
    if (!whole || offset + kBlockHeaderSize + header.capacity <= size) return true;  // a block, or damage
    bool complete = false;
    // Take a block at 1000 with capacity 500 and 100 used, in a file that ends at 1200 plus the
    // header size. If the checksum holds, the block is kept up to its record; if not, everything
    // from 1000 on goes.
    if (header.used != 0 && offset + kBlockHeaderSize + header.used <= size) {
      if (!RecordIsWhole(header, &complete)) return false;
    }
    if (complete) return KeepLastRecord(header);
  }
  QV_TRACE_WARNING(87, TEXT("record file: an append that did not finish is cut off at 0x%I64X (%I64u bytes)"), offset,
                   size - offset);
  if (!m_writable) {
    m_end = offset;  // a reader leaves the file as it is and sees it without the tail
    return true;
  }
  if (!m_file.SetLength(offset)) return IoFailure(88, TEXT("cutting off an append that did not finish"));
  return true;
}

bool CDataStore::RecordIsWhole(const DataStoreBlockHeader& header, bool* whole) {
  *whole = false;
  // The return value tells whether the test could be made, `whole` how it came out. The checksum
  // is compared even with checks off, since nothing else shows whether the data arrived.
  CMemory buffer;
  if (buffer.Allocate(header.used) == nullptr) return OutOfMemory(89, TEXT("a record"));
  if (!ReadAt(header.ownOffset + kBlockHeaderSize, buffer.GetData(), header.used, 90)) return false;
  *whole = Crc32(buffer.GetData(), header.used) == header.dataCrc;
  return true;
}

// The last block shrinks to its record; a reader sees it so without changing the file.
bool CDataStore::KeepLastRecord(DataStoreBlockHeader header) {
  const ULONGLONG end = header.ownOffset + kBlockHeaderSize + header.used;
  QV_TRACE_WARNING(91, TEXT("record file: the last block at 0x%I64X reaches past the end; its record is kept"),
                   header.ownOffset);
  if (!m_writable) {
    m_end = end;
    // With this set, ReadBlockHeader takes the used length as the capacity; otherwise it would
    // refuse the block as reaching past the end.
    m_shrunkTail = header.ownOffset;
    return true;
  }
  header.capacity = header.used;
  if (!WriteBlockHeader(header)) return false;
  if (!m_file.SetLength(end)) return IoFailure(92, TEXT("cutting the room past a kept record"));
  return true;
}

bool CDataStore::WalkBlocks(bool readRecords) {
  ResetIndex();
  // The walk is a lambda so that each way out of it passes the reset of the index below.
  bool ok = [&] {
    DataStoreFileHeader fileHeader{};
    if (!ReadFileHeader(&fileHeader)) return false;
    CMemory buffer;
    DataStoreBlockHeader block{};
    // An unfinished tail must go before a header is read there, since ReadBlockHeader would report
    // it as corruption. The same is done after each block in the loop.
    if (!CutTornTail(fileHeader, ULONGLONG(kFileHeaderSize) + m_reservedSize)) return false;
    if (!ReadFirstBlock(&block)) return false;
    ULONGLONG previous = 0;
    while (block.ownOffset != 0) {
      // The first block must name 0 and each later one the block just visited, so the chain agrees
      // in both directions.
      if (block.previousOffset != previous)
        return Corrupt(82, TEXT("block does not name the one before it"), block.ownOffset);
      const void* data = nullptr;
      if (readRecords && block.used != 0) {
        // One buffer serves the whole walk and is allocated again only for a record larger than
        // those before.
        if (buffer.GetSize() < block.used && buffer.Allocate(block.used) == nullptr)
          return OutOfMemory(83, TEXT("a record"));
        if (!ReadAt(block.ownOffset + kBlockHeaderSize, buffer.GetData(), block.used, 84)) return false;
        if (m_crcChecking && Crc32(buffer.GetData(), block.used) != block.dataCrc)
          return Corrupt(85, TEXT("record checksum"), block.ownOffset);
        data = buffer.GetData();
      }
      // Free blocks are reported as well, with null data and length 0. A false result stops the
      // walk and fails the load.
      if (!OnRecord(block, data, block.used)) {
        // An error code already set is kept.
        if (m_lastError == 0) m_lastError = ERROR_FILE_CORRUPT;
        return false;
      }
      m_tail = block.ownOffset;
      previous = block.ownOffset;
      if (!CutTornTail(fileHeader, block.ownOffset + kBlockHeaderSize + block.capacity)) return false;
      if (!ReadNextBlock(block, &block)) return false;
    }
    return true;
  }();
  // An index from half a walk would offer room in a file whose layout is not known to be sound.
  if (!ok) ResetIndex();
  return ok;
}

}  // namespace qv
