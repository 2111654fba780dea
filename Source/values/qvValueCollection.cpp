/*
 * Reads and writes typed values by 64-bit key on top of two lookups a derived collection supplies,
 * FindValue and FindOrAddValue. A get takes the lock, finds the entry and copies its payload out;
 * when the kind differs, GetConvertedValue puts a converted copy in m_scratch and the get reads
 * that instead. A set takes the lock, obtains a payload of the right kind, mostly through
 * PrepareValue, and fills it. Pointers to stored values and to the scratch are good just while the
 * lock is held, so results are copied out under it.
 */
#include "qvValueCollection.h"

#include <emmintrin.h>

#include <cstring>

#include "qvExceptionInfo.h"
#include "qvCriticalSection.h"
#include "qvStringConvert.h"
#include "qvTrace.h"
#include "qvValueCollectionConvert.h"

namespace qv {
namespace {

// The codes count up from 2121, so TRACE_COPY_ENTRY is 2128. Adding a code anywhere but at the end
// renumbers those after it.
enum : UINT {
  TRACE_NO_CONVERT = 2121,
  TRACE_CONVERT_FAILED,
  TRACE_NULL_BUFFER,
  TRACE_BUFFER_SMALL,
  TRACE_VARIANT_COPY,
  TRACE_SET_REFUSED,
  TRACE_SET_FAILED,
  TRACE_COPY_ENTRY,
};

// The units before the terminator, eight compared per step: the scan of a set text is most of
// the cost of setting it. The steps read aligned blocks of 16 bytes, which never cross a page, so
// the bytes read past the terminator are in memory that is mapped; the sanitizers do not see them.
__attribute__((no_sanitize("address", "thread"))) size_t WideLength(const WCHAR* text) {
  // The two mask bits per unit and the 16-bit compares below hold for two-byte units alone.
  static_assert(sizeof(WCHAR) == 2);
  const uintptr_t start = reinterpret_cast<uintptr_t>(text);
  if ((start & 1) != 0) {  // no whole units in an aligned block: one unit per step
    size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
  }
  const __m128i zero = _mm_setzero_si128();
  // Bytes between the start of the aligned block and the text: an even number from 0 to 14.
  const uintptr_t skipped = start & 15;
  const __m128i* block = reinterpret_cast<const __m128i*>(start - skipped);
  // Two mask bits per unit; those of the units before the text are dropped.
  unsigned mask = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(block), zero))) >> skipped << skipped;
  // There is no upper bound: the text must have a terminator, as a zero unit is what ends the
  // loop.
  while (mask == 0) {
    ++block;
    mask = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(block), zero)));
  }
  // The lowest set bit is the byte offset of the first zero unit in the block. For a text at
  // 0x1006 with its terminator at 0x100C, the block is 0x1000, the bit is 12, and (0x1000 + 12 -
  // 0x1006) / 2 gives 3 units.
  return (reinterpret_cast<uintptr_t>(block) + unsigned(__builtin_ctz(mask)) - start) / sizeof(WCHAR);
}

// The text a set stores, measured before the lock is taken.
size_t SetTextLength(const WCHAR* text) { return text == nullptr ? 0 : WideLength(text); }

// CStringConvert::Copy of a text of `length` units (a null text empties the string). Text that
// fits the string's buffer is copied without the exception record, as it cannot throw.
bool CopyWideText(const WCHAR* text, size_t length, CStringW& out) {
  if (text == nullptr) {
    out.Empty();
    return true;
  }
  if (length <= size_t(out.GetAllocLength())) {
    // GetBufferSetLength sets the length and the terminator, so just the units themselves are
    // copied. The cast loses nothing, since length is at most GetAllocLength, an int.
    std::memcpy(out.GetBufferSetLength(static_cast<int>(length)), text, length * sizeof(WCHAR));
    return true;
  }
  CExceptionInfo info;
  try {
    // CStringW keeps its length in an int, so a longer text would come out of the cast below with
    // a wrong length.
    if (length > 0x7FFFFFFFu) AtlThrow(E_INVALIDARG);
    out.SetString(text, static_cast<int>(length));
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    out.Empty();  // a failed set leaves the text empty, as one that was emptied first
    return false;
  }
  return true;
}

}  // namespace

// No get clears the scratch value after use, so the last converted copy, perhaps a large one, may
// still be in it here.
CValueCollection::~CValueCollection() { m_scratch.Clear(); }

// Inline: every typed get starts here, and most find the kind they want.
inline bool CValueCollection::GetTypedValue(uint64_t key, ValueType wanted, CValue** used) {
  CValue* stored = nullptr;
  // Not quiet: a get of a missing key is traced by the lookup, unlike the probing lookups of the
  // setters.
  if (!FindValue(key, &stored, false)) {
    return false;
  }
  if (stored->GetType() == wanted) {
    *used = stored;
    return true;
  }
  // From here *used may point at m_scratch, which the next converting get overwrites; the caller
  // must finish with it before releasing the lock.
  return GetConvertedValue(key, *stored, wanted, used);
}

bool CValueCollection::GetConvertedValue(uint64_t key, CValue& stored, ValueType wanted, CValue** used) {
  // With its last argument true, Convert is asked about the stored value without changing it. A
  // pair of kinds that cannot convert is thus refused before the cost of a copy.
  if (!m_autoConvert || !CValue::Convert(stored, wanted, true)) {
    QV_TRACE_ERROR(TRACE_NO_CONVERT, TEXT("key %I64u holds kind %u, not %u"), key, unsigned(stored.GetType()),
                   unsigned(wanted));
    return false;
  }
  // The stored value never changes: the conversion runs on a copy.
  if (!CValue::Copy(m_scratch, stored, false) || !CValue::Convert(m_scratch, wanted, false)) {
    // *used is left unwritten on failure, so whatever the scratch holds by now is not handed out.
    QV_TRACE_ERROR(TRACE_CONVERT_FAILED, TEXT("key %I64u: conversion to kind %u failed"), key, unsigned(wanted));
    return false;
  }
  *used = &m_scratch;
  return true;
}

// Both paths end with an empty payload of the wanted kind, so a setter that fails afterwards has
// already lost the old value.
bool CValueCollection::PrepareValue(uint64_t key, ValueType kind, CValue** out) {
  CValue* value = nullptr;
  // A value already of this kind is emptied in place, so that its string keeps its buffer.
  if (FindValue(key, &value, true) && value->GetType() == kind && value->EmptyPayload()) {
    // FindValue does not mark the collection, while FindOrAddValue on the other path does so
    // itself.
    MarkDirty();
    *out = value;
    return true;
  }
  // Reached for a missing key, a value of another kind, or a payload that could not be emptied.
  // FindOrAddValue hands back an Empty value, and SetType then gives it the payload the setter
  // fills.
  if (!FindOrAddValue(key, &value) || !value->SetType(kind)) {
    QV_TRACE_ERROR(TRACE_SET_FAILED, TEXT("key %I64u: value of kind %u could not be prepared"), key, unsigned(kind));
    return false;
  }
  *out = value;
  return true;
}

bool CValueCollection::Exists(uint64_t key) {
  CCriticalSectionGuard guard(m_lock);
  CValue* value = nullptr;
  // Quiet, since a missing key is an ordinary answer to this question and not an error.
  return FindValue(key, &value, true);
}

uint64_t CValueCollection::GetSize(uint64_t key) {
  CCriticalSectionGuard guard(m_lock);
  CValue* value = nullptr;
  // A missing key gives 0, as an empty binary value does; Exists tells the two apart.
  return FindValue(key, &value, false) ? value->GetSize() : 0;
}

ValueType CValueCollection::GetType(uint64_t key) {
  CCriticalSectionGuard guard(m_lock);
  CValue* value = nullptr;
  // A missing key reads as Empty, the same answer as a stored value of that kind.
  return FindValue(key, &value, false) ? value->GetType() : ValueType::Empty;
}

bool CValueCollection::GetAutoConvert() {
  CCriticalSectionGuard guard(m_lock);
  return m_autoConvert;
}

// With the flag off, a get of another kind than the stored one fails in GetConvertedValue. Stored
// values are not touched either way.
bool CValueCollection::SetAutoConvert(bool autoConvert) {
  CCriticalSectionGuard guard(m_lock);
  m_autoConvert = autoConvert;
  return true;
}

bool CValueCollection::GetDeepCopy() {
  CCriticalSectionGuard guard(m_lock);
  return m_deepCopy;
}

// The flag is read at the moment of each GetObject and SetObject, so changing it does not alter
// objects stored earlier.
bool CValueCollection::SetDeepCopy(bool deepCopy) {
  CCriticalSectionGuard guard(m_lock);
  m_deepCopy = deepCopy;
  return true;
}

// The dirty flag is assigned, not merged: one that was true here becomes false when the other's is
// false. Do this before any change that must leave this collection dirty.
void CValueCollection::CopyFlagsFrom(const CValueCollection& other) {
  m_autoConvert = other.m_autoConvert;
  m_deepCopy = other.m_deepCopy;
  m_dirty = other.m_dirty;
}

bool CValueCollection::GetObject(uint64_t key, IObject** out) {
  CCriticalSectionGuard guard(m_lock);
  CValue* value = nullptr;
  if (!GetTypedValue(key, ValueType::Object, &value)) {
    return false;
  }
  // The copy is made before the guard ends, because the cell belongs to the stored or scratch
  // value.
  return CValue::CopyObject(*value->ObjectCell(), out, m_deepCopy);
}

bool CValueCollection::GetVariant(uint64_t key, VARIANT* out) {
  CCriticalSectionGuard guard(m_lock);
  CValue* value = nullptr;
  if (!GetTypedValue(key, ValueType::Variant, &value)) {
    return false;
  }
  // The caller must pass an initialised VARIANT, as VariantClear reads its type to release what it
  // holds. A failed lookup returns earlier and leaves *out as it was.
  VariantClear(out);
  HRESULT hr = VariantCopyInd(out, value->Variant());
  if (FAILED(hr)) {
    QV_TRACE_ERROR(TRACE_VARIANT_COPY, TEXT("key %I64u: VariantCopyInd failed 0x%08x"), key, static_cast<uint32_t>(hr));
    return false;
  }
  return true;
}

// The size needed is reported before the capacity is checked, so a call with too small a buffer
// serves to ask for the size. GetStringValueA relies on this.
bool CValueCollection::GetBytes(uint64_t key, ValueType kind, void* buffer, size_t capacity, size_t* outSize) {
  if (outSize != nullptr) {
    *outSize = 0;
  }
  // This comes before the lookup, so *outSize stays 0: asking for a size takes a real buffer of at
  // least one byte.
  if (buffer == nullptr || capacity == 0) {
    QV_TRACE_ERROR(TRACE_NULL_BUFFER, TEXT("key %I64u: no buffer to read into"), key);
    return false;
  }
  CCriticalSectionGuard guard(m_lock);
  CValue* value = nullptr;
  if (!GetTypedValue(key, kind, &value)) {
    return false;
  }
  // The value's size (GetSize) of the three kinds, without its switch over every kind.
  const void* data = nullptr;
  size_t needed = 0;
  switch (kind) {
    case ValueType::StringA:
      data = value->StringA()->GetString();
      // The terminator counts: "abc" needs 4 bytes here.
      needed = size_t(value->StringA()->GetLength()) + 1;
      break;
    case ValueType::StringW:
      data = value->StringW()->GetString();
      // The size is in bytes with the terminator, so "abc" needs (3 + 1) * 2 = 8.
      needed = (size_t(value->StringW()->GetLength()) + 1) * sizeof(WCHAR);
      break;
    // Stands for Binary, as the three getters below pass no other kind. A new kind needs a case of
    // its own, or its payload would be read as a CMemory.
    default:
      data = value->Binary()->GetData();
      needed = value->Binary()->GetSize();
      break;
  }
  if (outSize != nullptr) {
    *outSize = needed;
  }
  // Text is not cut to fit: on a short buffer nothing is copied.
  if (capacity < needed) {
    QV_TRACE_ERROR(TRACE_BUFFER_SMALL, TEXT("key %I64u: %Iu bytes needed, %Iu given"), key, needed, capacity);
    return false;
  }
  // An empty binary value succeeds with size 0; memcpy may not be given a null pointer even for
  // zero bytes.
  if (needed != 0) {
    std::memcpy(buffer, data, needed);
  }
  return true;
}

bool CValueCollection::GetBinary(uint64_t key, void* buffer, size_t capacity, size_t* outSize) {
  return GetBytes(key, ValueType::Binary, buffer, capacity, outSize);
}

// Capacity counts bytes, not characters: an array of 8 WCHAR is passed as 16.
bool CValueCollection::GetStringW(uint64_t key, WCHAR* buffer, size_t capacityBytes, size_t* outBytes) {
  return GetBytes(key, ValueType::StringW, buffer, capacityBytes, outBytes);
}

bool CValueCollection::GetStringA(uint64_t key, char* buffer, size_t capacityBytes, size_t* outBytes) {
  return GetBytes(key, ValueType::StringA, buffer, capacityBytes, outBytes);
}

bool CValueCollection::GetValue16(uint64_t key, Block16* out) {
  CCriticalSectionGuard guard(m_lock);
  CValue* value = nullptr;
  if (!GetTypedValue(key, ValueType::Value16, &value)) {
    return false;
  }
  *out = *value->Value16();
  return true;
}

bool CValueCollection::GetGuid(uint64_t key, GUID* out) {
  CCriticalSectionGuard guard(m_lock);
  CValue* value = nullptr;
  if (!GetTypedValue(key, ValueType::Guid, &value)) {
    return false;
  }
  *out = *value->Guid();
  return true;
}

// T is deduced from the pointer and selects the kind, uint32_t giving DWord, for example, so
// changing a parameter's type changes the kind that is read. As *this is the base class here,
// FindValue is a virtual call.
bool CValueCollection::GetDouble(uint64_t key, double* out) { return GetScalarIn(*this, key, out); }
bool CValueCollection::GetUInt64(uint64_t key, uint64_t* out) { return GetScalarIn(*this, key, out); }
bool CValueCollection::GetInt64(uint64_t key, int64_t* out) { return GetScalarIn(*this, key, out); }
bool CValueCollection::GetDWORD(uint64_t key, uint32_t* out) { return GetScalarIn(*this, key, out); }
bool CValueCollection::GetLong(uint64_t key, int32_t* out) { return GetScalarIn(*this, key, out); }
bool CValueCollection::GetWORD(uint64_t key, uint16_t* out) { return GetScalarIn(*this, key, out); }
bool CValueCollection::GetShort(uint64_t key, int16_t* out) { return GetScalarIn(*this, key, out); }
bool CValueCollection::GetBYTE(uint64_t key, uint8_t* out) { return GetScalarIn(*this, key, out); }
bool CValueCollection::GetChar(uint64_t key, int8_t* out) { return GetScalarIn(*this, key, out); }

bool CValueCollection::GetBool(uint64_t key, bool* out) { return GetScalarIn(*this, key, out); }

bool CValueCollection::SetObject(uint64_t key, IObject* object) {
  // Refused before PrepareValue runs, so an entry already under the key keeps its value. The other
  // null checks in the setters stand first for the same reason.
  if (object == nullptr) {
    QV_TRACE_ERROR(TRACE_SET_REFUSED, TEXT("key %I64u: null object refused"), key);
    return false;
  }
  CCriticalSectionGuard guard(m_lock);
  CValue* value = nullptr;
  if (!PrepareValue(key, ValueType::Object, &value)) {
    return false;
  }
  return CValue::CopyObject(object, value->ObjectCell(), m_deepCopy);
}

bool CValueCollection::SetVariant(uint64_t key, const VARIANT* source) {
  if (source == nullptr) {
    QV_TRACE_ERROR(TRACE_SET_REFUSED, TEXT("key %I64u: null VARIANT refused"), key);
    return false;
  }
  CCriticalSectionGuard guard(m_lock);
  CValue* value = nullptr;
  if (!PrepareValue(key, ValueType::Variant, &value)) {
    return false;
  }
  // A by-reference source is followed, so the entry holds the value itself and not a pointer into
  // the caller's memory.
  HRESULT hr = VariantCopyInd(value->Variant(), source);
  if (FAILED(hr)) {
    QV_TRACE_ERROR(TRACE_VARIANT_COPY, TEXT("key %I64u: VariantCopyInd failed 0x%08x"), key, static_cast<uint32_t>(hr));
    return false;
  }
  return true;
}

bool CValueCollection::SetBinary(uint64_t key, const void* data, size_t size) {
  // Pointer and size must be both given or both absent: (null, 0) stores an empty binary value,
  // while (null, 5) and (p, 0) are refused.
  if ((data == nullptr) != (size == 0)) {
    QV_TRACE_ERROR(TRACE_SET_REFUSED, TEXT("key %I64u: binary of %Iu bytes at %p refused"), key, size, data);
    return false;
  }
  CCriticalSectionGuard guard(m_lock);
  CValue* value = nullptr;
  // As many bytes as the value holds already go into its block: the memory ends as an
  // assignment would leave it, without a new block.
  if (size != 0 && FindValue(key, &value, true) && value->GetType() == ValueType::Binary) {
    CMemory& memory = *value->Binary();
    // Memory of another kind or size goes the long way through PrepareValue and Assign.
    if (memory.GetSize() == size &&
        (memory.GetKind() == MemoryKind::General || memory.GetKind() == MemoryKind::Inline)) {
      // memmove, because data may point into the very block being overwritten.
      std::memmove(memory.GetData(), data, size);
      MarkDirty();
      return true;
    }
  }
  if (!PrepareValue(key, ValueType::Binary, &value)) {
    return false;
  }
  // For size 0 the empty payload from PrepareValue is already the result.
  if (size != 0 && !value->Binary()->Assign(data, size)) {
    QV_TRACE_ERROR(TRACE_SET_FAILED, TEXT("key %I64u: %Iu bytes could not be stored"), key, size);
    return false;
  }
  return true;
}

bool CValueCollection::SetStringW(uint64_t key, const WCHAR* text) {
  // Measuring outside the lock keeps other threads waiting less, but the caller must not change
  // the text until the call returns.
  const size_t length = SetTextLength(text);
  CCriticalSectionGuard guard(m_lock);
  CValue* value = nullptr;
  // A text replaces the whole string: one already there is not emptied first.
  if (FindValue(key, &value, true) && value->GetType() == ValueType::StringW) {
    // PrepareValue is skipped on this path, so the mark it would have made is set here.
    MarkDirty();
  } else if (!PrepareValue(key, ValueType::StringW, &value)) {
    return false;
  }
  // A null text stores an empty string and does not remove the key.
  return CopyWideText(text, length, *value->StringW());
}

bool CValueCollection::SetStringA(uint64_t key, const char* text) {
  CCriticalSectionGuard guard(m_lock);
  CValue* value = nullptr;
  // Narrow text takes no shortcut: an existing string is emptied by PrepareValue before CopyA
  // fills it.
  return PrepareValue(key, ValueType::StringA, &value) && CStringConvert::CopyA(text, *value->StringA());
}

bool CValueCollection::SetValue16(uint64_t key, const Block16* source) {
  if (source == nullptr) {
    QV_TRACE_ERROR(TRACE_SET_REFUSED, TEXT("key %I64u: null block refused"), key);
    return false;
  }
  CCriticalSectionGuard guard(m_lock);
  CValue* value = nullptr;
  if (!PrepareValue(key, ValueType::Value16, &value)) {
    return false;
  }
  *value->Value16() = *source;
  return true;
}

bool CValueCollection::SetGuid(uint64_t key, const GUID* source) {
  if (source == nullptr) {
    QV_TRACE_ERROR(TRACE_SET_REFUSED, TEXT("key %I64u: null GUID refused"), key);
    return false;
  }
  CCriticalSectionGuard guard(m_lock);
  CValue* value = nullptr;
  if (!PrepareValue(key, ValueType::Guid, &value)) {
    return false;
  }
  *value->Guid() = *source;
  return true;
}

// The setters replace whatever kind the key held: SetDWORD on a text entry leaves a DWord. The
// type of v selects the kind, as in the getters.
bool CValueCollection::SetDouble(uint64_t key, double v) { return SetScalarIn(*this, key, v); }
bool CValueCollection::SetUInt64(uint64_t key, uint64_t v) { return SetScalarIn(*this, key, v); }
bool CValueCollection::SetInt64(uint64_t key, int64_t v) { return SetScalarIn(*this, key, v); }
bool CValueCollection::SetDWORD(uint64_t key, uint32_t v) { return SetScalarIn(*this, key, v); }
bool CValueCollection::SetLong(uint64_t key, int32_t v) { return SetScalarIn(*this, key, v); }
bool CValueCollection::SetWORD(uint64_t key, uint16_t v) { return SetScalarIn(*this, key, v); }
bool CValueCollection::SetShort(uint64_t key, int16_t v) { return SetScalarIn(*this, key, v); }
bool CValueCollection::SetBYTE(uint64_t key, uint8_t v) { return SetScalarIn(*this, key, v); }
bool CValueCollection::SetChar(uint64_t key, int8_t v) { return SetScalarIn(*this, key, v); }
bool CValueCollection::SetBool(uint64_t key, bool v) { return SetScalarIn(*this, key, v); }

bool CValueCollection::CopyEntryFrom(IValueCollection* source, uint64_t key, ValueType kind, CValue& target) {
  // This lock is held across the calls into the source, so locks the source takes are nested
  // inside it.
  CCriticalSectionGuard guard(m_lock);
  // The kind is set first, as the accessors used below refer to the payload of that kind.
  if (!target.SetType(kind)) {
    QV_TRACE_ERROR(TRACE_COPY_ENTRY, TEXT("key %I64u: kind %u could not be set"), key, unsigned(kind));
    return false;
  }
  bool ok = true;
  CExceptionInfo info;
  try {
    switch (kind) {
      case ValueType::Empty: break;
      case ValueType::Bool: {
        // The payload is a byte and GetBool writes a bool, so the result passes through a local.
        bool b = false;
        ok = source->GetBool(key, &b);
        target.BoolByte() = b ? 1 : 0;
        break;
      }
      case ValueType::Char: ok = source->GetChar(key, &target.Char()); break;
      case ValueType::Byte: ok = source->GetBYTE(key, &target.Byte()); break;
      case ValueType::Short: ok = source->GetShort(key, &target.Short()); break;
      case ValueType::Word: ok = source->GetWORD(key, &target.Word()); break;
      case ValueType::Long: ok = source->GetLong(key, &target.Long()); break;
      case ValueType::DWord: ok = source->GetDWORD(key, &target.DWord()); break;
      case ValueType::Int64: ok = source->GetInt64(key, &target.Int64()); break;
      case ValueType::UInt64: ok = source->GetUInt64(key, &target.UInt64()); break;
      case ValueType::Double: ok = source->GetDouble(key, &target.Double()); break;
      case ValueType::Guid: ok = source->GetGuid(key, target.Guid()); break;
      case ValueType::Value16: ok = source->GetValue16(key, target.Value16()); break;
      // Text and binary have no fixed size, so these helpers ask the source for it before they
      // read.
      case ValueType::StringA: ok = GetStringValueA(source, key, *target.StringA()); break;
      case ValueType::StringW: ok = GetStringValueW(source, key, *target.StringW()); break;
      case ValueType::Binary: ok = GetBinaryValue(source, key, *target.Binary()); break;
      case ValueType::Variant: ok = source->GetVariant(key, target.Variant()); break;
      case ValueType::Object: {
        CObjectPtr<IObject> object;
        // The source's DeepCopy flag decides how the object is copied, not the flag of this
        // collection.
        ok = source->GetObject(key, object.Receive()) &&
             CValue::CopyObject(object, target.ObjectCell(), source->GetDeepCopy());
        break;
      }
    }
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    ok = false;
  }
  // Marked even when the read failed, since SetType has already replaced what target held.
  MarkDirty();
  if (!ok) {
    QV_TRACE_ERROR(TRACE_COPY_ENTRY, TEXT("key %I64u: entry of kind %u could not be copied"), key, unsigned(kind));
    // Drops a partly read payload, so that a failed copy does not leave half a value behind.
    target.Clear();
    return false;
  }
  return true;
}

}  // namespace qv
