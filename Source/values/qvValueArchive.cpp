// Saving and loading values and the start of every collection's saved form.
#include <cstring>

#include "qvArchive.h"
#include "qvArchiveSpan.h"
#include "qvBuiltInObjects.h"
#include "qvCriticalSection.h"
#include "qvExceptionInfo.h"
#include "qvPersistable.h"
#include "qvStringObject.h"
#include "qvTrace.h"
#include "qvValue.h"
#include "qvValueCollection.h"
#include "qvValueNesting.h"

namespace qv {
namespace {

// Writes tagged values to an archive as a kind item followed by a payload item, and reads them
// back, by two routes that must agree on every byte. Save and Load go item by item through the
// archive and take every kind. The in-place route fills room reserved in one step, or reads from a
// span of bytes, and answers false for what it cannot do, leaving archive or span where it stood
// so that the first route can take over. Objects are saved as class id plus their own form and are
// made again by the owning collection, whose version and flags also have both routes.
enum : UINT {
  // Only the first id has a number and the rest count up from it, so TRACE_CREATE is 21469. An id
  // put in the middle renumbers those after it.
  TRACE_SAVE_KIND = 21460,
  TRACE_SAVE_PAYLOAD,
  TRACE_SAVE_OBJECT,
  TRACE_LOAD_KIND,
  TRACE_LOAD_PAYLOAD,
  TRACE_LOAD_OBJECT,
  TRACE_NESTING,
  TRACE_COLLECTION_SAVE,
  TRACE_COLLECTION_LOAD,
  TRACE_CREATE,
};

// Both ways of loading a collection accept this number only, so raising it makes them refuse
// everything saved under the number before.
constexpr int32_t COLLECTION_VERSION = 1;

// The item under which each kind from Bool to Variant saves its payload.
ArchiveItemType ItemTypeOf(ValueType kind) {
  switch (kind) {
    case ValueType::Bool: return ArchiveItemType::Bool;
    case ValueType::Char: return ArchiveItemType::Char;
    case ValueType::Byte: return ArchiveItemType::Byte;
    case ValueType::Short: return ArchiveItemType::Short;
    case ValueType::Word: return ArchiveItemType::Word;
    case ValueType::Long: return ArchiveItemType::Long;
    case ValueType::DWord: return ArchiveItemType::DWord;
    case ValueType::Int64: return ArchiveItemType::Int64;
    case ValueType::UInt64: return ArchiveItemType::UInt64;
    case ValueType::Double: return ArchiveItemType::Double;
    case ValueType::Guid: return ArchiveItemType::Guid;
    case ValueType::Value16: return ArchiveItemType::Value16;
    case ValueType::StringA: return ArchiveItemType::StringA;
    case ValueType::StringW: return ArchiveItemType::StringW;
    case ValueType::Binary: return ArchiveItemType::Binary;
    // Empty, Object and numbers past the last kind end here too, so a caller must have dealt with
    // those before it uses the result.
    default: return ArchiveItemType::Variant;
  }
}

// The object saves itself once, straight into its item: no size is measured ahead, which would
// save every nested object again at each level above it.
bool SaveObject(IObject* object, CArchive& archive) {
  // An object can be saved only if it answers for IID_IPersistable and can name its class. Both
  // are settled before the first write, so an object without them adds no item after the kind.
  CObjectPtr<IPersistable> persistable;
  GUID classId{};
  if (object == nullptr || Failed(persistable.QueryFrom(object, IID_IPersistable)) || !persistable ||
      !persistable->GetClassId(&classId)) {
    QV_TRACE_ERROR(TRACE_SAVE_OBJECT, TEXT("object value cannot be saved"));
    return false;
  }
  // The class id goes first because LoadObject must create the object before it can hand it the
  // stream of the second item.
  if (!archive.Write(ArchiveItemType::Binary, &classId, sizeof(classId)) ||
      !archive.WriteItemThrough([&](IDataStream* window) { return persistable->Save(window); })) {
    QV_TRACE_ERROR(TRACE_SAVE_OBJECT, TEXT("object value could not be saved"));
    return false;
  }
  return true;
}

// Reads the two items SaveObject wrote: the class id, from which the owner makes the object in
// `cell`, then the item the object loads itself from. After a failure the cell may still hold an
// object that is not loaded or only partly loaded; it stays with the value until that is cleared
// or loaded again.
bool LoadObject(IObject** cell, CValueCollection& owner, CArchive& archive) {
  // Objects inside objects recurse through their own loads: bounded.
  CValueNestingGuard nesting;
  if (!nesting.Entered()) {
    QV_TRACE_ERROR(TRACE_NESTING, TEXT("objects nested more than %u deep are not loaded"), unsigned(MAX_VALUE_NESTING));
    return false;
  }
  GUID classId{};
  CObjectPtr<IPersistable> persistable;
  CObjectPtr<IDataStream> window;
  // The order of this chain matters: CreateObjectById fills the cell, the cell gives the
  // interface, and the item's stream is opened only once there is an object to read it.
  if (!archive.ReadBinary(&classId, sizeof(classId)) || !owner.CreateObjectById(classId, cell) || *cell == nullptr ||
      Failed(persistable.QueryFrom(*cell, IID_IPersistable)) || !persistable ||
      !archive.OpenItemStream(window.Receive()) || !persistable->Load(window)) {
    QV_TRACE_ERROR(TRACE_LOAD_OBJECT, TEXT("object value could not be loaded"));
    return false;
  }
  // The object's own Load may report success although the guard refused a load, so the guard is
  // asked as well before this one counts as good.
  return !CValueNestingGuard::Refused();
}

// The number of characters before the first NUL in the first `length` of `text`: what a reader of
// the NUL-terminated text sees.
uint32_t UnitsBeforeNul(const char* text, size_t length) {
  // For the five characters a, b, NUL, c, d the answer is 2; without a NUL it is `length`, so text
  // that lacks a terminator is taken whole and never read past its end.
  const void* nul = std::memchr(text, 0, length);
  return static_cast<uint32_t>(nul != nullptr ? static_cast<const char*>(nul) - text : length);
}

// The same count for units of either width. `length` is in units, not bytes, and a `unitSize`
// other than 1 is read as 16-bit units.
uint32_t UnitsBeforeNul(const uint8_t* units, size_t length, size_t unitSize) {
  if (unitSize == 1) return UnitsBeforeNul(reinterpret_cast<const char*>(units), length);
  size_t i = 0;
  // The bytes may lie at any alignment in an archive.
  for (uint16_t unit = 1; i < length; ++i) {
    std::memcpy(&unit, units + i * sizeof(unit), sizeof(unit));
    if (unit == 0) break;
  }
  return static_cast<uint32_t>(i);
}

// Makes `out` exactly `units` long. The length is passed explicitly because the item's bytes need
// not have a NUL after the last unit.
template <class TString, class TChar>
void CopyStringItem(TString& out, const uint8_t* data, uint32_t units) {
  if constexpr (sizeof(TChar) == 1) {
    out.SetString(reinterpret_cast<const TChar*>(data), static_cast<int>(units));
  } else {
    // Wide units may lie at any alignment: copied as bytes.
    TChar* buffer = out.GetBufferSetLength(static_cast<int>(units));
    if (units != 0) std::memcpy(buffer, data, units * sizeof(TChar));
  }
}

// Turns the bytes of a string item into the string's text, cut at the first NUL. A wide item of 10
// bytes is 5 units; if the third is NUL, 2 units are kept. A false return for a bad length leaves
// `out` untouched, while one after an exception leaves it empty.
template <class TString, class TChar>
bool AssignStringItemOf(TString& out, const uint8_t* data, uint32_t length) {
  // A wide item must have an even number of bytes, and the unit count must fit the int that
  // CString takes as a length.
  if (length % sizeof(TChar) != 0 || length / sizeof(TChar) > 0x7FFFFFFFu) {
    return false;  // the archive's read refuses it, with its trace
  }
  uint32_t units = UnitsBeforeNul(data, length / sizeof(TChar), sizeof(TChar));
  // Text that fits the string's buffer is copied without the exception record: nothing is
  // allocated, so nothing throws.
  if (units <= uint32_t(out.GetAllocLength())) {
    CopyStringItem<TString, TChar>(out, data, units);
    return true;
  }
  // Growing the string can throw when memory is short. The exception ends here as a false return,
  // so callers can treat it like any other item they could not take.
  CExceptionInfo info;
  try {
    CopyStringItem<TString, TChar>(out, data, units);
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    out.Empty();
    return false;
  }
  return true;
}

// True for Empty and also for numbers past the last kind, so callers pair it with
// IsValidValueType. Object is handled ahead of this test, since a string object does have an
// in-place form.
bool HasInPlaceForm(ValueType kind) { return kind != ValueType::Variant && kind != ValueType::Object; }

// An Object value that holds a string, in place: its class id item, then the string's item. The
// string is made by the owner, as any object is, and loads itself from the item's bytes. Any
// other object, or a string saved in a form the string does not read in place, goes through the
// archive's reads.
bool LoadStringObjectInPlace(CValue& value, CValueCollection& owner, CArchiveSpanReader& span) {
  const uint8_t* classId = nullptr;
  uint32_t classIdLength = 0;
  const uint8_t* item = nullptr;
  uint32_t itemLength = 0;
  // The class id is compared before anything in the value changes, so an object of another class
  // leaves the value as it was. The span is not moved back here; LoadInPlace does that for every
  // false return.
  if (!span.ReadVariable(ArchiveItemType::Binary, &classId, &classIdLength) || classIdLength != sizeof(GUID) ||
      std::memcmp(classId, &CStringImpl::CLASS_ID, sizeof(GUID)) != 0 ||
      !span.ReadVariable(ArchiveItemType::Binary, &item, &itemLength)) {
    return false;
  }
  // The same bound as every object load, although a string holds no object of its own.
  CValueNestingGuard nesting;
  // From here on the value has changed: a later failure leaves it an Object that may be null or
  // not loaded. The archive's Load starts with Clear, so it does not depend on what is left.
  if (!nesting.Entered() || !value.ResetType(ValueType::Object)) {
    return false;
  }
  IObject** cell = value.ObjectCell();
  if (!owner.CreateObjectById(CStringImpl::CLASS_ID, cell) || *cell == nullptr) {
    return false;
  }
  auto* string = dynamic_cast<CStringImpl*>(*cell);
  return string != nullptr && string->LoadInPlace(item, itemLength);
}

// An Object value that holds a string, in place: the entry's key, the kind, the string's class
// id item and the Binary item with the string's saved form, as Save and SaveObject write them.
bool SaveStringObjectEntryInPlace(IObject* object, uint32_t key, CArchive& archive) {
  auto* string = object != nullptr ? dynamic_cast<CStringImpl*>(object) : nullptr;
  // The string calls back with the size of its saved form and a function that writes it. The room
  // is therefore reserved at its exact size before the first byte is put down, and a refusal
  // writes nothing.
  return string != nullptr && string->SaveInPlace([&](uint32_t formSize, const auto& putForm) {
    // The 5 is the key item, a type byte and 4 bytes of DWORD, and the 2 is the kind item, a type
    // byte and 1 byte. The sum is made in 64 bits so that a huge form fails the next test instead
    // of wrapping to a small reservation.
    const uint64_t total = 5 + 2 + ARCHIVE_ITEM_HEADER + sizeof(GUID) + ARCHIVE_ITEM_HEADER + uint64_t(formSize);
    uint8_t* at = total <= 0xFFFFFFFFu ? archive.ReserveInPlace(static_cast<uint32_t>(total)) : nullptr;
    if (at == nullptr) {
      return false;
    }
    at = PutFixedItem(at, ArchiveItemType::DWord, key);
    at = PutFixedItem(at, ArchiveItemType::Byte, static_cast<uint8_t>(ValueType::Object));
    at = PutItemHeader(at, ArchiveItemType::Binary, sizeof(GUID));
    std::memcpy(at, &CStringImpl::CLASS_ID, sizeof(GUID));
    putForm(PutItemHeader(at + sizeof(GUID), ArchiveItemType::Binary, formSize));
    return true;
  });
}

}  // namespace

bool AssignStringItem(CStringA& out, const uint8_t* data, uint32_t length) {
  return AssignStringItemOf<CStringA, char>(out, data, length);
}

bool AssignStringItem(CStringW& out, const uint8_t* data, uint32_t length) {
  return AssignStringItemOf<CStringW, WCHAR>(out, data, length);
}

// Finds the payload's address and size first, then reserves the whole entry, and only then writes,
// so no false return leaves half an entry behind. The bytes after the key must match what Save
// writes, because LoadInPlace and Load both read either; a change to one form has to be made in
// the other.
bool CValue::SaveEntryInPlace(const CValue& value, uint32_t key, CArchive& archive) {
  ValueType kind = value.m_type;
  if (kind == ValueType::Object) {
    return SaveStringObjectEntryInPlace(*value.m_payload.object, key, archive);
  }
  if (!IsValidValueType(kind) || !HasInPlaceForm(kind)) {
    return false;
  }
  // The payload item's data and size.
  const void* data = &value.m_payload;
  uint64_t size = 0;
  // Strings and memory need a header that carries their length. The other payloads have a fixed
  // width, so their item is one type byte and the data.
  bool variable = false;
  switch (kind) {
    case ValueType::Empty: break;
    case ValueType::Guid:
      data = value.m_payload.guid;
      size = sizeof(GUID);
      break;
    case ValueType::Value16:
      data = value.m_payload.block;
      size = sizeof(Block16);
      break;
    case ValueType::StringA: {
      const CStringA& text = *value.m_payload.strA;
      data = text.GetString();
      // Save hands the archive a bare pointer to the text, so text past an embedded NUL is left
      // out here as well. "abc" gives 3 + 1 = 4 bytes.
      size = uint64_t(UnitsBeforeNul(text.GetString(), size_t(text.GetLength()))) + 1;
      variable = true;
      break;
    }
    case ValueType::StringW: {
      const CStringW& text = *value.m_payload.strW;
      data = text.GetString();
      // Counted in units and then turned into bytes: a wide "ab" gives (2 + 1) * 2 = 6.
      size = (uint64_t(UnitsBeforeNul(reinterpret_cast<const uint8_t*>(text.GetString()), size_t(text.GetLength()),
                                      sizeof(WCHAR))) +
              1) *
             sizeof(WCHAR);
      variable = true;
      break;
    }
    case ValueType::Binary:
      data = value.m_payload.memory->GetData();
      size = value.m_payload.memory->GetSize();
      variable = true;
      break;
    // For the scalars `data` stays on the payload union, whose members all begin at its first
    // byte, so only the width is missing.
    default: size = CArchive::GetItemSize(static_cast<uint32_t>(ItemTypeOf(kind))); break;
  }
  // A Guid takes 1 + 16 = 17 bytes here and 5 + 2 + 17 = 24 as a whole entry; an Empty value is
  // its key and kind alone, 7 bytes.
  const uint64_t payloadItem = kind == ValueType::Empty ? 0 : (variable ? ARCHIVE_ITEM_HEADER : 1) + size;
  const uint64_t total = 5 + 2 + payloadItem;
  if (total > 0xFFFFFFFFu) {
    return false;
  }
  // The writes below must fill exactly `total` bytes. A payload whose size changes above must
  // change in the same way where it is written.
  uint8_t* at = archive.ReserveInPlace(static_cast<uint32_t>(total));
  if (at == nullptr) {
    return false;
  }
  at = PutFixedItem(at, ArchiveItemType::DWord, key);
  at = PutFixedItem(at, ArchiveItemType::Byte, static_cast<uint8_t>(kind));
  if (kind == ValueType::Empty) {
    return true;
  }
  if (!variable) {
    PutFixedItem(at, ItemTypeOf(kind), data, static_cast<uint32_t>(size));
    return true;
  }
  at = PutItemHeader(at, ItemTypeOf(kind), static_cast<uint32_t>(size));
  if (kind == ValueType::Binary) {
    // Empty memory may have no data pointer, and memcpy must not be given a null one even for 0
    // bytes.
    if (size != 0) std::memcpy(at, data, size);
  } else {
    // The text before its first NUL, then one NUL unit.
    const size_t unit = kind == ValueType::StringA ? 1 : sizeof(WCHAR);
    std::memcpy(at, data, size - unit);
    std::memset(at + size - unit, 0, unit);
  }
  return true;
}

// Reads the payload item before it touches the value, so an item that is cut short or of the wrong
// type leaves the value as it was. A string or memory that cannot take its bytes fails later, when
// the value already has the new kind. In both cases the span is back at the kind item.
bool CValue::LoadInPlace(CValue& value, CValueCollection& owner, CArchiveSpanReader& span) {
  const uint8_t* start = span.Position();
  uint8_t stored = 0;
  if (!span.ReadFixed(ArchiveItemType::Byte, &stored)) {
    return false;
  }
  ValueType kind = static_cast<ValueType>(stored);
  if (kind == ValueType::Object) {
    if (LoadStringObjectInPlace(value, owner, span)) {
      return true;
    }
    span.Rewind(start);
    return false;
  }
  if (!IsValidValueType(kind) || !HasInPlaceForm(kind)) {
    span.Rewind(start);
    return false;
  }
  ArchiveItemType item = ItemTypeOf(kind);
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  bool variable = kind == ValueType::StringA || kind == ValueType::StringW || kind == ValueType::Binary;
  // Sized for the widest fixed payloads, Guid and Value16. A wider fixed kind would need a larger
  // buffer here.
  uint8_t fixed[16];
  uint32_t fixedSize = kind == ValueType::Empty || variable ? 0 : CArchive::GetItemSize(static_cast<uint32_t>(item));
  bool whole = kind == ValueType::Empty ||
               (variable ? span.ReadVariable(item, &data, &length) : span.ReadFixed(item, fixed, fixedSize));
  // ResetType comes after the read and before the copy: it provides the block, string or memory
  // object that the switch below fills.
  if (!whole || !value.ResetType(kind)) {
    span.Rewind(start);
    return false;
  }
  bool ok = true;
  switch (kind) {
    case ValueType::Empty: break;
    case ValueType::Guid: std::memcpy(value.m_payload.guid, fixed, sizeof(GUID)); break;
    case ValueType::Value16: std::memcpy(value.m_payload.block, fixed, sizeof(Block16)); break;
    case ValueType::StringA: ok = AssignStringItem(*value.m_payload.strA, data, length); break;
    case ValueType::StringW: ok = AssignStringItem(*value.m_payload.strW, data, length); break;
    case ValueType::Binary: {
      // Every byte is copied in; size 0 gives the inline buffer.
      void* bytes = value.m_payload.memory->AllocateUnfilled(length);
      ok = bytes != nullptr;
      if (ok && length != 0) std::memcpy(bytes, data, length);
      break;
    }
    default: std::memcpy(&value.m_payload, fixed, fixedSize); break;
  }
  if (!ok) {
    span.Rewind(start);
  }
  return ok;
}

// Writes the kind item, then the payload item. Nothing is taken back on failure, so after a false
// return the archive may already hold the kind or part of an object.
bool CValue::Save(const CValue& value, CArchive& archive) {
  ValueType kind = value.m_type;
  if (!IsValidValueType(kind) || !archive.WriteBYTE(static_cast<uint8_t>(kind))) {
    QV_TRACE_ERROR(TRACE_SAVE_KIND, TEXT("value of kind %u could not be saved"), unsigned(kind));
    return false;
  }
  bool ok = true;
  switch (kind) {
    case ValueType::Empty: break;
    case ValueType::Guid: ok = archive.Write(ItemTypeOf(kind), value.m_payload.guid, sizeof(GUID)); break;
    case ValueType::Value16: ok = archive.Write(ItemTypeOf(kind), value.m_payload.block, sizeof(Block16)); break;
    case ValueType::StringA: ok = archive.WriteStringA(value.m_payload.strA->GetString()); break;
    case ValueType::StringW: ok = archive.WriteStringW(value.m_payload.strW->GetString()); break;
    case ValueType::Binary: {
      const CMemory& memory = *value.m_payload.memory;
      // An item's length is 32 bits wide, so larger memory is refused before the cast could cut
      // its size.
      ok = memory.GetSize() <= 0xFFFFFFFFu &&
           archive.Write(ArchiveItemType::Binary, memory.GetData(), static_cast<uint32_t>(memory.GetSize()));
      break;
    }
    case ValueType::Variant: ok = archive.WriteVariant(*value.m_payload.variant); break;
    case ValueType::Object: ok = SaveObject(*value.m_payload.object, archive); break;
    default:
      ok = archive.Write(ItemTypeOf(kind), &value.m_payload,
                         CArchive::GetItemSize(static_cast<uint32_t>(ItemTypeOf(kind))));
      break;
  }
  if (!ok) {
    QV_TRACE_ERROR(TRACE_SAVE_PAYLOAD, TEXT("payload of kind %u could not be saved"), unsigned(kind));
  }
  return ok;
}

// Sets the kind first, which creates the empty payload, and then reads into that payload. This is
// why a failed payload leaves the value with its kind.
bool CValue::Load(CValue& value, CValueCollection& owner, CArchive& archive) {
  value.Clear();
  uint8_t stored = 0;
  if (!archive.ReadBYTE(&stored) || !value.SetType(static_cast<ValueType>(stored))) {
    QV_TRACE_ERROR(TRACE_LOAD_KIND, TEXT("value kind %u could not be loaded"), unsigned(stored));
    return false;
  }
  ValueType kind = value.m_type;
  bool ok = true;
  switch (kind) {
    case ValueType::Empty: break;
    case ValueType::Guid: ok = archive.ReadGuid(value.m_payload.guid); break;
    case ValueType::Value16: ok = archive.ReadValue16(value.m_payload.block); break;
    case ValueType::StringA: ok = archive.ReadStringA(*value.m_payload.strA); break;
    case ValueType::StringW: ok = archive.ReadStringW(*value.m_payload.strW); break;
    case ValueType::Binary: ok = archive.ReadBinary(*value.m_payload.memory); break;
    case ValueType::Variant: ok = archive.ReadVariant(value.m_payload.variant); break;
    // The cell is passed, not an object: SetType left it null, and LoadObject has the owner fill
    // it.
    case ValueType::Object: ok = LoadObject(value.m_payload.object, owner, archive); break;
    default: {
      ArchiveItemType item = ItemTypeOf(kind);
      ok = archive.Read(item, &value.m_payload, CArchive::GetItemSize(static_cast<uint32_t>(item)));
      break;
    }
  }
  if (!ok) {
    QV_TRACE_ERROR(TRACE_LOAD_PAYLOAD, TEXT("payload of kind %u could not be loaded"), unsigned(kind));
  }
  return ok;
}

// Writes the version and the two flags only, under the collection's lock so that the flags belong
// together. Load and ReadSavedStart expect these three items in this order.
bool CValueCollection::Save(CArchive& archive) {
  CCriticalSectionGuard guard(m_lock);
  if (!archive.WriteLong(COLLECTION_VERSION) || !archive.WriteBool(m_autoConvert ? 1 : 0) ||
      !archive.WriteBool(m_deepCopy ? 1 : 0)) {
    QV_TRACE_ERROR(TRACE_COLLECTION_SAVE, TEXT("collection start could not be saved"));
    return false;
  }
  return true;
}

bool CValueCollection::Load(CArchive& archive) {
  CCriticalSectionGuard guard(m_lock);
  // The built-in value objects are created without an instance factory (CreateObjectById), so
  // there is nothing to register first.
  int32_t version = 0;
  uint8_t autoConvert = 0;
  uint8_t deepCopy = 0;
  if (!archive.ReadLong(&version) || version != COLLECTION_VERSION) {
    QV_TRACE_ERROR(TRACE_COLLECTION_LOAD, TEXT("collection version %d is not loaded"), version);
    return false;
  }
  if (!archive.ReadBool(&autoConvert) || !archive.ReadBool(&deepCopy)) {
    QV_TRACE_ERROR(TRACE_COLLECTION_LOAD, TEXT("collection flags could not be loaded"));
    return false;
  }
  // Assigned only after both flags have been read, so a failed load leaves the collection's
  // settings as they were.
  m_autoConvert = autoConvert != 0;
  m_deepCopy = deepCopy != 0;
  return true;
}

// Puts down the same three items as Save and returns the place after them. The caller must have 9
// bytes of room: 5 for the version and 2 for each flag. No lock is taken here, unlike in Save.
uint8_t* CValueCollection::PutSavedStart(uint8_t* at) {
  at = PutFixedItem(at, ArchiveItemType::Long, COLLECTION_VERSION);
  at = PutFixedItem(at, ArchiveItemType::Bool, uint8_t(m_autoConvert ? 1 : 0));
  return PutFixedItem(at, ArchiveItemType::Bool, uint8_t(m_deepCopy ? 1 : 0));
}

// The span's counterpart of Load, also without taking the lock. On failure the flags are unchanged
// and the span is back at the start, so the same items can be read again through the archive.
bool CValueCollection::ReadSavedStart(CArchiveSpanReader& span) {
  const uint8_t* start = span.Position();
  int32_t version = 0;
  uint8_t autoConvert = 0;
  uint8_t deepCopy = 0;
  if (!span.ReadFixed(ArchiveItemType::Long, &version) || version != COLLECTION_VERSION ||
      !span.ReadFixed(ArchiveItemType::Bool, &autoConvert) || !span.ReadFixed(ArchiveItemType::Bool, &deepCopy)) {
    span.Rewind(start);
    return false;
  }
  m_autoConvert = autoConvert != 0;
  m_deepCopy = deepCopy != 0;
  return true;
}

bool CValueCollection::CreateObjectById(const GUID& objectId, IObject** out) {
  // `*out` is read before it is written, so it must be null or hold a reference that this call may
  // release. Pass an initialised pointer.
  if (*out != nullptr) {
    IObject* old = *out;
    *out = nullptr;
    // The cell is already null when the old object goes, so code that runs during the release
    // cannot reach it through the cell.
    old->Release();
  }
  ObjectCreateFunction create = FindBuiltInObject(objectId);
  // An unknown id and a failed creation end alike: false, with `*out` null. The old object is gone
  // by then and is not put back.
  if (create == nullptr || (*out = create()) == nullptr) {
    const GUID& g = objectId;
    QV_TRACE_ERROR(TRACE_CREATE,
                   TEXT("no object of id {%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x} can be created"),
                   unsigned(g.Data1), unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2],
                   g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return false;
  }
  return true;
}

}  // namespace qv
