// SAFEARRAY: descriptors with lock counts, element ownership by type, bounds stored last
// dimension first.
#include <qvplatform/oleaut.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The descriptor is preceded by 16 bytes whose last four hold the element VARTYPE
// (FADF_HAVEVARTYPE), as Windows keeps it.
constexpr size_t SA_PREFIX = 16;
// Highest lock count SafeArrayLock will reach; at 65535 a further lock is refused.
constexpr ULONG SA_MAX_LOCKS = 0xFFFF;
// Limit of 2^40 on both the element count and the data bytes, low enough that the products formed
// in SafeArrayCreate cannot wrap.
constexpr size_t SA_MAX_DATA = size_t(1) << 40;

// Gives the element size and the feature bits that later decide how elements are copied and
// released. Types that own something get an ownership bit; plain values get only FADF_HAVEVARTYPE.
// On false the size is left unset and must not be used.
bool ElementInfo(VARTYPE vt, ULONG* size, USHORT* features) {
  *features = FADF_HAVEVARTYPE;
  switch (vt) {
    case VT_I1:
    case VT_UI1: *size = 1; return true;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: *size = 2; return true;
    case VT_I4:
    case VT_UI4:
    case VT_R4:
    case VT_ERROR:
    case VT_INT:
    case VT_UINT: *size = 4; return true;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE: *size = 8; return true;
    case VT_DECIMAL: *size = sizeof(DECIMAL); return true;
    case VT_BSTR:
      *size = sizeof(BSTR);
      *features |= FADF_BSTR;
      return true;
    case VT_UNKNOWN:
      *size = sizeof(void*);
      *features |= FADF_UNKNOWN;
      return true;
    case VT_DISPATCH:
      *size = sizeof(void*);
      *features |= FADF_DISPATCH;
      return true;
    case VT_VARIANT:
      *size = sizeof(VARIANT);
      *features |= FADF_VARIANT;
      return true;
    default: return false;
  }
}

// Refers to the type kept four bytes before the descriptor. It works only for descriptors that
// have the prefix laid down by AllocDescriptor.
VARTYPE& StoredVartype(SAFEARRAY* psa) {
  return *reinterpret_cast<VARTYPE*>(reinterpret_cast<BYTE*>(psa) - sizeof(DWORD));
}

// The product of the dimensions, so one empty dimension makes the whole array empty.
size_t ElementCount(const SAFEARRAY* psa) {
  size_t count = 1;
  for (USHORT i = 0; i < psa->cDims; ++i) {
    count *= psa->rgsabound[i].cElements;
  }
  return count;
}

SAFEARRAY* AllocDescriptor(UINT cDims) {
  // SAFEARRAY already contains one bound, so three dimensions add two more. cDims must be at least
  // 1, or the subtraction wraps.
  size_t bytes = SA_PREFIX + sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
  // Zeroed memory gives a null data pointer and no locks, which lets callers free a half-built
  // descriptor.
  auto* block = static_cast<BYTE*>(std::calloc(1, bytes));
  if (block == nullptr) {
    return nullptr;
  }
  return reinterpret_cast<SAFEARRAY*>(block + SA_PREFIX);
}

// Steps back over the prefix to the address calloc returned. The element data is separate and must
// be freed first.
void FreeDescriptor(SAFEARRAY* psa) { std::free(reinterpret_cast<BYTE*>(psa) - SA_PREFIX); }

// Releases what the elements own, leaving them zeroed.
void ClearElements(SAFEARRAY* psa) {
  // An array created with an empty dimension has no data block.
  if (psa->pvData == nullptr) {
    return;
  }
  size_t count = ElementCount(psa);
  auto* data = static_cast<BYTE*>(psa->pvData);
  for (size_t i = 0; i < count; ++i) {
    BYTE* element = data + i * psa->cbElements;
    // The ownership bits pick the release: strings are freed, interfaces released and variants
    // cleared. Plain values match none of the branches and are left as they are.
    if (psa->fFeatures & FADF_BSTR) {
      BSTR* b = reinterpret_cast<BSTR*>(element);
      SysFreeString(*b);
      *b = nullptr;
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
      IUnknown** p = reinterpret_cast<IUnknown**>(element);
      if (*p != nullptr) {
        (*p)->Release();
        *p = nullptr;
      }
    } else if (psa->fFeatures & FADF_VARIANT) {
      VariantClear(reinterpret_cast<VARIANT*>(element));
    }
  }
}

// Copies one element into uninitialised storage, taking its own reference or copy.
HRESULT CopyElement(const SAFEARRAY* psa, const void* src, void* dst) {
  if (psa->fFeatures & FADF_BSTR) {
    BSTR from = *static_cast<const BSTR*>(src);
    BSTR copy = nullptr;
    if (from != nullptr) {
      // Copied by byte length, so embedded NULs and odd byte counts survive. A null string stays
      // null and is not a failure.
      copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(from), SysStringByteLen(from));
      if (copy == nullptr) {
        return E_OUTOFMEMORY;
      }
    }
    *static_cast<BSTR*>(dst) = copy;
    return S_OK;
  }
  if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    IUnknown* p = *static_cast<IUnknown* const*>(src);
    if (p != nullptr) {
      p->AddRef();
    }
    *static_cast<IUnknown**>(dst) = p;
    return S_OK;
  }
  if (psa->fFeatures & FADF_VARIANT) {
    VARIANT* out = static_cast<VARIANT*>(dst);
    // VariantCopy clears its destination first, so the raw storage needs a valid empty tag before
    // the call.
    VariantInit(out);
    return VariantCopy(out, static_cast<const VARIANT*>(src));
  }
  std::memcpy(dst, src, psa->cbElements);
  return S_OK;
}

HRESULT ElementPtr(SAFEARRAY* psa, const LONG* rgIndices, BYTE** out) {
  // rgIndices[0] is the first (left-most) dimension, stored last; it varies fastest.
  size_t offset = 0;
  // Number of elements skipped by one step in the current dimension. With 3 elements from lower
  // bound 1 on the left and 4 from 0 on the right, indices {2, 3} give 1 * 1 + 3 * 3 = 10.
  size_t stride = 1;
  for (USHORT d = 0; d < psa->cDims; ++d) {
    const SAFEARRAYBOUND& bound = psa->rgsabound[psa->cDims - 1 - d];
    // The difference is taken in 64 bits: index 2147483647 with lower bound -1 gives 2147483648
    // and fails the range test instead of wrapping negative.
    int64_t rel = int64_t(rgIndices[d]) - bound.lLbound;
    // An empty dimension refuses every index, so the missing data block of an empty array is not
    // used below.
    if (rel < 0 || rel >= int64_t(bound.cElements)) {
      return DISP_E_BADINDEX;
    }
    offset += size_t(rel) * stride;
    stride *= bound.cElements;
  }
  *out = static_cast<BYTE*>(psa->pvData) + offset * psa->cbElements;
  return S_OK;
}

}  // namespace

extern "C" {

SAFEARRAY* WINAPI SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
  ULONG elementSize;
  USHORT features;
  // The dimension count must fit the 16-bit cDims field. ElementInfo comes last and fills size and
  // features only once the other arguments have passed.
  if (cDims == 0 || cDims > 0xFFFF || rgsabound == nullptr || !ElementInfo(vt, &elementSize, &features)) {
    return nullptr;
  }
  size_t count = 1;
  for (UINT i = 0; i < cDims; ++i) {
    // Dividing the limit tests the product before it is formed. A zero dimension skips the
    // division and makes the count zero.
    if (rgsabound[i].cElements != 0 && count > SA_MAX_DATA / rgsabound[i].cElements) {
      return nullptr;
    }
    count *= rgsabound[i].cElements;
  }
  // The same limit in bytes: with 8-byte elements at most 2^37 of them are accepted.
  if (count > SA_MAX_DATA / elementSize) {
    return nullptr;
  }
  SAFEARRAY* psa = AllocDescriptor(cDims);
  if (psa == nullptr) {
    return nullptr;
  }
  psa->cDims = static_cast<USHORT>(cDims);
  psa->fFeatures = features;
  psa->cbElements = elementSize;
  psa->cLocks = 0;
  for (UINT i = 0; i < cDims; ++i) {
    // The caller lists the left-most dimension first and the descriptor stores it last, the order
    // ElementPtr and the bound queries rely on.
    psa->rgsabound[cDims - 1 - i] = rgsabound[i];
  }
  StoredVartype(psa) = vt;
  // An empty array keeps a null data pointer. Zeroed elements are valid empty ones: null strings,
  // null interfaces and VT_EMPTY variants.
  if (count > 0) {
    psa->pvData = std::calloc(count, elementSize);
    if (psa->pvData == nullptr) {
      FreeDescriptor(psa);
      return nullptr;
    }
  }
  return psa;
}

SAFEARRAY* WINAPI SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  // The bound structure holds the count first and the lower bound second, the reverse of the
  // parameter order.
  SAFEARRAYBOUND bound = {cElements, lLbound};
  return SafeArrayCreate(vt, 1, &bound);
}

// Frees elements, data and descriptor, in that order, since each step needs what the next one
// frees. A null array succeeds. A locked array is refused and left whole, and VariantClear passes
// that failure on.
HRESULT WINAPI SafeArrayDestroy(SAFEARRAY* psa) {
  if (psa == nullptr) {
    return S_OK;
  }
  if (psa->cLocks != 0) {
    return DISP_E_ARRAYISLOCKED;
  }
  ClearElements(psa);
  std::free(psa->pvData);
  FreeDescriptor(psa);
  return S_OK;
}

// A lock guards against SafeArrayDestroy, which refuses while the count is not zero. Locks nest,
// and each success needs its own SafeArrayUnlock.
HRESULT WINAPI SafeArrayLock(SAFEARRAY* psa) {
  if (psa == nullptr) {
    return E_INVALIDARG;
  }
  if (psa->cLocks >= SA_MAX_LOCKS) {
    return E_UNEXPECTED;
  }
  ++psa->cLocks;
  return S_OK;
}

HRESULT WINAPI SafeArrayUnlock(SAFEARRAY* psa) {
  if (psa == nullptr) {
    return E_INVALIDARG;
  }
  // An unlock without a matching lock is refused, so the unsigned count cannot wrap below zero.
  if (psa->cLocks == 0) {
    return E_UNEXPECTED;
  }
  --psa->cLocks;
  return S_OK;
}

// Locks the array and hands out its data; a success must be paired with SafeArrayUnaccessData. An
// empty array succeeds with a null pointer and is locked all the same. If the lock fails, the
// output is not written.
HRESULT WINAPI SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (psa == nullptr || ppvData == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = SafeArrayLock(psa);
  if (FAILED(hr)) {
    return hr;
  }
  *ppvData = psa->pvData;
  return S_OK;
}

HRESULT WINAPI SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

UINT WINAPI SafeArrayGetDim(SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cDims; }

UINT WINAPI SafeArrayGetElemsize(SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cbElements; }

// Dimensions are numbered from 1 at the left and stored in reverse: in a three-dimensional array,
// dimension 1 is rgsabound[2] and dimension 3 is rgsabound[0].
HRESULT WINAPI SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (psa == nullptr || plLbound == nullptr) {
    return E_INVALIDARG;
  }
  if (nDim == 0 || nDim > psa->cDims) {
    return DISP_E_BADINDEX;
  }
  *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
  return S_OK;
}

// The upper bound is inclusive: 5 elements from lower bound 1 end at 5. An empty dimension gives
// one less than its lower bound, so a loop from lower to upper runs zero times.
HRESULT WINAPI SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (psa == nullptr || plUbound == nullptr) {
    return E_INVALIDARG;
  }
  if (nDim == 0 || nDim > psa->cDims) {
    return DISP_E_BADINDEX;
  }
  const SAFEARRAYBOUND& bound = psa->rgsabound[psa->cDims - nDim];
  *plUbound = static_cast<LONG>(int64_t(bound.lLbound) + int64_t(bound.cElements) - 1);
  return S_OK;
}

HRESULT WINAPI SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (psa == nullptr || pvt == nullptr) {
    return E_INVALIDARG;
  }
  // The stored type is exact and comes first. Without it the ownership bits still identify
  // strings, interfaces and variants, but a plain value cannot be told from its size and is
  // refused.
  if (psa->fFeatures & FADF_HAVEVARTYPE) {
    *pvt = StoredVartype(psa);
  } else if (psa->fFeatures & FADF_BSTR) {
    *pvt = VT_BSTR;
  } else if (psa->fFeatures & FADF_UNKNOWN) {
    *pvt = VT_UNKNOWN;
  } else if (psa->fFeatures & FADF_DISPATCH) {
    *pvt = VT_DISPATCH;
  } else if (psa->fFeatures & FADF_VARIANT) {
    *pvt = VT_VARIANT;
  } else {
    return E_INVALIDARG;
  }
  return S_OK;
}

// Gives the address inside the array, not a copy: ownership stays with the array and no lock is
// taken. On a bad index the output is left unwritten.
HRESULT WINAPI SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData) {
  if (psa == nullptr || rgIndices == nullptr || ppvData == nullptr) {
    return E_INVALIDARG;
  }
  BYTE* element;
  HRESULT hr = ElementPtr(psa, rgIndices, &element);
  if (SUCCEEDED(hr)) {
    *ppvData = element;
  }
  return hr;
}

// Stores a copy of the value; the caller keeps its own string, reference or variant.
HRESULT WINAPI SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (psa == nullptr || rgIndices == nullptr) {
    return E_INVALIDARG;
  }
  BYTE* element;
  HRESULT hr = ElementPtr(psa, rgIndices, &element);
  if (FAILED(hr)) {
    return hr;
  }
  // A BSTR and an interface pointer are passed by value, everything else by address.
  const void* source = pv;
  // CopyElement expects the address of the element, so for a pointer passed by value the address
  // of the parameter is used. A null string or interface is therefore a valid value to store,
  // while other types need a non-null address.
  if (psa->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH)) {
    source = &pv;
  } else if (pv == nullptr) {
    return E_INVALIDARG;
  }
  // Build the copy aside so that a failure leaves the old element in place.
  alignas(16) BYTE fresh[sizeof(VARIANT)];
  BYTE* staged = psa->cbElements <= sizeof(fresh) ? fresh : nullptr;
  if (staged == nullptr) {
    return E_UNEXPECTED;
  }
  // Copying and releasing can run code of the stored objects; the lock makes a SafeArrayDestroy
  // reached from there fail.
  SafeArrayLock(psa);
  // The new value is acquired before the old one is released. Storing the interface pointer
  // already held thus adds a reference before dropping one, and the object stays alive.
  hr = CopyElement(psa, source, staged);
  if (SUCCEEDED(hr)) {
    if (psa->fFeatures & FADF_BSTR) {
      SysFreeString(*reinterpret_cast<BSTR*>(element));
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
      IUnknown* old = *reinterpret_cast<IUnknown**>(element);
      if (old != nullptr) {
        old->Release();
      }
    } else if (psa->fFeatures & FADF_VARIANT) {
      VariantClear(reinterpret_cast<VARIANT*>(element));
    }
    // Moves ownership from the staging buffer into the array, which is why the buffer is not
    // cleared afterwards.
    std::memcpy(element, staged, psa->cbElements);
  }
  SafeArrayUnlock(psa);
  return hr;
}

// The output is treated as raw storage: whatever it held is overwritten without being released.
// The caller then owns the copied string, reference or variant and must release it.
HRESULT WINAPI SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (psa == nullptr || rgIndices == nullptr || pv == nullptr) {
    return E_INVALIDARG;
  }
  BYTE* element;
  HRESULT hr = ElementPtr(psa, rgIndices, &element);
  if (FAILED(hr)) {
    return hr;
  }
  SafeArrayLock(psa);
  hr = CopyElement(psa, element, pv);
  SafeArrayUnlock(psa);
  return hr;
}

// Makes an independent array whose elements hold their own copies or references. A null source
// succeeds with a null result.
HRESULT WINAPI SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (ppsaOut == nullptr) {
    return E_INVALIDARG;
  }
  *ppsaOut = nullptr;
  if (psa == nullptr) {
    return S_OK;
  }
  SAFEARRAY* copy = AllocDescriptor(psa->cDims);
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  copy->cDims = psa->cDims;
  // Only the type and ownership bits carry over. The copy also starts unlocked, even when the
  // source is locked.
  copy->fFeatures = psa->fFeatures & (FADF_HAVEVARTYPE | FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT);
  copy->cbElements = psa->cbElements;
  copy->cLocks = 0;
  std::memcpy(copy->rgsabound, psa->rgsabound, psa->cDims * sizeof(SAFEARRAYBOUND));
  StoredVartype(copy) = StoredVartype(psa);
  size_t count = ElementCount(psa);
  if (count > 0 && psa->pvData != nullptr) {
    // Zeroing matters for the failure path below: if element 5 fails, SafeArrayDestroy releases
    // elements 0 to 4 and finds the rest empty.
    copy->pvData = std::calloc(count, psa->cbElements);
    if (copy->pvData == nullptr) {
      FreeDescriptor(copy);
      return E_OUTOFMEMORY;
    }
    auto* from = static_cast<const BYTE*>(psa->pvData);
    auto* to = static_cast<BYTE*>(copy->pvData);
    for (size_t i = 0; i < count; ++i) {
      HRESULT hr = CopyElement(psa, from + i * psa->cbElements, to + i * psa->cbElements);
      if (FAILED(hr)) {
        SafeArrayDestroy(copy);
        return hr;
      }
    }
  }
  *ppsaOut = copy;
  return S_OK;
}

}  // extern "C"
