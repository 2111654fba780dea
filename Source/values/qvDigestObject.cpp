/*
 * Stores a hash value of fixed width and saves, loads, copies and clones it, with one template
 * body for the four widths. Save and Load hold m_lock and agree on a version followed by one
 * binary item. Clone builds its result with Create and SetDigest, while CopyFrom reads the source
 * through IDigest.
 */
#include "qvDigestObject.h"

#include <cstring>
#include <new>

#include "qvExceptionInfo.h"
#include "qvLockGuard.h"
#include "qvNewObject.h"
#include "qvTrace.h"

namespace qv {
namespace {

enum : UINT {
  TRACE_COPYFROM = 21480,
  TRACE_SAVE,
  TRACE_LOAD_VERSION,
  TRACE_LOAD_BYTES,
};

// Load accepts exactly this number, so raising it makes digests saved earlier unreadable unless
// Load learns to take both.
constexpr int32_t DIGEST_VERSION = 1;

}  // namespace

template <DigestType TType>
IObject* CDigestImpl<TType>::Create() {
  // The class has several IObject bases; going through IDigest is what lets Clone cast the result
  // back to IDigest.
  return static_cast<IDigest*>(NewCountedObject([] { return new CDigestImpl(); }));
}

template <DigestType TType>
CDigestImpl<TType>::~CDigestImpl() {
  // The value may be secret: cleared in a way the compiler keeps.
  volatile uint8_t* bytes = m_digest;
  for (uint32_t i = 0; i < WIDTH; ++i) {
    bytes[i] = 0;
  }
}

template <DigestType TType>
Result CDigestImpl<TType>::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) {
    return Result::InvalidArgument;
  }
  if (interfaceId == PRIMARY_INTERFACE_ID || interfaceId == IID_IDigest || interfaceId == INTERFACE_ID) {
    return AnswerInterface(static_cast<IDigest*>(this), out);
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

template <DigestType TType>
bool CDigestImpl<TType>::SetDigest(const uint8_t* bytes) {
  std::memcpy(m_digest, bytes, WIDTH);
  // The bytes are already replaced here, so a false result concerns the dirty flag only.
  return CSerializeBase::SetDirty(true);
}

template <DigestType TType>
bool CDigestImpl<TType>::CopyFrom(IObject* other) {
  CObjectPtr<IDigest> source;
  // Asking for the width's own interface id, not IID_IDigest, keeps a 20-byte source from being
  // read as 32 bytes.
  if (other == nullptr || Failed(source.QueryFrom(other, INTERFACE_ID)) || !source) {
    QV_TRACE_ERROR(TRACE_COPYFROM, TEXT("copy source is no digest of %u bytes"), WIDTH);
    return false;
  }
  // The source may be this very object, and memmove allows the overlap that memcpy does not.
  std::memmove(m_digest, source->GetDigest(), WIDTH);
  return true;
}

template <DigestType TType>
bool CDigestImpl<TType>::Clone(IObject** out) {
  if (*out != nullptr) {
    IObject* old = *out;
    *out = nullptr;
    old->Release();
  }
  IObject* copy = Create();
  if (copy == nullptr) {
    return false;
  }
  static_cast<IDigest*>(copy)->SetDigest(m_digest);
  *out = copy;
  return true;
}

template <DigestType TType>
bool CDigestImpl<TType>::Save(CArchive& archive) {
  CLockGuard guard(m_lock);
  if (!archive.WriteLong(DIGEST_VERSION) || !archive.Write(ArchiveItemType::Binary, m_digest, WIDTH)) {
    QV_TRACE_ERROR(TRACE_SAVE, TEXT("digest of %u bytes could not be saved"), WIDTH);
    return false;
  }
  return true;
}

template <DigestType TType>
bool CDigestImpl<TType>::Load(CArchive& archive) {
  CLockGuard guard(m_lock);
  int32_t version = 0;
  if (!archive.ReadLong(&version) || version != DIGEST_VERSION) {
    QV_TRACE_ERROR(TRACE_LOAD_VERSION, TEXT("digest version %d is not loaded"), version);
    return false;
  }
  // Read into a local first, so m_digest changes only once the length is checked: a length of 16
  // in a 20-byte digest fails and leaves the old value.
  uint8_t loaded[WIDTH];
  uint32_t length = 0;
  if (!archive.ReadBinary(loaded, WIDTH, &length) || length != WIDTH) {
    QV_TRACE_ERROR(TRACE_LOAD_BYTES, TEXT("digest of %u bytes found where %u were wanted"), length, WIDTH);
    return false;
  }
  std::memcpy(m_digest, loaded, WIDTH);
  return true;
}

// The member bodies exist only in this source, and the header declares these instances extern, so
// a new width needs its line in both places.
template class CDigestImpl<DigestType::Digest16>;
template class CDigestImpl<DigestType::Digest20>;
template class CDigestImpl<DigestType::Digest32>;
template class CDigestImpl<DigestType::Digest64>;

}  // namespace qv
