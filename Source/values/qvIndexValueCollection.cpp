/*
 * Keeps values in a deque where the position is the key, and wraps that list in a
 * reference-counted object that can be queried, saved and cloned. The outer object passes its work
 * to m_collection; its appends all go through one template that adds an Empty entry and has the
 * setter of the kind fill it. Loading gathers the entries in the order read and only then moves
 * them to their saved positions. A load or an interface copy that fails part of the way leaves the
 * collection empty, not half filled.
 */
#include "qvIndexValueCollection.h"

#include <new>
#include <vector>

#include "qvCollectionCopy.h"
#include "qvExceptionInfo.h"
#include "qvCriticalSection.h"
#include "qvNewObject.h"
#include "qvTrace.h"
#include "qvValueNesting.h"

namespace qv {
namespace {

enum : UINT {
  TRACE_POSITION = 21230,
  TRACE_REFUSED,
  TRACE_SAVE,
  TRACE_LOAD,
  TRACE_COPYFROM_STOPPED,
};

// Load accepts this number only, so raising it shuts out data saved earlier unless Load also
// learns to read the older form.
constexpr int32_t INDEX_VERSION = 1;
// The least an entry of the saved form takes: its DWORD position item and its kind item.
constexpr uint64_t MIN_SAVED_ENTRY = 5 + 2;

}  // namespace

CIndexValueCollection::CIndexValueCollection(const CIndexValueCollection& other) : CValueCollection() {
  *this = other;
  SetDirtyFlag(false);
}

CIndexValueCollection& CIndexValueCollection::operator=(const CIndexValueCollection& other) {
  if (this == &other) {
    return *this;
  }
  CCriticalSectionGuard guard(m_lock);
  // The flags come first because DeepCopyFlag decides below how each value is copied. An exception
  // ends the loop and is only traced, leaving the entries copied up to then.
  CopyFlagsFrom(other);
  m_entries.clear();
  CExceptionInfo info;
  try {
    for (const CValue& value : other.m_entries) {
      CValue::Copy(m_entries.emplace_back(), value, DeepCopyFlag());  // a failed value stays Empty
    }
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
  }
  return *this;
}

bool CIndexValueCollection::FindValue(uint64_t position, CValue** out, bool quiet) {
  // The full 64-bit position is compared before it is narrowed to size_t; in a 32-bit build
  // 0x100000000 would otherwise become 0 and hand out the first entry. The caller must hold the
  // lock while it uses the pointer.
  if (position >= m_entries.size()) {
    if (!quiet) {
      QV_TRACE_ERROR(TRACE_POSITION, TEXT("no entry at position %I64u of %Iu"), position, m_entries.size());
    }
    return false;
  }
  *out = &m_entries[static_cast<size_t>(position)];
  return true;
}

bool CIndexValueCollection::FindOrAddValue(uint64_t position, CValue** out) {
  // Nothing is added here, so a position at or beyond the count fails. The old value is cleared
  // before the caller stores a new one and is lost even if that store fails.
  if (!FindValue(position, out, false)) {
    return false;
  }
  (*out)->Clear();
  MarkDirty();
  return true;
}

uint64_t CIndexValueCollection::GetCount() {
  CCriticalSectionGuard guard(m_lock);
  return m_entries.size();
}

bool CIndexValueCollection::Remove(uint64_t position) {
  CCriticalSectionGuard guard(m_lock);
  if (position >= m_entries.size()) {
    QV_TRACE_ERROR(TRACE_POSITION, TEXT("remove: no entry at position %I64u"), position);
    return false;
  }
  // Later entries move down by one: with A, B and C, removing position 1 leaves C at 1. Pointers
  // taken earlier from FindValue must not be used afterwards.
  m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(position));
  MarkDirty();
  return true;
}

bool CIndexValueCollection::RemoveAll() {
  CCriticalSectionGuard guard(m_lock);
  m_entries.clear();
  MarkDirty();
  return true;
}

bool CIndexValueCollection::ResetTo(uint64_t count) {
  m_entries.clear();
  CExceptionInfo info;
  try {
    m_entries.resize(static_cast<size_t>(count));
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    m_entries.clear();
    return false;
  }
  return true;
}

// One lock spans both steps, so no other thread can change the count between adding the entry and
// filling it. With three entries present, the setter is called with position 3. The dirty mark
// comes before the setter because the list has grown even if the setter fails.
template <class TSet>
bool CIndexValueCollection::Append(TSet set) {
  CCriticalSectionGuard guard(m_lock);
  CExceptionInfo info;
  try {
    m_entries.emplace_back();
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    return false;
  }
  MarkDirty();
  // The setter of the kind stores into the new last position.
  return set(*this, uint64_t(m_entries.size() - 1));
}

bool CIndexValueCollection::Save(CArchive& archive) {
  CCriticalSectionGuard guard(m_lock);
  if (!CValueCollection::Save(archive) || !archive.WriteLong(INDEX_VERSION) || m_entries.size() > 0xFFFFFFFFu ||
      !archive.WriteDWORD(static_cast<uint32_t>(m_entries.size()))) {
    QV_TRACE_ERROR(TRACE_SAVE, TEXT("index collection of %Iu entries could not be saved"), m_entries.size());
    return false;
  }
  uint32_t position = 0;
  for (const CValue& value : m_entries) {
    if (!archive.WriteDWORD(position) || !CValue::Save(value, archive)) {
      QV_TRACE_ERROR(TRACE_SAVE, TEXT("position %u could not be saved"), position);
      return false;
    }
    ++position;
  }
  return true;
}

bool CIndexValueCollection::LoadEntry(CArchive& archive, uint32_t count, std::vector<uint32_t>& positions) {
  uint32_t position = 0;
  if (!archive.ReadDWORD(&position)) {
    return false;
  }
  // PlaceLoaded uses the position as an index into a list of count entries, so one at or beyond
  // the count has to stop here.
  if (position >= count) {
    QV_TRACE_ERROR(TRACE_POSITION, TEXT("saved position %u of %u entries"), position, count);
    return false;
  }
  CExceptionInfo info;
  try {
    positions.push_back(position);
    m_entries.emplace_back();
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    return false;
  }
  return CValue::Load(m_entries.back(), *this, archive);
}

bool CIndexValueCollection::PlaceLoaded(const std::vector<uint32_t>& positions) {
  bool inOrder = true;
  for (size_t i = 0; inOrder && i < positions.size(); ++i) {
    inOrder = positions[i] == i;
  }
  if (inOrder) {
    return true;  // as every save writes them
  }
  // A later entry for a position replaces an earlier one; positions never named stay Empty.
  CExceptionInfo info;
  try {
    // Saved positions 0, 0, 2 show the result: the second entry ends up at 0, position 1 stays
    // Empty, the third entry goes to 2, and the count is still 3.
    std::deque<CValue> placed(positions.size());
    for (size_t i = 0; i < positions.size(); ++i) {
      CValue& target = placed[positions[i]];
      target.Clear();
      target.Swap(m_entries[i]);
    }
    m_entries.swap(placed);
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    return false;
  }
  return true;
}

bool CIndexValueCollection::Load(CArchive& archive) {
  CCriticalSectionGuard guard(m_lock);
  RemoveAll();
  if (!CValueCollection::Load(archive)) {
    return false;
  }
  int32_t version = 0;
  // The size test below multiplies in 64 bits, so no count can wrap it: 10 entries call for 70
  // remaining bytes.
  uint32_t count = 0;
  // Entries are kept as they are read, never sized ahead from the count the data claims: a
  // collection nested in the first entry would otherwise claim the whole remainder again. The
  // saved positions then place them.
  bool ok = archive.ReadLong(&version) && version == INDEX_VERSION && archive.ReadDWORD(&count) &&
            archive.HasRemaining(count * MIN_SAVED_ENTRY);
  std::vector<uint32_t> positions;
  for (uint32_t i = 0; ok && i < count; ++i) {
    ok = LoadEntry(archive, count, positions);
  }
  ok = ok && PlaceLoaded(positions);
  if (!ok) {
    QV_TRACE_ERROR(TRACE_LOAD, TEXT("index collection (version %d, %u entries) could not be loaded"), version, count);
    RemoveAll();
    return false;
  }
  return true;
}

bool CIndexValueCollection::CopyFrom(IIndexValueCollection* source) {
  CCriticalSectionGuard guard(m_lock);
  RemoveAll();
  uint64_t count = source->GetCount();
  // FindOrAddValue does not grow the list, so the entries have to exist before the loop. The
  // source is asked call by call, and the first entry it cannot deliver undoes the whole copy.
  bool ok = ResetTo(count);
  for (uint64_t i = 0; ok && i < count; ++i) {
    ValueType kind = source->GetType(i);
    CValue* value = nullptr;
    // An entry that reports no size stops the copy, as an Empty one does.
    ok = kind != ValueType::Empty && source->GetSize(i) != 0 && FindOrAddValue(i, &value) &&
         CopyEntryFrom(source, i, kind, *value);
  }
  if (!ok) {
    QV_TRACE_ERROR(TRACE_COPYFROM_STOPPED, TEXT("copy of an index collection stopped"));
    RemoveAll();
    return false;
  }
  MarkDirty();
  return true;
}

IIndexValueCollection* CIndexValueCollectionImpl::Create() {
  return NewCountedObject([] { return new CIndexValueCollectionImpl(); });
}

Result CIndexValueCollectionImpl::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) {
    return Result::InvalidArgument;
  }
  if (interfaceId == PRIMARY_INTERFACE_ID || interfaceId == IID_IValueCollection ||
      interfaceId == IID_IIndexValueCollection) {
    return AnswerInterface(static_cast<IIndexValueCollection*>(this), out);
  }
  if (interfaceId == IID_IPersistable) {
    return AnswerInterface(static_cast<IPersistable*>(this), out);
  }
  if (interfaceId == IID_ICloneable) {
    return AnswerInterface(static_cast<ICloneable*>(this), out);
  }
  *out = nullptr;
  return Result::NoInterface;
}

// Each use below becomes one Add method that hands Append the setter of its kind. Capturing a
// pointer without what it points to is enough, because Append runs the setter before it returns.
#define QV_INDEX_APPEND(Kind, Type)                                                                           \
  bool CIndexValueCollectionImpl::Add##Kind(Type value) {                                                     \
    return m_collection.Append([value](CValueCollection& c, uint64_t at) { return c.Set##Kind(at, value); }); \
  }
QV_INDEX_APPEND(Variant, const VARIANT*)
QV_INDEX_APPEND(StringW, const WCHAR*)
QV_INDEX_APPEND(StringA, const char*)
QV_INDEX_APPEND(Value16, const Block16*)
QV_INDEX_APPEND(Guid, const GUID*)
QV_INDEX_APPEND(Double, double)
QV_INDEX_APPEND(UInt64, uint64_t)
QV_INDEX_APPEND(Int64, int64_t)
QV_INDEX_APPEND(DWORD, uint32_t)
QV_INDEX_APPEND(Long, int32_t)
QV_INDEX_APPEND(WORD, uint16_t)
QV_INDEX_APPEND(Short, int16_t)
QV_INDEX_APPEND(BYTE, uint8_t)
QV_INDEX_APPEND(Char, int8_t)
QV_INDEX_APPEND(Bool, bool)
#undef QV_INDEX_APPEND

bool CIndexValueCollectionImpl::AddObject(IObject* object) {
  if (object == nullptr) {
    QV_TRACE_ERROR(TRACE_REFUSED, TEXT("append of a null object refused"));
    return false;
  }
  return m_collection.Append([object](CValueCollection& c, uint64_t at) { return c.SetObject(at, object); });
}

bool CIndexValueCollectionImpl::AddBinary(const void* data, size_t size) {
  // Null with 0 bytes passes, as does a pointer with 4 bytes; null with 4 or a pointer with 0 is
  // refused before the list can grow.
  if ((data == nullptr) != (size == 0)) {
    QV_TRACE_ERROR(TRACE_REFUSED, TEXT("append of a binary of %Iu bytes at %p refused"), size, data);
    return false;
  }
  return m_collection.Append([data, size](CValueCollection& c, uint64_t at) { return c.SetBinary(at, data, size); });
}

bool CIndexValueCollectionImpl::CopyFrom(IObject* other) {
  return CopyCollectionFrom(
      *m_collection.GetLock(), other, IID_IIndexValueCollection, static_cast<IIndexValueCollection*>(this),
      [this](IObject* source) { return m_collection.CopyFrom(static_cast<IIndexValueCollection*>(source)); });
}

bool CIndexValueCollectionImpl::Clone(IObject** out) {
  // The copy constructor locks only the new collection, so the source's lock is passed along here.
  // The double cast below picks one IObject base, the one under the interface that QueryInterface
  // answers for the primary id.
  return CloneCollectionObject(*m_collection.GetLock(), out, [this] {
    auto* copy = new CIndexValueCollectionImpl(m_collection);
    copy->AddRef();
    return static_cast<IObject*>(static_cast<IIndexValueCollection*>(copy));
  });
}

}  // namespace qv
