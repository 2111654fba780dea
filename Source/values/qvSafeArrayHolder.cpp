/*
 * Creates, locks, reads and hands over one-dimensional SAFEARRAYs that live inside a VARIANT. The
 * work is done on the current VARIANT, which is the holder's own until Attach points it elsewhere.
 * Create, Attach and Release end the uses still open through the template argument before clearing
 * the VARIANT, while Detach empties it by moving its content out.
 */
#include "qvSafeArrayHolder.h"

#include <cstring>

#include "qvTrace.h"
#include "qvValue.h"

namespace qv {
namespace {

enum : UINT {
  TRACE_ATTACH_NULL = 2130,
  TRACE_CREATE,
  TRACE_LOCK,
  TRACE_COUNT,
  TRACE_ELEMENT,
  TRACE_ACCESS,
  TRACE_DETACH_NULL,
};

}  // namespace

namespace detail {

void UnlockCompletely(SAFEARRAY* psa) {
  // SafeArrayUnlock takes one lock off and fails once the count is zero, which ends the loop.
  // VariantClear refuses an array that is still locked, so Release needs the count at zero.
  while (SUCCEEDED(SafeArrayUnlock(psa))) {
  }
}

void UnaccessCompletely(SAFEARRAY* psa) {
  while (SUCCEEDED(SafeArrayUnaccessData(psa))) {
  }
}

}  // namespace detail

template <void (*TEndUse)(SAFEARRAY*)>
bool CSafeArrayHolder<TEndUse>::Attach(VARIANT* value) {
  if (value == nullptr) {
    QV_TRACE_ERROR(TRACE_ATTACH_NULL, TEXT("attach to a null VARIANT"));
    return false;
  }
  // Clears the VARIANT worked on until now, which must still be valid even when it came from an
  // earlier Attach.
  Release();
  m_current = value;
  return true;
}

template <void (*TEndUse)(SAFEARRAY*)>
void CSafeArrayHolder<TEndUse>::Release() {
  if (m_current->vt != VT_EMPTY) {
    SAFEARRAY* psa = GetSafeArray(m_current);
    if (psa != nullptr) {
      TEndUse(psa);
    }
  }
  VariantClear(m_current);
}

template <void (*TEndUse)(SAFEARRAY*)>
uint32_t CSafeArrayHolder<TEndUse>::GetCount() {
  SAFEARRAY* psa = GetSafeArray(m_current);
  if (psa == nullptr || psa->cDims == 0) {
    QV_TRACE_ERROR(TRACE_COUNT, TEXT("VARIANT holds no array"));
    return 0;
  }
  // Bounds are stored with the dimensions reversed, so the last entry is the leftmost dimension;
  // with one dimension it is entry 0.
  return psa->rgsabound[psa->cDims - 1].cElements;
}

template <void (*TEndUse)(SAFEARRAY*)>
bool CSafeArrayHolder<TEndUse>::Detach(VARIANT* out) {
  if (out == nullptr) {
    QV_TRACE_ERROR(TRACE_DETACH_NULL, TEXT("detach into a null VARIANT"));
    return false;
  }
  VariantClear(out);
  std::memcpy(out, m_current, sizeof(VARIANT));
  // The array now belongs to out; without this reset Release would free it under the caller.
  VariantInit(m_current);
  Release();
  return true;
}

template class CSafeArrayHolder<detail::UnlockCompletely>;
template class CSafeArrayHolder<detail::UnaccessCompletely>;

bool CVariantSafeArray::Create(long count) {
  if (count < 0 || count > 0x7FFFFFFF) {
    QV_TRACE_ERROR(TRACE_CREATE, TEXT("array of %I64d VARIANTs refused"), static_cast<int64_t>(count));
    return false;
  }
  Release();
  SAFEARRAYBOUND bound = {static_cast<ULONG>(count), 0};
  SAFEARRAY* psa = SafeArrayCreate(VT_VARIANT, 1, &bound);
  if (psa == nullptr) {
    QV_TRACE_ERROR(TRACE_CREATE, TEXT("SafeArrayCreate failed"));
    return false;
  }
  Current()->vt = VT_ARRAY | VT_VARIANT;
  Current()->parray = psa;
  return true;
}

bool CVariantSafeArray::Lock() {
  HRESULT hr = SafeArrayLock(GetSafeArray(Current()));
  if (FAILED(hr)) {
    QV_TRACE_ERROR(TRACE_LOCK, TEXT("SafeArrayLock failed 0x%08x"), static_cast<uint32_t>(hr));
    return false;
  }
  return true;
}

bool CVariantSafeArray::Unlock() {
  HRESULT hr = SafeArrayUnlock(GetSafeArray(Current()));
  if (FAILED(hr)) {
    QV_TRACE_ERROR(TRACE_LOCK, TEXT("SafeArrayUnlock failed 0x%08x"), static_cast<uint32_t>(hr));
    return false;
  }
  return true;
}

VARIANT* CVariantSafeArray::GetElement(uint32_t index) {
  LONG i = static_cast<LONG>(index);
  void* element = nullptr;
  // IsVariantArray proves one dimension with lower bound 0 before GetCount is compared, so valid
  // indexes run from 0 to count - 1. An index of 0x80000000 or more turns negative as a LONG and
  // is refused.
  if (Current()->vt == VT_EMPTY || !IsVariantArray(Current()) || i < 0 || index >= GetCount() ||
      FAILED(SafeArrayPtrOfIndex(GetSafeArray(Current()), &i, &element))) {
    QV_TRACE_ERROR(TRACE_ELEMENT, TEXT("no VARIANT element %u"), index);
    return nullptr;
  }
  return static_cast<VARIANT*>(element);
}

bool CByteSafeArray::Create(uint32_t count) {
  if (count == 0) {
    QV_TRACE_ERROR(TRACE_CREATE, TEXT("empty byte array refused"));
    return false;
  }
  Release();
  SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, count);
  if (psa == nullptr) {
    QV_TRACE_ERROR(TRACE_CREATE, TEXT("SafeArrayCreateVector failed"));
    return false;
  }
  Current()->vt = VT_ARRAY | VT_UI1;
  Current()->parray = psa;
  return true;
}

// Each successful call locks the array once more and needs its own UnaccessData; Release ends
// those left over.
BYTE* CByteSafeArray::AccessData() {
  void* data = nullptr;
  HRESULT hr = IsByteArray(Current()) ? SafeArrayAccessData(GetSafeArray(Current()), &data) : E_INVALIDARG;
  if (FAILED(hr)) {
    QV_TRACE_ERROR(TRACE_ACCESS, TEXT("byte array access failed 0x%08x"), static_cast<uint32_t>(hr));
    return nullptr;
  }
  return static_cast<BYTE*>(data);
}

bool CByteSafeArray::UnaccessData() {
  HRESULT hr = IsByteArray(Current()) ? SafeArrayUnaccessData(GetSafeArray(Current())) : E_INVALIDARG;
  if (FAILED(hr)) {
    QV_TRACE_ERROR(TRACE_ACCESS, TEXT("byte array unaccess failed 0x%08x"), static_cast<uint32_t>(hr));
    return false;
  }
  return true;
}

}  // namespace qv
