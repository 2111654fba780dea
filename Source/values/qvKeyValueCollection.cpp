/*
 * Keeps values in a vector sorted by unique 64-bit key, so lookups are binary searches and keys
 * that arrive in ascending order are simply appended. The wrapping object passes its calls to
 * m_collection. Saving and loading each have two routes: one works directly on the archive's bytes
 * in memory, the other goes item by item and takes over wherever the first gives up. Both routes
 * must agree on the saved layout, since a load cannot tell which one wrote the data. A failed load
 * or interface copy leaves the collection empty.
 */
#include "qvKeyValueCollection.h"

#include <algorithm>
#include <new>

#include "qvArchiveSpan.h"
#include "qvCollectionCopy.h"
#include "qvExceptionInfo.h"
#include "qvCriticalSection.h"
#include "qvNewObject.h"
#include "qvTrace.h"
#include "qvValueNesting.h"

namespace qv {
namespace {

enum : UINT {
  TRACE_ABSENT = 2122,
  TRACE_REMOVE_ABSENT,
  TRACE_KEY_INDEX,
  TRACE_COPYFROM_STOPPED,
  TRACE_SAVE,
  TRACE_LOAD,
};

constexpr int32_t KEY_VALUE_VERSION = 1;

}  // namespace

CKeyValueCollection::CKeyValueCollection(const CKeyValueCollection& other) : CValueCollection() {
  *this = other;
  SetDirtyFlag(false);
}

CKeyValueCollection& CKeyValueCollection::operator=(const CKeyValueCollection& other) {
  if (this == &other) {
    return *this;
  }
  CCriticalSectionGuard guard(m_lock);
  CopyFlagsFrom(other);
  m_entries.clear();
  m_hint = 0;
  CExceptionInfo info;
  try {
    m_entries.reserve(other.m_entries.size());
    for (const Entry& entry : other.m_entries) {
      CValue& copy = m_entries.emplace_back(entry.key).value;
      CValue::Copy(copy, entry.value, DeepCopyFlag());  // a failed value stays Empty
    }
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
  }
  return *this;
}

size_t CKeyValueCollection::LowerBound(uint64_t key) const {
  // Finds the first entry whose key is not below `key`, or the entry count if there is none. With
  // keys 10, 20, 30 and key 25, the middle entry 20 is too small, so low becomes 2 with one entry
  // left; 30 is not below 25, and the answer is 2.
  size_t low = 0;
  size_t count = m_entries.size();
  while (count > 0) {
    size_t half = count / 2;
    if (m_entries[low + half].key < key) {
      low += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return low;
}

size_t CKeyValueCollection::Search(uint64_t key) {
  // The entry count stands for "not found", so callers must compare with it before they index. The
  // hint moves only on a hit.
  const size_t count = m_entries.size();
  size_t at = LowerBound(key);
  if (at < count && m_entries[at].key == key) {
    m_hint = at;
    return at;
  }
  return count;
}

bool CKeyValueCollection::Absent(uint64_t key, bool quiet) {
  // The result is false in both cases, so a caller can trace and fail in one return statement.
  if (!quiet) {
    QV_TRACE_ERROR(TRACE_ABSENT, TEXT("key %I64u is absent"), key);
  }
  return false;
}

// FindValue and FindOrAddValue hand out a value that is valid only under the lock, so their
// callers hold it already.
bool CKeyValueCollection::FindOrAddValue(uint64_t key, CValue** out) {
  CExceptionInfo info;
  try {
    // Keys beyond the last one skip the search. With keys 5 and 9, key 12 is appended at 2, while
    // key 7 is inserted at 1 to keep the order that LowerBound relies on. The insertion can move
    // the entries, so pointers handed out earlier are no longer good.
    size_t at = m_entries.empty() || m_entries.back().key < key ? m_entries.size() : LowerBound(key);
    if (at == m_entries.size() || m_entries[at].key != key) {
      m_entries.emplace(m_entries.begin() + static_cast<std::ptrdiff_t>(at), key);
    }
    m_hint = at;
    CValue& value = m_entries[at].value;
    value.Clear();
    MarkDirty();
    *out = &value;
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    return false;
  }
  return true;
}

uint64_t CKeyValueCollection::GetCount() {
  CCriticalSectionGuard guard(m_lock);
  return m_entries.size();
}

bool CKeyValueCollection::Remove(uint64_t key) {
  CCriticalSectionGuard guard(m_lock);
  size_t at = IndexOf(key);
  if (at == m_entries.size()) {
    QV_TRACE_ERROR(TRACE_REMOVE_ABSENT, TEXT("remove: key %I64u is absent"), key);
    return false;
  }
  m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(at));
  // Entries behind the erased one have shifted, so a remembered place could now belong to another
  // key or lie past the end.
  m_hint = 0;
  MarkDirty();
  return true;
}

bool CKeyValueCollection::RemoveAll() {
  CCriticalSectionGuard guard(m_lock);
  m_entries.clear();
  m_hint = 0;
  MarkDirty();
  return true;
}

bool CKeyValueCollection::GetKeyAt(uint64_t index, uint64_t* outKey) {
  CCriticalSectionGuard guard(m_lock);
  *outKey = 0;
  if (index >= m_entries.size()) {
    QV_TRACE_ERROR(TRACE_KEY_INDEX, TEXT("no key at index %I64u of %Iu"), index, m_entries.size());
    return false;
  }
  *outKey = m_entries[static_cast<size_t>(index)].key;
  return true;
}

bool CKeyValueCollection::CopyFrom(IKeyValueCollection* source) {
  CCriticalSectionGuard guard(m_lock);
  RemoveAll();
  uint64_t count = source->GetCount();
  bool ok = true;
  for (uint64_t i = 0; ok && i < count; ++i) {
    uint64_t key = 0;
    CValue* value = nullptr;
    ok = source->GetKeyAt(i, &key);
    // GetType is asked only when GetKeyAt has succeeded; otherwise key would still be 0, which can
    // be a real key.
    ValueType kind = ok ? source->GetType(key) : ValueType::Empty;
    // An entry that reports no size stops the copy, as an Empty one does.
    ok = ok && kind != ValueType::Empty && source->GetSize(key) != 0 && FindOrAddValue(key, &value) &&
         CopyEntryFrom(source, key, kind, *value);
  }
  if (!ok) {
    QV_TRACE_ERROR(TRACE_COPYFROM_STOPPED, TEXT("copy of a key/value collection stopped"));
    RemoveAll();
    return false;
  }
  MarkDirty();
  return true;
}

bool CKeyValueCollection::Save(CArchive& archive) {
  CCriticalSectionGuard guard(m_lock);
  const size_t count = m_entries.size();
  // The start, the version and the count in one place when the archive gives it.
  if (count <= 0xFFFFFFFFu) {
    // The two fives are the version item and the count item. When the archive gives no room, or
    // the count does not fit a DWORD, the item-by-item writes below take over, and they also
    // refuse the oversized count.
    if (uint8_t* at = archive.ReserveInPlace(SAVED_START_SIZE + 5 + 5)) {
      at = PutSavedStart(at);
      at = PutFixedItem(at, ArchiveItemType::Long, KEY_VALUE_VERSION);
      PutFixedItem(at, ArchiveItemType::DWord, static_cast<uint32_t>(count));
      return SaveEntries(archive);
    }
  }
  if (!CValueCollection::Save(archive) || !archive.WriteLong(KEY_VALUE_VERSION) || count > 0xFFFFFFFFu ||
      !archive.WriteDWORD(static_cast<uint32_t>(count))) {
    QV_TRACE_ERROR(TRACE_SAVE, TEXT("key/value collection of %Iu entries could not be saved"), count);
    return false;
  }
  return SaveEntries(archive);
}

bool CKeyValueCollection::SaveEntries(CArchive& archive) {
  for (const Entry& entry : m_entries) {
    const uint64_t key = entry.key;
    // Keys are saved as DWORDs, so 0x100000000 skips this route and is refused by the test below.
    // Since keys ascend, the smaller ones are already in the archive by then. Falling through
    // after a false result relies on SaveEntryInPlace having left nothing behind.
    if (key <= 0xFFFFFFFFu && CValue::SaveEntryInPlace(entry.value, static_cast<uint32_t>(key), archive)) {
      continue;
    }
    if (key > 0xFFFFFFFFu || !archive.WriteDWORD(static_cast<uint32_t>(key)) || !CValue::Save(entry.value, archive)) {
      QV_TRACE_ERROR(TRACE_SAVE, TEXT("key %I64u could not be saved"), key);
      return false;
    }
  }
  return true;
}

bool CKeyValueCollection::Load(CArchive& archive) {
  CCriticalSectionGuard guard(m_lock);
  // RemoveAll, with the values kept aside as storage for the values loaded into their places;
  // what they refer to beyond their own storage is released now, as RemoveAll would.
  m_spare.swap(m_entries);
  for (Entry& entry : m_spare) {
    if (entry.value.GetType() == ValueType::Object || entry.value.GetType() == ValueType::Variant) {
      entry.value.Clear();
    }
  }
  RemoveAll();
  bool ok = LoadEntries(archive);
  m_spare.clear();
  if (!ok) {
    RemoveAll();
    return false;
  }
  return true;
}

bool CKeyValueCollection::LoadEntries(CArchive& archive) {
  int32_t version = 0;
  uint32_t count = 0;
  bool started = false;
  uint64_t available = 0;
  // The archive moves on only in SkipInPlace, after the start, version and count have all been
  // read from the span. If one of these steps fails, the ordinary reads below begin again at the
  // start of the collection.
  if (const uint8_t* bytes = archive.PeekInPlace(&available)) {
    CArchiveSpanReader span(bytes, available);
    started = ReadSavedStart(span) && span.ReadFixed(ArchiveItemType::Long, &version) && version == KEY_VALUE_VERSION &&
              span.ReadFixed(ArchiveItemType::DWord, &count) &&
              archive.SkipInPlace(static_cast<uint32_t>(span.Position() - bytes));
  }
  if (!started) {
    if (!CValueCollection::Load(archive)) {
      return false;
    }
    if (!archive.ReadLong(&version) || version != KEY_VALUE_VERSION || !archive.ReadDWORD(&count)) {
      QV_TRACE_ERROR(TRACE_LOAD, TEXT("key/value collection (version %d, %u entries) could not be loaded"), version,
                     count);
      return false;
    }
  }
  // Each entry takes at least its key item and its kind item; nothing is allocated ahead of the
  // bytes that are there.
  for (uint32_t i = 0; i < count; ++i) {
    // The run advances i by the entries it took, and the code below then reads the one entry that
    // stopped it. With 10 entries and a first run of 4, entry 4 is read from the archive and the
    // next run begins at 5.
    i += LoadRunInPlace(archive, i, count);
    if (i == count) {
      break;
    }
    uint32_t key = 0;
    CValue* value = nullptr;
    if (!archive.ReadDWORD(&key) || !FindOrAddValue(key, &value) || !CValue::Load(*value, *this, archive)) {
      QV_TRACE_ERROR(TRACE_LOAD, TEXT("key/value collection (version %d, %u entries) could not be loaded"), version,
                     count);
      return false;
    }
  }
  return true;
}

uint32_t CKeyValueCollection::LoadRunInPlace(CArchive& archive, uint32_t first, uint32_t count) {
  uint64_t available = 0;
  const uint8_t* bytes = archive.PeekInPlace(&available);
  if (bytes == nullptr) {
    return 0;
  }
  constexpr uint64_t SMALLEST_ENTRY = 5 + 2;  // a key item and an Empty kind item
  CExceptionInfo info;
  try {
    // The claimed count alone cannot force a large allocation: if it says 1000000 but 70 bytes are
    // available, room for 10 more entries is requested.
    m_entries.reserve(m_entries.size() +
                      static_cast<size_t>(std::min<uint64_t>(count - first, available / SMALLEST_ENTRY)));
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    return 0;  // the archive's reads go on and trace what fails
  }
  CArchiveSpanReader span(bytes, available);
  uint32_t read = 0;
  // Staying within the capacity means emplace_back never reallocates here, outside the try block.
  // Entries beyond the reserved room are left to the caller's loop.
  for (uint32_t i = first; i < count && m_entries.size() < m_entries.capacity(); ++i) {
    const uint8_t* entryStart = span.Position();
    uint32_t key = 0;
    // A key out of order is placed by FindOrAddValue, which also keeps the later of two.
    if (!span.ReadFixed(ArchiveItemType::DWord, &key) || (!m_entries.empty() && m_entries.back().key >= key)) {
      span.Rewind(entryStart);
      break;
    }
    Entry& entry = m_entries.emplace_back(key);
    // Old values are matched by place in the saved order, not by key; only their storage is
    // wanted, as the load replaces the content.
    if (i < m_spare.size()) {
      entry.value.Swap(m_spare[i].value);
    }
    if (!CValue::LoadInPlace(entry.value, *this, span)) {
      // The half-read entry is dropped and the span goes back to its key item, so the archive's
      // reads can take the entry from its beginning.
      m_entries.pop_back();
      span.Rewind(entryStart);
      break;
    }
    ++read;
  }
  // The span ends after the last entry accepted, so exactly the bytes of this run are skipped. If
  // the archive refuses, the run's entries, which are the last ones in the vector, are taken out
  // again and the caller reads them item by item.
  if (read != 0 && !archive.SkipInPlace(static_cast<uint32_t>(span.Position() - bytes))) {
    m_entries.erase(m_entries.end() - read, m_entries.end());
    return 0;
  }
  return read;
}

IKeyValueCollection* CKeyValueCollectionImpl::Create() {
  return NewCountedObject([] { return new CKeyValueCollectionImpl(); });
}

Result CKeyValueCollectionImpl::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) {
    return Result::InvalidArgument;
  }
  if (interfaceId == PRIMARY_INTERFACE_ID || interfaceId == IID_IValueCollection ||
      interfaceId == IID_IKeyValueCollection) {
    return AnswerInterface(static_cast<IKeyValueCollection*>(this), out);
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

bool CKeyValueCollectionImpl::GetKeyAt(uint64_t index, uint64_t* outKey) {
  return m_collection.GetKeyAt(index, outKey);
}

bool CKeyValueCollectionImpl::CopyFrom(IObject* other) {
  return CopyCollectionFrom(
      *m_collection.GetLock(), other, IID_IKeyValueCollection, static_cast<IKeyValueCollection*>(this),
      [this](IObject* source) { return m_collection.CopyFrom(static_cast<IKeyValueCollection*>(source)); });
}

bool CKeyValueCollectionImpl::Clone(IObject** out) {
  return CloneCollectionObject(*m_collection.GetLock(), out, [this] {
    auto* copy = new CKeyValueCollectionImpl(m_collection);
    copy->AddRef();
    return static_cast<IObject*>(static_cast<IKeyValueCollection*>(copy));
  });
}

void QueryKeyValueCollection(CObjectPtr<IKeyValueCollection>& holder, IObject* object) {
  // The holder's old reference goes first, so a null object leaves it empty. The object must be
  // kept alive by some other reference than the holder's.
  holder.Release();
  if (object != nullptr) {
    holder.QueryFrom(object, IID_IKeyValueCollection);
  }
}

bool GetKeyValueCollectionItem(IKeyValueCollection* collection, uint64_t key, CObjectPtr<IKeyValueCollection>& holder) {
  CObjectPtr<IObject> item;
  if (!collection->GetObject(key, item.Receive())) {
    return false;
  }
  // Querying into a separate pointer keeps the holder's old collection alive until the answer is
  // there, so the holder may be what keeps `collection` alive. If GetObject fails, the holder is
  // left as it was; after the query, even an empty answer replaces it.
  CObjectPtr<IKeyValueCollection> answer;
  answer.QueryFrom(item, IID_IKeyValueCollection);
  holder = std::move(answer);
  return static_cast<bool>(holder);
}

}  // namespace qv
