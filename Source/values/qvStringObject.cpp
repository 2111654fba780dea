/*
 * Holds one text in its narrow or wide form, converts it on request, and copies, clones, saves and
 * loads it. The kind says which of the two strings is the real text; the other is at most a
 * converted copy, so length, copying and saving go by the kind. The setters clear the object,
 * assign the new text and then mark it dirty. Methods nest freely under the recursive object lock.
 * The saved form is written by Save and SaveInPlace and read by Load and LoadInPlace, so these
 * four have to change together.
 */
#include "qvStringObject.h"

#include <new>

#include "qvArchiveSpan.h"
#include "qvExceptionInfo.h"
#include "qvLockGuard.h"
#include "qvNewObject.h"
#include "qvPersist.h"
#include "qvStringConvert.h"
#include "qvTrace.h"

namespace qv {
namespace {

enum : UINT {
  TRACE_SET = 21240,
  TRACE_CONVERT,
  TRACE_KIND,
  TRACE_COPYFROM,
};

// Callers pass __LINE__, so the report leads to the step that failed.
void Fail(uint32_t line, const WCHAR* text) { TraceAssertFailure(TEXT("qvKorStringImpl"), line, text); }

}  // namespace

IString* CStringImpl::Create() {
  // The lambda is written inside a member because the constructor is private.
  return NewCountedObject([] { return new CStringImpl(); });
}

IString* CStringImpl::CreateA(const char* text) {
  IString* object = Create();
  if (object != nullptr) {
    object->SetStringA(text);
    // Setting the text marked the object dirty, but a new object counts as unchanged. The cast
    // holds because Create makes nothing but a CStringImpl.
    static_cast<CStringImpl*>(object)->CSerializeBase::SetDirty(false);
  }
  return object;
}

IString* CStringImpl::CreateW(const WCHAR* text) {
  IString* object = Create();
  if (object != nullptr) {
    object->SetStringW(text);
    static_cast<CStringImpl*>(object)->CSerializeBase::SetDirty(false);
  }
  return object;
}

// The base is default-constructed because it cannot be copied: the copy gets its own lock and
// flag. The guard covers only the new object, so the caller must hold the source's lock, as Clone
// does.
CStringImpl::CStringImpl(const CStringImpl& source) : CHostedObject(), CSerializeBase() {
  CLockGuard guard(m_lock);
  MarkDirty();
  // Only the text of the source's own kind, not a cached converted form.
  if (!Assign(source.m_eStringType, source.m_narrow.GetString(), source.m_wide.GetString())) {
    QV_TRACE_ERROR(TRACE_SET, TEXT("string copy failed"));
    Clear();
  }
  SetDirtyFlag(false);
}

Result CStringImpl::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) {
    return Result::InvalidArgument;
  }
  // Each interface is a different base subobject, so the cast picks the pointer to hand out. The
  // primary id is answered with the same IString pointer each time.
  if (interfaceId == PRIMARY_INTERFACE_ID || interfaceId == IID_IString) {
    return AnswerInterface(static_cast<IString*>(this), out);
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

void CStringImpl::Clear() {
  CLockGuard guard(m_lock);
  m_narrow.Empty();
  m_wide.Empty();
  m_eStringType = StringType::Empty;
  // A cleared object counts as clean, so the setters and CopyFrom call MarkDirty after Clear and
  // not before.
  SetDirtyFlag(false);
}

StringType CStringImpl::GetStringType() {
  CLockGuard guard(m_lock);
  return m_eStringType;
}

uint64_t CStringImpl::GetLength() {
  CLockGuard guard(m_lock);
  switch (m_eStringType) {
    // Counted in units of the text's own kind without the final NUL: L"abc" gives 3, not its 6
    // bytes.
    case StringType::Ansi: return uint64_t(m_narrow.GetLength());
    case StringType::Wide: return uint64_t(m_wide.GetLength());
    default: return 0;
  }
}

// Both strings are emptied before the copy, so the arguments must not point into this object. Only
// the argument that matches the kind is read. The kind is set last, so a failure leaves an Empty
// object.
bool CStringImpl::Assign(StringType kind, const char* narrow, const WCHAR* wide) {
  m_narrow.Empty();
  m_wide.Empty();
  m_eStringType = StringType::Empty;
  bool ok = true;
  switch (kind) {
    case StringType::Empty: break;
    case StringType::Ansi: ok = CStringConvert::CopyA(narrow, m_narrow); break;
    case StringType::Wide: ok = CStringConvert::Copy(wide, m_wide); break;
    default:
      QV_TRACE_ERROR(TRACE_KIND, TEXT("string kind %u is invalid"), unsigned(kind));
      ok = false;
      break;
  }
  if (!ok) {
    m_narrow.Empty();
    m_wide.Empty();
    return false;
  }
  m_eStringType = kind;
  return true;
}

bool CStringImpl::SetStringA(const char* text) {
  CLockGuard guard(m_lock);
  Clear();
  if (!Assign(StringType::Ansi, text, nullptr)) {
    QV_TRACE_ERROR(TRACE_SET, TEXT("narrow text could not be set"));
    return false;
  }
  MarkDirty();
  return true;
}

bool CStringImpl::SetStringW(const WCHAR* text) {
  CLockGuard guard(m_lock);
  Clear();
  if (!Assign(StringType::Wide, nullptr, text)) {
    QV_TRACE_ERROR(TRACE_SET, TEXT("wide text could not be set"));
    return false;
  }
  MarkDirty();
  return true;
}

bool CStringImpl::Set(const WCHAR* text) {
  CLockGuard guard(m_lock);
  return static_cast<IString*>(this)->SetStringW(text);
}

bool CStringImpl::Set(const char* text) {
  CLockGuard guard(m_lock);
  return static_cast<IString*>(this)->SetStringA(text);
}

const char* CStringImpl::GetStringA() {
  CLockGuard guard(m_lock);
  // The converted text is stored in the other member and made anew on each call; the kind stays
  // Wide, so a later save still writes the original text. An Empty object gives an empty string,
  // not null.
  if (m_eStringType == StringType::Wide && !CStringConvert::ToAnsi(m_wide.GetString(), m_narrow)) {
    QV_TRACE_ERROR(TRACE_CONVERT, TEXT("wide text could not be converted to narrow"));
  }
  return m_narrow.GetString();
}

const WCHAR* CStringImpl::GetStringW() {
  CLockGuard guard(m_lock);
  if (m_eStringType == StringType::Ansi && !CStringConvert::ToWide(m_narrow.GetString(), m_wide)) {
    QV_TRACE_ERROR(TRACE_CONVERT, TEXT("narrow text could not be converted to wide"));
  }
  return m_wide.GetString();
}

bool CStringImpl::CopyFrom(IObject* other) {
  CObjectPtr<IString> source;
  if (other == nullptr || Failed(source.QueryFrom(other, IID_IString)) || !source) {
    QV_TRACE_ERROR(TRACE_COPYFROM, TEXT("copy source is no string object"));
    return false;
  }
  // Copying from itself must stop here, since the steps below clear this object.
  if (source.Get() == static_cast<IString*>(this)) {
    return true;
  }
  // The source's kind and text are read before this object changes, one call at a time.
  StringType kind = source->GetStringType();
  CStringA narrow;
  CStringW wide;
  bool ok = kind == StringType::Ansi   ? CStringConvert::CopyA(source->GetStringA(), narrow)
            : kind == StringType::Wide ? CStringConvert::Copy(source->GetStringW(), wide)
                                       : true;
  // Taken only after the source has been read, so two objects copying from each other do not wait
  // for one another's lock.
  CLockGuard guard(m_lock);
  Clear();
  // Set before the result is known, because the old text is gone even when the copy fails.
  MarkDirty();
  if (!ok || !Assign(kind, narrow.GetString(), wide.GetString())) {
    QV_TRACE_ERROR(TRACE_COPYFROM, TEXT("string of kind %u could not be copied"), unsigned(kind));
    return false;
  }
  return true;
}

bool CStringImpl::Clone(IObject** out) {
  CLockGuard guard(m_lock);
  // The caller's pointer must be null or hold a reference, which is given up here before the copy
  // is made.
  if (*out != nullptr) {
    IObject* old = *out;
    *out = nullptr;
    old->Release();
  }
  CExceptionInfo info;
  try {
    auto* copy = new CStringImpl(*this);
    // A new object starts without a reference, so this one becomes the caller's.
    copy->AddRef();
    *out = static_cast<IString*>(copy);
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    return false;
  }
  return *out != nullptr;
}

bool CStringImpl::Save(CArchive& archive) {
  CLockGuard guard(m_lock);
  // An Empty object saves just the version and the kind, with no text item after them.
  if (!archive.WriteLong(STRING_VERSION)) {
    Fail(__LINE__, TEXT("Archive.Write(CStringImpl::Version) == FALSE\n"));
    return false;
  }
  if (!CPersist::Write(static_cast<int32_t>(m_eStringType), &archive)) {
    Fail(__LINE__, TEXT("CPersist::Write(static_cast<long>(m_eStringType)) == false\n"));
    return false;
  }
  switch (m_eStringType) {
    case StringType::Empty: return true;
    case StringType::Ansi:
      if (!archive.WriteStringA(m_narrow.GetString())) {
        Fail(__LINE__, TEXT("Archive.WriteStringA(m_strA) == FALSE\n"));
        return false;
      }
      return true;
    case StringType::Wide:
      if (!archive.WriteStringW(m_wide.GetString())) {
        Fail(__LINE__, TEXT("Archive.WriteStringW(m_strW) == FALSE\n"));
        return false;
      }
      return true;
    default: Fail(__LINE__, TEXT("switch(default)\n")); return false;
  }
}

bool CStringImpl::LoadInPlace(const uint8_t* bytes, uint32_t length) {
  CArchiveSpanReader span(bytes, length);
  int32_t version = 0;
  int32_t kind = 0;
  // Refusals here leave no trace message, because the caller goes on to Load, which reads the same
  // bytes and reports the reason.
  if (!span.ReadFixed(ArchiveItemType::Long, &version) || version != STRING_VERSION ||
      !span.ReadFixed(ArchiveItemType::Long, &kind)) {
    return false;
  }
  CLockGuard guard(m_lock);
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  switch (static_cast<StringType>(kind)) {
    case StringType::Empty: break;
    case StringType::Ansi:
      if (!span.ReadVariable(ArchiveItemType::StringA, &data, &size) || !AssignStringItem(m_narrow, data, size)) {
        return false;
      }
      break;
    case StringType::Wide:
      if (!span.ReadVariable(ArchiveItemType::StringW, &data, &size) || !AssignStringItem(m_wide, data, size)) {
        return false;
      }
      break;
    default: return false;
  }
  // Set only once the text is in, so a refused item leaves the kind as it was.
  m_eStringType = static_cast<StringType>(kind);
  return true;
}

bool CStringImpl::Load(CArchive& archive) {
  CLockGuard guard(m_lock);
  int32_t version = 0;
  if (!archive.ReadLong(&version)) {
    Fail(__LINE__, TEXT("Archive.Read(nVersion) == FALSE\n"));
    return false;
  }
  // Just version 1 is accepted; a new saved layout needs its own branch here and in LoadInPlace.
  if (version != STRING_VERSION) {
    Fail(__LINE__, TEXT("switch(default)\n"));
    return false;
  }
  int32_t kind = 0;
  if (!CPersist::Read(kind, &archive)) {
    Fail(__LINE__, TEXT("CPersist::Read(reinterpret_cast<long&>(m_eStringType)) == false\n"));
    return false;
  }
  // The dirty flag is not touched in this method; on the stream path CSerializeBase::Transfer
  // clears it after success.
  m_eStringType = static_cast<StringType>(kind);
  switch (m_eStringType) {
    case StringType::Empty: return true;
    case StringType::Ansi:
      if (!archive.ReadStringA(m_narrow)) {
        Fail(__LINE__, TEXT("Archive.ReadStringA(m_strA) == FALSE\n"));
        return false;
      }
      return true;
    case StringType::Wide:
      if (!archive.ReadStringW(m_wide)) {
        Fail(__LINE__, TEXT("Archive.ReadStringW(m_strW) == FALSE\n"));
        return false;
      }
      return true;
    default: Fail(__LINE__, TEXT("switch(default)\n")); return false;
  }
}

}  // namespace qv
