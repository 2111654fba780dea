/*
 * Turns typed values into items and back over the raw transfers and positions of a concrete
 * archive. Write and Read first try to work in place in the archive's memory and otherwise go
 * through WriteBytes and ReadBytes. Strings and binaries peek at the header to learn the size
 * before they allocate, and VARIANTs go through a recursive writer and reader that count their own
 * bytes. Item operations note the start position before they transfer anything and return to it on
 * failure. They add to m_byteCount after the whole item has succeeded, so the count and the
 * position stay in step.
 */
#include "qvArchive.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "qvArchiveWindow.h"
#include "qvDummyArchive.h"
#include "qvExceptionInfo.h"
#include "qvTrace.h"
#include "qvValue.h"
#include "qvValueNesting.h"

namespace qv {
namespace {

// The numbers run on from the first, so TRACE_MODE is 21401 and TRACE_NESTING 21413; a value
// inserted in the middle renumbers those after it.
enum : UINT {
  TRACE_NO_WINDOWS = 21400,
  TRACE_MODE,
  TRACE_POSITION,
  TRACE_TRANSFER,
  TRACE_SIZE,
  TRACE_TYPE,
  TRACE_CAPACITY,
  TRACE_UNKNOWN_TYPE,
  TRACE_RESTORE,
  TRACE_VARIANT_TYPE,
  TRACE_VARIANT_LENGTH,
  TRACE_TRUNCATED,
  TRACE_ALLOCATION,
  TRACE_NESTING,
};

constexpr uint32_t ITEM_HEADER = 5;  // type byte and u32 length of a variable-size item
constexpr uint32_t SMALL_ITEM = 16;  // the largest fixed item

// The data size of each known item type, 0 for the variable-size ones.
constexpr uint8_t FIXED_ITEM_SIZE[17] = {0, 1, 2, 4, 8, 8, 4, 0, 0, 0, 1, 0, 1, 2, 8, 16, 16};

// IsFixedSizeItem and, when fixed, GetItemSize, without their calls for the known types; an
// unknown one takes them for their traces.
bool FixedItem(uint32_t type, uint32_t* size) {
  // Unsigned arithmetic makes one comparison do for both ends: type 0 wraps to 0xFFFFFFFF and type
  // 17 gives 16, so both miss the table, while 1 to 16 index it.
  if (type - 1 < 16) {
    *size = FIXED_ITEM_SIZE[type];
    // A zero entry marks types 7, 8, 9 and 11, whose size stands in the item itself.
    return *size != 0;
  }
  // An unknown type comes back as not fixed, just like a variable-size one, so a caller that must
  // refuse it needs its own range check, as in Write.
  bool fixed = CArchive::IsFixedSizeItem(type);
  *size = fixed ? CArchive::GetItemSize(type) : 0;
  return fixed;
}

// Bytes of the fixed-size VARIANT bodies after the VARTYPE; 0 for the others.
uint32_t VariantScalarSize(VARTYPE vt) {
  // VT_DECIMAL is left out because its value covers the whole VARIANT and is transferred
  // separately. A type that lands in the default and is not handled by name elsewhere, such as
  // VT_CY or VT_ERROR, cannot be persisted.
  switch (vt) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_BOOL:
    case VT_UI2: return 2;
    case VT_I4:
    case VT_R4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT: return 4;
    case VT_R8:
    case VT_DATE:
    case VT_I8:
    case VT_UI8: return 8;
    default: return 0;
  }
}

// Walks nested arrays to decide whether the whole value can be written. `depth` is the number of
// arrays around the value: at MAX_VALUE_NESTING a scalar still passes but a further VARIANT array
// does not, the same limit ReadVariantArray applies.
bool CanPersistAt(const VARIANT& value, uint32_t depth) {
  VARTYPE vt = value.vt;
  if (vt == VT_EMPTY || vt == VT_BSTR || vt == VT_DECIMAL || VariantScalarSize(vt) != 0) {
    return true;
  }
  VARIANT* self = const_cast<VARIANT*>(&value);
  if (vt == (VT_ARRAY | VT_UI1)) {
    return IsByteArray(self);
  }
  if (vt == (VT_ARRAY | VT_VARIANT)) {
    if (depth >= MAX_VALUE_NESTING || !IsVariantArray(self)) {
      return false;
    }
    const auto* elements = static_cast<const VARIANT*>(value.parray->pvData);
    for (ULONG i = 0; i < value.parray->rgsabound[0].cElements; ++i) {
      if (!CanPersistAt(elements[i], depth + 1)) {
        return false;
      }
    }
    return true;
  }
  // VT_DISPATCH and VT_UNKNOWN included: an object would be restored by a class the data names.
  return false;
}

// Keeps a SAFEARRAY's data accessible or the array locked for a scope.
class CArrayAccess {
 public:
  explicit CArrayAccess(SAFEARRAY* psa) : m_psa(psa), m_ok(SUCCEEDED(SafeArrayAccessData(psa, &m_data))) {}
  // Unlocks after a successful lock alone, so that the array's lock count stays balanced.
  ~CArrayAccess() {
    if (m_ok) {
      SafeArrayUnaccessData(m_psa);
    }
  }
  // A copy would unlock the same array a second time.
  CArrayAccess(const CArrayAccess&) = delete;
  CArrayAccess& operator=(const CArrayAccess&) = delete;
  bool Ok() const { return m_ok; }
  void* Data() const { return m_data; }

 private:
  SAFEARRAY* m_psa;
  // Must stay declared before m_ok. Members are initialised in declaration order, and the
  // initialiser of m_ok stores the data pointer here; the other way round, the nullptr would
  // overwrite it.
  void* m_data = nullptr;
  bool m_ok;
};

// Destroys an array that was not handed over.
struct CArrayOwner {
  // Set to null to give up ownership. An owner must be declared before any CArrayAccess on its
  // array, so that the lock is gone when the destructor runs: SafeArrayDestroy fails on a locked
  // array.
  SAFEARRAY* psa;
  ~CArrayOwner() {
    if (psa != nullptr) {
      SafeArrayDestroy(psa);
    }
  }
};

// The VARIANTs of an array read so far. Storage grows with the elements actually read, never
// ahead from the count the data claims: arrays nested in the first element would otherwise each
// claim the whole remainder again. Whatever was not handed over is cleared.
class CVariantRun {
 public:
  CVariantRun() = default;
  CVariantRun(const CVariantRun&) = delete;
  CVariantRun& operator=(const CVariantRun&) = delete;
  ~CVariantRun() {
    for (VARIANT& v : m_elements) {
      VariantClear(&v);
    }
  }

  // Takes over what `value` holds; on failure clears it.
  bool Append(VARIANT& value) {
    try {
      // Copies the VARIANT bit by bit, so a BSTR or array pointer in it now belongs to the run,
      // and the caller must not clear its own copy.
      m_elements.push_back(value);
      return true;
    } catch (const std::exception&) {
      // Ownership is taken on failure too, so the caller has nothing to clean up in either case.
      VariantClear(&value);
      return false;
    }
  }

  // Moves the elements into a new array of exactly their number.
  SAFEARRAY* HandOver() {
    SAFEARRAYBOUND bound = {static_cast<ULONG>(m_elements.size()), 0};
    CArrayOwner owner{SafeArrayCreate(VT_VARIANT, 1, &bound)};
    if (owner.psa == nullptr) {
      return nullptr;
    }
    CArrayAccess access(owner.psa);
    if (!access.Ok()) {
      return nullptr;
    }
    if (!m_elements.empty()) {
      // The bitwise copy moves the contents. The new array's elements are still VT_EMPTY, so
      // overwriting them loses nothing.
      std::memcpy(access.Data(), m_elements.data(), m_elements.size() * sizeof(VARIANT));
    }
    // VARIANT has no destructor, so this drops the copies without freeing what they point to.
    // Without it, the run's destructor would free strings and arrays that the new array now holds.
    m_elements.clear();
    SAFEARRAY* psa = owner.psa;
    // The lock outlives this line: `access` keeps its own pointer and unlocks the array on return.
    owner.psa = nullptr;
    return psa;
  }

 private:
  std::vector<VARIANT> m_elements;
};

}  // namespace

// Default for archives without windows: BeginItemStream and OpenItemStream then fail and go back
// to the start of their item.
bool CArchive::CreateStream(uint32_t length, bool, IDataStream** out) {
  *out = nullptr;
  QV_TRACE_WARNING(TRACE_NO_WINDOWS, TEXT("this archive makes no window of %u bytes"), length);
  return false;
}

// Finds out by moving forward and back, so it depends on SetPosition refusing a position past the
// end. An archive whose SetPosition accepts one needs its own override.
bool CArchive::HasRemaining(uint64_t count) {
  uint64_t p = 0;
  if (count == 0) {
    return true;
  }
  // The middle test keeps p + count from wrapping to a small position that would be accepted.
  if (!GetPosition(&p) || count > UINT64_MAX - p || !SetPosition(p + count)) {
    return false;
  }
  return SetPosition(p);
}

// Must agree with FIXED_ITEM_SIZE, which answers for the same types inside this file. A
// variable-size type is traced here as well, so ask IsFixedSizeItem first.
uint32_t CArchive::GetItemSize(uint32_t type) {
  switch (type) {
    case 1:
    case 10:
    case 12: return 1;
    case 2:
    case 13: return 2;
    case 3:
    case 6: return 4;
    case 4:
    case 5:
    case 14: return 8;
    case 15:
    case 16: return 16;
    default: break;
  }
  QV_TRACE_ERROR(TRACE_SIZE, TEXT("item type %u has no fixed size"), type);
  return 0;
}

// Returns false both for the variable-size types and for unknown ones; the trace is what tells
// them apart.
bool CArchive::IsFixedSizeItem(uint32_t type) {
  switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 10:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16: return true;
    case 7:
    case 8:
    case 9:
    case 11: return false;
    default: break;
  }
  QV_TRACE_ERROR(TRACE_UNKNOWN_TYPE, TEXT("unknown item type %u"), type);
  return false;
}

bool CArchive::CanPersistVariant(const VARIANT& value) { return CanPersistAt(value, 0); }

uint8_t* CArchive::Reserve(uint32_t) { return nullptr; }

const uint8_t* CArchive::Take(uint32_t) { return nullptr; }

const uint8_t* CArchive::PeekInPlace(uint64_t* available) {
  *available = 0;
  return nullptr;
}

// When this fails, the position is no longer known to be the start of the item, so Read gives up
// instead of parsing from there.
bool CArchive::Restore(uint64_t position) {
  if (!SetPosition(position)) {
    QV_TRACE_ERROR(TRACE_RESTORE, TEXT("archive position %I64u could not be restored"), position);
    return false;
  }
  return true;
}

// Checks type and size first, then builds the item in reserved memory if the archive offers it, or
// sends it through WriteBytes.
bool CArchive::Write(ArchiveItemType type, const void* data, uint32_t size) {
  uint32_t t = static_cast<uint32_t>(type);
  if (m_mode != ArchiveMode::Write) {
    QV_TRACE_ERROR(TRACE_MODE, TEXT("write of item type %u to an archive that reads"), t);
    return false;
  }
  uint32_t fixedSize = 0;
  bool fixed = FixedItem(t, &fixedSize);
  // A fixed type needs its exact size: a UInt64 with 4 bytes is refused. The others must lie in 7
  // to 11, which shuts out unknown types such as 0 or 17; type 10 in that range is fixed and is
  // judged by its size.
  if (fixed ? fixedSize != size : t < 7 || t > 11) {
    QV_TRACE_ERROR(TRACE_SIZE, TEXT("item type %u cannot carry %u bytes"), t, size);
    return false;
  }
  if (data == nullptr && size != 0) {
    QV_TRACE_ERROR(TRACE_TRANSFER, TEXT("item type %u: %u bytes from null"), t, size);
    return false;
  }
  const uint32_t headerSize = fixed ? 1 : ITEM_HEADER;
  // The size test prevents a 32-bit wrap: 0xFFFFFFFB data bytes plus a 5-byte header would give 0
  // and reserve nothing. Items that large go through WriteBytes.
  if (uint8_t* place = size <= 0xFFFFFFFFu - headerSize ? Reserve(headerSize + size) : nullptr) {
    place[0] = static_cast<uint8_t>(t);
    // Copied with memcpy because the length sits at offset 1, which is not aligned for a u32.
    if (!fixed) std::memcpy(place + 1, &size, sizeof(size));
    if (size != 0) std::memcpy(place + headerSize, data, size);
    m_byteCount += headerSize + uint64_t(size);
    return true;
  }
  uint64_t p = 0;
  if (!GetPosition(&p)) {
    QV_TRACE_ERROR(TRACE_POSITION, TEXT("archive position unknown"));
    return false;
  }
  // The header goes out in one transfer, and a fixed item's data with it; variable data follows
  // on its own, so that a failure there leaves the header written.
  uint8_t head[ITEM_HEADER + SMALL_ITEM];
  uint32_t headSize = 0;
  head[headSize++] = static_cast<uint8_t>(t);
  if (!fixed) {
    std::memcpy(head + headSize, &size, sizeof(size));
    headSize += sizeof(size);
  }
  bool small = fixed;
  if (small) {
    std::memcpy(head + headSize, data, size);
    headSize += size;
  }
  // An empty variable-size item still makes the second call, with a count of 0 and possibly a null
  // pointer, so WriteBytes has to accept that.
  if (!WriteBytes(head, headSize) || (!small && !WriteBytes(data, size))) {
    QV_TRACE_ERROR(TRACE_TRANSFER, TEXT("item type %u of %u bytes could not be written"), t, size);
    Restore(p);
    return false;
  }
  // Counts the header as well: a DWord adds 5, a Binary item of 10 bytes adds 15.
  m_byteCount += (fixed ? 1 : ITEM_HEADER) + uint64_t(size);
  return true;
}

// Tries the item in place, then falls back to ReadBytes from the same position. *length may be set
// even when the result is false.
bool CArchive::Read(ArchiveItemType type, void* buffer, uint32_t capacity, uint32_t* length) {
  *length = 0;
  uint32_t t = static_cast<uint32_t>(type);
  if (m_mode != ArchiveMode::Read) {
    QV_TRACE_ERROR(TRACE_MODE, TEXT("read of item type %u from an archive that writes"), t);
    return false;
  }
  uint64_t p = 0;
  if (!GetPosition(&p)) {
    QV_TRACE_ERROR(TRACE_POSITION, TEXT("archive position unknown"));
    return false;
  }
  uint32_t fixedSize = 0;
  bool fixed = FixedItem(t, &fixedSize);
  // In place when the archive allows it and the item is whole and fits; anything else is read
  // again below, which traces what is wrong with it.
  if (const uint8_t* head = Take(fixed ? 1 + fixedSize : ITEM_HEADER)) {
    uint32_t size = fixedSize;
    if (!fixed) std::memcpy(&size, head + 1, sizeof(size));
    const uint8_t* data = fixed ? head + 1 : nullptr;
    // The second Take stands last so that it happens after type, capacity and buffer have passed.
    // For an empty item `head` merely serves as a non-null pointer; nothing is copied from it.
    if (head[0] == t && size <= capacity && (buffer != nullptr || size == 0) &&
        (fixed || (data = size != 0 ? Take(size) : head) != nullptr)) {
      if (size != 0) std::memcpy(buffer, data, size);
      *length = size;
      m_byteCount += (fixed ? 1 : ITEM_HEADER) + uint64_t(size);
      return true;
    }
    // The first Take, and perhaps the second, has moved the position, and the second attempt must
    // start at the type byte again.
    if (!Restore(p)) return false;
  }
  // A fixed item is read whole, a variable one's header at once; the type is checked before
  // anything is copied out.
  uint8_t head[ITEM_HEADER + SMALL_ITEM];
  bool ok = ReadBytes(head, fixed ? 1 + fixedSize : ITEM_HEADER);
  if (ok && head[0] != t) {
    QV_TRACE_ERROR(TRACE_TYPE, TEXT("item type %u found where %u was wanted"), unsigned(head[0]), t);
    ok = false;
  }
  if (ok) {
    if (fixed) {
      *length = fixedSize;
    } else {
      std::memcpy(length, head + 1, sizeof(*length));
    }
  }
  // A 10-byte Binary item read with a capacity of 4 fails with *length 10 and the position back at
  // the item, so the caller can allocate 10 bytes and call again.
  if (ok && capacity < *length) {
    QV_TRACE_ERROR(TRACE_CAPACITY, TEXT("item type %u of %u bytes, buffer of %u"), t, *length, capacity);
    ok = false;
  }
  // A null buffer is accepted for an empty item; otherwise the call fails without a trace, with
  // *length already filled in.
  if (ok && (buffer == nullptr && *length != 0)) {
    ok = false;
  }
  // A fixed item's data already arrived with its type byte; for a variable one the position now
  // stands right after the header.
  if (ok && fixed) {
    std::memcpy(buffer, head + 1, fixedSize);
  } else if (ok && !ReadBytes(buffer, *length)) {
    QV_TRACE_ERROR(TRACE_TRUNCATED, TEXT("item type %u: %u data bytes could not be read"), t, *length);
    ok = false;
  }
  if (!ok) {
    Restore(p);
    return false;
  }
  m_byteCount += (fixed ? 1 : ITEM_HEADER) + uint64_t(*length);
  return true;
}

// `capacity` is an upper limit: a shorter variable-size item also succeeds, and its length is not
// reported.
bool CArchive::Read(ArchiveItemType type, void* buffer, uint32_t capacity) {
  uint32_t length = 0;
  return Read(type, buffer, capacity, &length);
}

// Reads the type byte and, unless the type is fixed, the four length bytes, then moves back. It
// does not check that the data follows; PeekReadableItem does.
bool CArchive::PeekItem(uint32_t* type, uint32_t* length) {
  *type = 0;
  *length = 0;
  if (m_mode != ArchiveMode::Read) {
    QV_TRACE_ERROR(TRACE_MODE, TEXT("peek into an archive that writes"));
    return false;
  }
  uint64_t p = 0;
  if (!GetPosition(&p)) {
    return false;
  }
  uint8_t stored = 0;
  bool ok = ReadBytes(&stored, 1);
  if (ok) {
    *type = stored;
    // For a fixed type this call has already put the size into *length. An unknown type is traced
    // and then treated as if a length followed it.
    if (!FixedItem(stored, length)) {
      ok = ReadBytes(length, sizeof(*length));
    }
  }
  // Restore comes first so that the position is put back even when a read failed.
  return Restore(p) && ok;
}

bool CArchive::PeekItemSize(uint32_t* length) {
  uint32_t type = 0;
  return PeekItem(&type, length);
}

// The check made before a buffer of the stored length is allocated: a damaged length fails here
// instead of causing a huge allocation.
bool CArchive::PeekReadableItem(ArchiveItemType type, uint32_t* length) {
  uint32_t stored = 0;
  if (!PeekItem(&stored, length)) {
    return false;
  }
  if (stored != static_cast<uint32_t>(type)) {
    QV_TRACE_ERROR(TRACE_TYPE, TEXT("item type %u found where %u was wanted"), stored, unsigned(type));
    return false;
  }
  // The peek left the position at the type byte, so the header counts too. The sum is 64-bit
  // because a length near 0xFFFFFFFF plus 5 would wrap. ITEM_HEADER fits the variable-size types
  // alone, so `type` must be one of them.
  if (!HasRemaining(uint64_t(ITEM_HEADER) + *length)) {
    QV_TRACE_ERROR(TRACE_TRUNCATED, TEXT("item of %u bytes runs past the end of the archive"), *length);
    return false;
  }
  return true;
}

bool CArchive::ReadBinary(CMemory& out) {
  out.Free();
  uint32_t length = 0;
  if (!PeekReadableItem(ArchiveItemType::Binary, &length)) {
    return false;
  }
  void* data = out.Allocate(length);  // size 0 gives the inline buffer
  if (data == nullptr) {
    QV_TRACE_ERROR(TRACE_ALLOCATION, TEXT("binary item: %u bytes could not be had"), length);
    return false;
  }
  // Reads the item again from its type byte, since the peek did not consume it.
  return Read(ArchiveItemType::Binary, data, length);
}

namespace {

// Reads a string item of `type` into a class-library string of TChar; an embedded NUL ends it.
template <class TString, class TChar>
bool ReadStringItem(CArchive& archive, ArchiveItemType type, TString& out,
                    bool (CArchive::*peek)(ArchiveItemType, uint32_t*)) {
  out.Empty();
  uint32_t length = 0;
  // The peek comes in as a member pointer because PeekReadableItem is private: the member
  // functions that call this template may name it, the template itself may not.
  if (!(archive.*peek)(type, &length)) {
    return false;
  }
  CExceptionInfo info;
  bool ok = false;
  try {
    // Counts the stored NUL too. An odd wide length of 7 bytes gives 3 characters and a capacity
    // of 6, which Read then refuses as too small.
    int chars = static_cast<int>(length / sizeof(TChar));
    // A narrow length above 0x7FFFFFFF turns negative as an int; throwing sends it down the same
    // path as a failed allocation.
    if (chars < 0) {
      AtlThrow(E_INVALIDARG);
    }
    TChar* buffer = out.GetBufferSetLength(chars);
    ok = archive.Read(type, buffer, static_cast<uint32_t>(chars) * sizeof(TChar));
    // For a stored "abc" the length is 4 and `used` becomes 3, so the NUL is not part of the
    // string. Without a stored NUL the search stops at the added one and all characters are kept.
    size_t used = ok ? std::char_traits<TChar>::length(buffer) : 0;  // GetBufferSetLength ends it with a NUL
    out.ReleaseBufferSetLength(static_cast<int>(used < size_t(chars) ? used : size_t(chars)));
  }
  // Turns a failed allocation into a false result. The position is still at the item then, because
  // the buffer is obtained before Read starts.
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    out.Empty();
    return false;
  }
  return ok;
}

}  // namespace

bool CArchive::ReadStringA(CStringA& out) {
  return ReadStringItem<CStringA, char>(*this, ArchiveItemType::StringA, out, &CArchive::PeekReadableItem);
}

bool CArchive::ReadStringW(CStringW& out) {
  return ReadStringItem<CStringW, WCHAR>(*this, ArchiveItemType::StringW, out, &CArchive::PeekReadableItem);
}

// Null is written as empty text, an item of length 1, so the two cannot be told apart when read
// back.
bool CArchive::WriteStringA(const char* text) {
  const char* s = text != nullptr ? text : "";
  size_t length = std::char_traits<char>::length(s) + 1;
  if (length > 0xFFFFFFFFu) {
    QV_TRACE_ERROR(TRACE_SIZE, TEXT("narrow text too long for one item"));
    return false;
  }
  return Write(ArchiveItemType::StringA, s, static_cast<uint32_t>(length));
}

bool CArchive::WriteStringW(const WCHAR* text) {
  const WCHAR* s = text != nullptr ? text : TEXT("");
  // The length is in bytes and includes the NUL: "abc" gives 8.
  size_t bytes = (std::char_traits<WCHAR>::length(s) + 1) * sizeof(WCHAR);
  if (bytes > 0xFFFFFFFFu) {
    QV_TRACE_ERROR(TRACE_SIZE, TEXT("wide text too long for one item"));
    return false;
  }
  return Write(ArchiveItemType::StringW, s, static_cast<uint32_t>(bytes));
}

// For data whose length is known beforehand; WriteItemThrough serves the case where it is not. The
// item is counted in full at once, before the caller has filled the window.
bool CArchive::BeginItemStream(uint32_t length, IDataStream** out) {
  *out = nullptr;
  uint64_t p = 0;
  if (!GetPosition(&p)) {
    return false;
  }
  uint8_t typeByte = static_cast<uint8_t>(ArchiveItemType::Binary);
  // The header must go first, because CreateStream places the window at the current position.
  if (!WriteBytes(&typeByte, 1) || !WriteBytes(&length, sizeof(length)) || !CreateStream(length, true, out)) {
    QV_TRACE_ERROR(TRACE_TRANSFER, TEXT("item window of %u bytes could not be begun"), length);
    Restore(p);
    return false;
  }
  m_byteCount += uint64_t(length) + ITEM_HEADER;
  return true;
}

// Counts the whole item as read when the window opens, however much of it the caller then reads.
bool CArchive::OpenItemStream(IDataStream** out) {
  *out = nullptr;
  uint64_t p = 0;
  if (!GetPosition(&p)) {
    return false;
  }
  uint8_t typeByte = 0;
  uint32_t length = 0;
  bool ok = ReadBytes(&typeByte, 1) && ReadBytes(&length, sizeof(length));
  if (ok && typeByte != static_cast<uint8_t>(ArchiveItemType::Binary)) {
    QV_TRACE_ERROR(TRACE_TYPE, TEXT("item type %u found where an item window was wanted"), unsigned(typeByte));
    ok = false;
  }
  if (!ok || !CreateStream(length, false, out)) {
    Restore(p);
    return false;
  }
  m_byteCount += uint64_t(length) + ITEM_HEADER;
  return true;
}

namespace {

// The open window of WriteItemThrough: its bytes go through the archive's own transfers, at the
// item's data start plus the window's position, until the item is closed.
class CArchiveItemStream : public CArchiveStream {
 public:
  // Starts at length 0 and may grow to 0xFFFFFFFF, the largest value the item's u32 length can
  // hold. With the item at 100, `start` is 105 and window position 20 lies at archive position
  // 125.
  CArchiveItemStream(CArchive* archive, uint64_t start)
      : CArchiveStream(0, 0xFFFFFFFFu), m_archive(archive), m_start(start) {}

  uint64_t Written() const { return m_length; }
  // A body may keep a reference to the window, while the archive is an object on the caller's
  // stack. After this, transfers fail instead of reaching the archive.
  void Close() { m_archive = nullptr; }

 protected:
  bool ReadAt(void* buffer, uint64_t count) override {
    // Positions the archive anew for each transfer, since moving within the window does not move
    // the archive.
    return m_archive != nullptr && m_archive->SetPosition(m_start + m_position) &&
           m_archive->ReadBytes(buffer, static_cast<uint32_t>(count));
  }
  bool WriteAt(const void* data, uint64_t count) override {
    return m_archive != nullptr && m_archive->SetPosition(m_start + m_position) &&
           m_archive->WriteBytes(data, static_cast<uint32_t>(count));
  }

 private:
  CArchive* m_archive;
  uint64_t m_start;
};

}  // namespace

// Writes a header with length 0, lets the body write the data, then goes back and fills in the
// real length.
bool CArchive::WriteOpenItem(bool (*body)(void*, IDataStream*), void* context) {
  uint64_t p = 0;
  if (m_mode != ArchiveMode::Write || !GetPosition(&p)) {
    QV_TRACE_ERROR(TRACE_MODE, TEXT("open item in an archive that reads or has no position"));
    return false;
  }
  uint8_t head[ITEM_HEADER] = {static_cast<uint8_t>(ArchiveItemType::Binary), 0, 0, 0, 0};
  CObjectPtr<IDataStream> stream;
  if (!WriteBytes(head, ITEM_HEADER) || !MakeArchiveWindow<CArchiveItemStream>(stream.Receive(), this, p + ITEM_HEADER)) {
    QV_TRACE_ERROR(TRACE_TRANSFER, TEXT("open item could not be begun"));
    Restore(p);
    return false;
  }
  auto* window = static_cast<CArchiveItemStream*>(stream.Get());
  bool ok = body(context, stream);
  window->Close();
  uint32_t length = static_cast<uint32_t>(window->Written());
  // p + 1 skips the type byte, and the last move is needed because writing the length leaves the
  // position at the start of the data. With p = 100 and 30 bytes of data, the length goes to 101
  // and the next item starts at 135.
  if (!ok || !SetPosition(p + 1) || !WriteBytes(&length, sizeof(length)) ||
      !SetPosition(p + ITEM_HEADER + length)) {
    QV_TRACE_ERROR(TRACE_TRANSFER, TEXT("open item of %u bytes could not be written"), length);
    Restore(p);
    return false;
  }
  m_byteCount += uint64_t(length) + ITEM_HEADER;
  return true;
}

// Counts into the caller's variable and not m_byteCount, so that a VARIANT can be measured or fail
// halfway without changing the archive's count.
bool CArchive::Put(const void* data, uint32_t count, uint64_t& counted) {
  if (!WriteBytes(data, count)) {
    return false;
  }
  counted += count;
  return true;
}

bool CArchive::Get(void* buffer, uint32_t count, uint64_t& counted) {
  if (!ReadBytes(buffer, count)) {
    return false;
  }
  counted += count;
  return true;
}

// Runs the same recursive writer twice, first on a dummy archive to learn the length that must
// precede the body, then on this one.
bool CArchive::WriteVariant(const VARIANT& value) {
  if (m_mode != ArchiveMode::Write) {
    QV_TRACE_ERROR(TRACE_MODE, TEXT("VARIANT write to an archive that reads"));
    return false;
  }
  uint64_t p = 0;
  if (!GetPosition(&p)) {
    return false;
  }
  uint64_t measured = 0;
  CDummyArchive dummy;
  // A value that cannot be persisted is refused here, before anything reaches this archive. A
  // VT_I4 measures 6 bytes, its VARTYPE and 4 of data, and makes an item of 11.
  if (!dummy.WriteVariantData(value, measured, 0) || measured > 0xFFFFFFFFu) {
    QV_TRACE_ERROR(TRACE_VARIANT_TYPE, TEXT("VARIANT of type 0x%04x cannot be written"), unsigned(value.vt));
    return false;
  }
  uint8_t typeByte = static_cast<uint8_t>(ArchiveItemType::Variant);
  uint32_t length = static_cast<uint32_t>(measured);
  uint64_t written = 0;
  // Both passes must give the same count, or the length already written would be wrong and the
  // next item would be looked for in the wrong place.
  if (!WriteBytes(&typeByte, 1) || !WriteBytes(&length, sizeof(length)) || !WriteVariantData(value, written, 0) ||
      written != measured) {
    QV_TRACE_ERROR(TRACE_VARIANT_LENGTH, TEXT("VARIANT item of %u bytes could not be written"), length);
    Restore(p);
    return false;
  }
  m_byteCount += measured + ITEM_HEADER;
  return true;
}

// `value` must be an initialised VARIANT, because the body reader clears it first. If the header
// is already wrong, it keeps its old contents.
bool CArchive::ReadVariant(VARIANT* value) {
  if (m_mode != ArchiveMode::Read) {
    QV_TRACE_ERROR(TRACE_MODE, TEXT("VARIANT read from an archive that writes"));
    return false;
  }
  uint64_t p = 0;
  if (!GetPosition(&p)) {
    return false;
  }
  uint8_t typeByte = 0;
  uint32_t length = 0;
  uint64_t read = 0;
  bool ok = ReadBytes(&typeByte, 1) && typeByte == static_cast<uint8_t>(ArchiveItemType::Variant) &&
            ReadBytes(&length, sizeof(length)) && HasRemaining(length) && ReadVariantData(value, read, 0);
  // The body finds its own end from its types and counts, so the stored length serves as a
  // cross-check; on a mismatch the value just read is thrown away.
  if (ok && read != length) {
    QV_TRACE_ERROR(TRACE_VARIANT_LENGTH, TEXT("VARIANT item says %u bytes, its body has %I64u"), length, read);
    VariantClear(value);
    ok = false;
  }
  if (!ok) {
    QV_TRACE_ERROR(TRACE_VARIANT_TYPE, TEXT("VARIANT item could not be read"));
    Restore(p);
    return false;
  }
  m_byteCount += uint64_t(length) + ITEM_HEADER;
  return true;
}

// Writes the VARTYPE and then a body that depends on it; array elements are written by the same
// method, each with its own VARTYPE.
bool CArchive::WriteVariantData(const VARIANT& value, uint64_t& counted, uint32_t depth) {
  if (!CanPersistAt(value, depth)) {
    QV_TRACE_ERROR(TRACE_VARIANT_TYPE, TEXT("VARIANT of type 0x%04x is not written"), unsigned(value.vt));
    return false;
  }
  VARTYPE vt = value.vt;
  if (!Put(&vt, sizeof(vt), counted)) {
    return false;
  }
  if (vt == VT_EMPTY) {
    return true;
  }
  if (uint32_t size = VariantScalarSize(vt); size != 0) {
    // The scalar members of the union share one address, so the first `size` bytes at llVal are
    // the value, whichever member is in use.
    return Put(&value.llVal, size, counted);
  }
  switch (vt) {
    // A DECIMAL covers the whole VARIANT, so these 16 bytes include the vt field; ReadVariantData
    // sets vt again after reading them.
    case VT_DECIMAL: return Put(&value.decVal, sizeof(DECIMAL), counted);
    case VT_BSTR: {
      // The byte length keeps embedded NULs and odd lengths. A null BSTR has length 0 and reads
      // back as an allocated empty string.
      uint32_t bytes = SysStringByteLen(value.bstrVal);
      return Put(&bytes, sizeof(bytes), counted) && Put(value.bstrVal, bytes, counted);
    }
    case VT_ARRAY | VT_UI1: {
      uint32_t count = value.parray->rgsabound[0].cElements;
      CArrayAccess access(value.parray);
      return access.Ok() && Put(&count, sizeof(count), counted) && Put(access.Data(), count, counted);
    }
    case VT_ARRAY | VT_VARIANT: {
      uint32_t count = value.parray->rgsabound[0].cElements;
      CArrayAccess access(value.parray);
      if (!access.Ok() || !Put(&count, sizeof(count), counted)) {
        return false;
      }
      const auto* elements = static_cast<const VARIANT*>(access.Data());
      for (uint32_t i = 0; i < count; ++i) {
        if (!WriteVariantData(elements[i], counted, depth + 1)) {
          return false;
        }
      }
      return true;
    }
    default: return false;
  }
}

// Sets vt after the data has arrived, so a failed read leaves a VARIANT that owns nothing.
// `counted` grows with the bytes read, for ReadVariant to compare with the item's length.
bool CArchive::ReadVariantData(VARIANT* value, uint64_t& counted, uint32_t depth) {
  VariantClear(value);
  VARTYPE vt = VT_EMPTY;
  if (!Get(&vt, sizeof(vt), counted)) {
    return false;
  }
  if (vt == VT_EMPTY) {
    return true;
  }
  if (uint32_t size = VariantScalarSize(vt); size != 0) {
    if (!Get(&value->llVal, size, counted)) {
      return false;
    }
    value->vt = vt;
    return true;
  }
  switch (vt) {
    case VT_DECIMAL:
      if (!Get(&value->decVal, sizeof(DECIMAL), counted)) {
        // A partial read may have overwritten vt with stored bytes. VariantInit resets it without
        // freeing, where VariantClear could take those bytes for a pointer to release.
        VariantInit(value);
        return false;
      }
      value->vt = VT_DECIMAL;
      return true;
    case VT_BSTR: {
      uint32_t bytes = 0;
      // The length is checked against what is left before a string of that size is allocated.
      if (!Get(&bytes, sizeof(bytes), counted) || !HasRemaining(bytes)) {
        QV_TRACE_ERROR(TRACE_TRUNCATED, TEXT("string in a VARIANT runs past the end of the archive"));
        return false;
      }
      BSTR text = SysAllocStringByteLen(nullptr, bytes);
      if (text == nullptr) {
        QV_TRACE_ERROR(TRACE_ALLOCATION, TEXT("string of %u bytes could not be had"), bytes);
        return false;
      }
      if (!Get(text, bytes, counted)) {
        SysFreeString(text);
        return false;
      }
      value->bstrVal = text;
      value->vt = VT_BSTR;
      return true;
    }
    case VT_ARRAY | VT_UI1: return ReadByteArray(value, counted);
    case VT_ARRAY | VT_VARIANT: return ReadVariantArray(value, counted, depth);
    default:
      // Objects included: nothing in saved data chooses a class to create.
      QV_TRACE_ERROR(TRACE_VARIANT_TYPE, TEXT("VARIANT of type 0x%04x is not read"), unsigned(vt));
      return false;
  }
}

bool CArchive::ReadByteArray(VARIANT* value, uint64_t& counted) {
  uint32_t count = 0;
  if (!Get(&count, sizeof(count), counted) || !HasRemaining(count)) {
    QV_TRACE_ERROR(TRACE_TRUNCATED, TEXT("byte array runs past the end of the archive"));
    return false;
  }
  // A zero-element array, which the writer writes, reads back as an empty one.
  CArrayOwner owner{SafeArrayCreateVector(VT_UI1, 0, count)};
  if (owner.psa == nullptr) {
    QV_TRACE_ERROR(TRACE_ALLOCATION, TEXT("byte array of %u elements could not be had"), count);
    return false;
  }
  {
    // The inner scope ends the lock before the array passes to `value`, and on failure before the
    // owner destroys it.
    CArrayAccess access(owner.psa);
    if (!access.Ok() || !Get(access.Data(), count, counted)) {
      return false;
    }
  }
  value->parray = owner.psa;
  value->vt = VT_ARRAY | VT_UI1;
  // From here the array belongs to `value`; without this line the owner would destroy it on
  // return.
  owner.psa = nullptr;
  return true;
}

bool CArchive::ReadVariantArray(VARIANT* value, uint64_t& counted, uint32_t depth) {
  // The check below is a lower bound: a count of 1000 needs at least 2000 more bytes. Elements can
  // still run out later, which the loop notices.
  uint32_t count = 0;
  // Every element takes at least its two-byte VARTYPE (VT_EMPTY has nothing more).
  if (!Get(&count, sizeof(count), counted) || !HasRemaining(uint64_t(count) * sizeof(VARTYPE))) {
    QV_TRACE_ERROR(TRACE_TRUNCATED, TEXT("VARIANT array runs past the end of the archive"));
    return false;
  }
  // Stops before any element is read, which bounds the recursion between this method and
  // ReadVariantData whatever the data says.
  if (depth >= MAX_VALUE_NESTING) {
    QV_TRACE_ERROR(TRACE_NESTING, TEXT("VARIANT arrays nested more than %u deep are not read"),
                   unsigned(MAX_VALUE_NESTING));
    return false;
  }
  // On an early return its destructor clears the elements gathered so far.
  CVariantRun elements;
  for (uint32_t i = 0; i < count; ++i) {
    VARIANT element;
    VariantInit(&element);
    if (!ReadVariantData(&element, counted, depth + 1)) {
      VariantClear(&element);
      return false;
    }
    // Append has taken over the element whether or not it succeeds, so it is not cleared here.
    if (!elements.Append(element)) {
      QV_TRACE_ERROR(TRACE_ALLOCATION, TEXT("VARIANT array: element %u could not be kept"), i);
      return false;
    }
  }
  SAFEARRAY* psa = elements.HandOver();
  if (psa == nullptr) {
    QV_TRACE_ERROR(TRACE_ALLOCATION, TEXT("VARIANT array of %u elements could not be had"), count);
    return false;
  }
  value->parray = psa;
  value->vt = VT_ARRAY | VT_VARIANT;
  return true;
}

}  // namespace qv
