/*
 * Keeps one block of bytes behind a lock that is reached through the serializer member, as is the
 * dirty flag. SetData and CopyFrom free the old block before they copy the new one in, so the old
 * content is gone even when that copy fails. Saving writes a version and then the block, and
 * loading expects the same order. A separate function at the end turns a string object's text into
 * wide text.
 */
#include "qvMemoryObject.h"

#include <new>

#include "qvExceptionInfo.h"
#include "qvLockGuard.h"
#include "qvNewObject.h"
#include "qvPersist.h"
#include "qvStringConvert.h"
#include "qvTrace.h"

namespace qv {
namespace {

enum : UINT {
  TRACE_ASSIGN = 21470,
  TRACE_COPYFROM,
  TRACE_CLONE,
  TRACE_READ_STRING,
};

void Fail(uint32_t line, const WCHAR* text) { TraceAssertFailure(TEXT("qvKorMemoryImpl"), line, text); }

}  // namespace

CMemoryImpl* CMemoryImpl::Create() {
  return NewCountedObject([] { return new CMemoryImpl(); });
}

Result CMemoryImpl::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) {
    return Result::InvalidArgument;
  }
  if (interfaceId == PRIMARY_INTERFACE_ID || interfaceId == IID_IMemory) {
    // One pointer answers both ids, so the object shows the same identity whichever interface the
    // question came through; the serializer forwards its own queries here.
    return AnswerInterface(static_cast<IMemory*>(this), out);
  }
  if (interfaceId == IID_ICloneable) {
    return AnswerInterface(static_cast<ICloneable*>(this), out);
  }
  if (interfaceId == IID_IPersistable) {
    return AnswerInterface(&m_serializer, out);
  }
  *out = nullptr;
  return Result::NoInterface;
}

void* CMemoryImpl::Allocate(uint64_t size) {
  CLockGuard guard(Lock());
  // A size beyond SIZE_MAX is refused, since the cast would cut it: with a 32-bit size_t,
  // 0x100000010 would become 16.
  return size > SIZE_MAX ? nullptr : m_Memory.Allocate(static_cast<size_t>(size));
}

void* CMemoryImpl::Reallocate(uint64_t size) {
  CLockGuard guard(Lock());
  return size > SIZE_MAX ? nullptr : m_Memory.Reallocate(static_cast<size_t>(size));
}

void CMemoryImpl::Free() {
  CLockGuard guard(Lock());
  m_Memory.Free();
  // Clears the flag, so SetData and CopyFrom set it only after calling Free.
  m_serializer.SetDirty(false);
}

uint64_t CMemoryImpl::GetSize() {
  CLockGuard guard(Lock());
  return m_Memory.GetSize();
}

void* CMemoryImpl::GetData() {
  CLockGuard guard(Lock());
  return m_Memory.GetData();
}

// The lock covers only this call, not what the caller then does with the buffer.
CMemory* CMemoryImpl::GetMemory() {
  CLockGuard guard(Lock());
  return &m_Memory;
}

void* CMemoryImpl::SetData(const void* data, uint64_t size) {
  CLockGuard guard(Lock());
  // Free enters the lock already held here, which needs a lock its own thread can take twice.
  static_cast<IMemory*>(this)->Free();
  m_serializer.SetDirty(true);
  if (data == nullptr || size == 0 || size > SIZE_MAX || !m_Memory.Assign(data, static_cast<size_t>(size))) {
    QV_TRACE_ERROR(TRACE_ASSIGN, TEXT("memory object: %I64u bytes at %p could not be copied"), size, data);
    return nullptr;
  }
  return m_Memory.GetData();
}

bool CMemoryImpl::CopyFrom(IObject* other) {
  CObjectPtr<IMemory> source;
  if (other == nullptr || Failed(source.QueryFrom(other, IID_IMemory)) || !source) {
    QV_TRACE_ERROR(TRACE_COPYFROM, TEXT("copy source is no memory object"));
    return false;
  }
  // Copying onto itself changes nothing, the dirty flag included.
  if (source.Get() == static_cast<IMemory*>(this)) {
    return true;
  }
  // The source's bytes are taken in one step under its own lock, and this object is changed only
  // afterwards: the two locks are never held together, and a concurrent change of the source
  // cannot pair one block's pointer with another's size.
  CMemory snapshot;
  bool ok = false;
  if (auto* sourceImpl = dynamic_cast<CMemoryImpl*>(source.Get()); sourceImpl != nullptr) {
    CLockGuard sourceGuard(sourceImpl->Lock());
    ok = snapshot.Assign(sourceImpl->m_Memory.GetData(), sourceImpl->m_Memory.GetSize()) != FALSE;
  } else {
    // Another implementation offers no single step; its size is taken first.
    uint64_t size = source->GetSize();
    ok = size <= SIZE_MAX && snapshot.Assign(source->GetData(), static_cast<size_t>(size)) != FALSE;
  }
  CLockGuard guard(Lock());
  // Reached even when the snapshot failed: the object then loses its old block and stays dirty,
  // whereas a source that is no memory object left it unchanged above.
  static_cast<IMemory*>(this)->Free();
  m_serializer.SetDirty(true);
  if (!ok || !m_Memory.Assign(snapshot.GetData(), snapshot.GetSize())) {
    QV_TRACE_ERROR(TRACE_COPYFROM, TEXT("memory object: the source's block could not be copied"));
    return false;
  }
  return true;
}

bool CMemoryImpl::Clone(IObject** out) {
  // The caller must pass *out as null or as a reference it owns; that reference is released, and
  // *out is null from here until success.
  if (*out != nullptr) {
    IObject* old = *out;
    *out = nullptr;
    old->Release();
  }
  CLockGuard guard(Lock());
  CExceptionInfo info;
  CObjectPtr<IMemory> holder;
  try {
    CMemoryImpl* copy = new CMemoryImpl();
    holder = copy;
    CLockGuard copyGuard(copy->Lock());
    copy->m_Memory.Free();
    copy->m_serializer.SetDirty(true);
    // A failed copy is only traced, and the clone is still handed out.
    if (!copy->m_Memory.CopyFrom(m_Memory)) {
      QV_TRACE_ERROR(TRACE_CLONE, TEXT("memory object: the clone holds no copy of %Iu bytes"), m_Memory.GetSize());
    }
    // The clone starts clean, whatever the flag of this object.
    copy->m_serializer.SetDirty(false);
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    return false;
  }
  *out = holder.Detach();
  return *out != nullptr;
}

Result CMemoryImpl::CSerializeImpl::QueryInterface(const GUID& interfaceId, void** out) {
  return m_pMemory->QueryInterface(interfaceId, out);
}

// Forwarding the count to the owner keeps the whole object alive while someone holds only its
// IPersistable.
uint64_t CMemoryImpl::CSerializeImpl::AddRef() { return m_pMemory->AddRef(); }

uint64_t CMemoryImpl::CSerializeImpl::Release() { return m_pMemory->Release(); }

bool CMemoryImpl::CSerializeImpl::GetClassId(GUID* objectId) {
  *objectId = CMemoryImpl::CLASS_ID;
  return true;
}

bool CMemoryImpl::CSerializeImpl::Save(CArchive& archive) {
  CLockGuard guard(m_lock);
  if (!CPersist::Write(Version, &archive)) {
    Fail(__LINE__, TEXT("Archive.Write(CMemoryImpl::CSerializeImpl::Version) == FALSE\n"));
    return false;
  }
  if (!CPersist::Write(m_pMemory->m_Memory, &archive)) {
    Fail(__LINE__, TEXT("CPersist::Write(m_pMemory->m_Memory) == false\n"));
    return false;
  }
  return true;
}

bool CMemoryImpl::CSerializeImpl::Load(CArchive& archive) {
  CLockGuard guard(m_lock);
  int32_t version = 0;
  if (!CPersist::Read(version, &archive)) {
    Fail(__LINE__, TEXT("Archive.Read(nVersion) == FALSE\n"));
    return false;
  }
  // Checked before the block is read, so an unknown version leaves the present content alone.
  if (version != Version) {
    Fail(__LINE__, TEXT("switch(default)\n"));
    return false;
  }
  if (!CPersist::Read(m_pMemory->m_Memory, &archive)) {
    Fail(__LINE__, TEXT("CPersist::Read(m_pMemory->m_Memory) == false\n"));
    return false;
  }
  return true;
}

bool ReadStringObject(IString* text, CStringW& out) {
  if (text == nullptr) {
    QV_TRACE_ERROR(TRACE_READ_STRING, TEXT("no string object to read"));
    return false;
  }
  switch (text->GetStringType()) {
    case StringType::Ansi: return CStringConvert::ToWide(text->GetStringA(), out);
    case StringType::Wide: return CStringConvert::Copy(text->GetStringW(), out);
    // Any other string type counts as empty text and succeeds.
    default: out.Empty(); return true;
  }
}

}  // namespace qv
