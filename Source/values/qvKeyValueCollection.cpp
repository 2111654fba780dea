#include "qvKeyValueCollection.h"

#include <iterator>
#include <new>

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
  CExceptionInfo info;
  try {
    for (const auto& [key, value] : other.m_entries) {
      CValue& copy = m_entries.try_emplace(key).first->second;
      CValue::Copy(copy, value, DeepCopyFlag());  // a failed value stays Empty
    }
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
  }
  return *this;
}

// FindValue and FindOrAddValue hand out a value that is valid only under the lock, so their
// callers hold it already.
bool CKeyValueCollection::FindValue(uint64_t key, CValue** out, bool quiet) {
  auto it = m_entries.find(key);
  if (it == m_entries.end()) {
    if (!quiet) {
      QV_TRACE_ERROR(TRACE_ABSENT, TEXT("key %I64u is absent"), key);
    }
    return false;
  }
  *out = &it->second;
  return true;
}

bool CKeyValueCollection::FindOrAddValue(uint64_t key, CValue** out) {
  CExceptionInfo info;
  try {
    CValue& value = m_entries.try_emplace(key).first->second;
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
  if (m_entries.erase(key) == 0) {
    QV_TRACE_ERROR(TRACE_REMOVE_ABSENT, TEXT("remove: key %I64u is absent"), key);
    return false;
  }
  MarkDirty();
  return true;
}

bool CKeyValueCollection::RemoveAll() {
  CCriticalSectionGuard guard(m_lock);
  m_entries.clear();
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
  *outKey = std::next(m_entries.begin(), static_cast<std::ptrdiff_t>(index))->first;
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
  if (!CValueCollection::Save(archive) || !archive.WriteLong(KEY_VALUE_VERSION) || m_entries.size() > 0xFFFFFFFFu ||
      !archive.WriteDWORD(static_cast<uint32_t>(m_entries.size()))) {
    QV_TRACE_ERROR(TRACE_SAVE, TEXT("key/value collection of %Iu entries could not be saved"), m_entries.size());
    return false;
  }
  for (const auto& [key, value] : m_entries) {
    if (key > 0xFFFFFFFFu || !archive.WriteDWORD(static_cast<uint32_t>(key)) || !CValue::Save(value, archive)) {
      QV_TRACE_ERROR(TRACE_SAVE, TEXT("key %I64u could not be saved"), key);
      return false;
    }
  }
  return true;
}

bool CKeyValueCollection::Load(CArchive& archive) {
  CCriticalSectionGuard guard(m_lock);
  RemoveAll();
  if (!CValueCollection::Load(archive)) {
    return false;
  }
  int32_t version = 0;
  uint32_t count = 0;
  bool ok = archive.ReadLong(&version) && version == KEY_VALUE_VERSION && archive.ReadDWORD(&count);
  // Each entry takes at least its key item and its kind item; nothing is allocated ahead.
  for (uint32_t i = 0; ok && i < count; ++i) {
    uint32_t key = 0;
    CValue* value = nullptr;
    ok = archive.ReadDWORD(&key) && FindOrAddValue(key, &value) && CValue::Load(*value, *this, archive);
  }
  if (!ok) {
    QV_TRACE_ERROR(TRACE_LOAD, TEXT("key/value collection (version %d, %u entries) could not be loaded"), version,
                   count);
    RemoveAll();
    return false;
  }
  return true;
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
  CObjectPtr<IKeyValueCollection> answer;
  answer.QueryFrom(item, IID_IKeyValueCollection);
  holder = std::move(answer);
  return static_cast<bool>(holder);
}

}  // namespace qv
