// VARIANT: initialisation, clearing and copying by type.
#include <qvplatform/oleaut.h>

#include <cstring>

namespace {

// Takes a type with its modifier bits already masked off. VT_EMPTY, VT_NULL and VT_VARIANT are
// accepted here, and IsValidVariantType limits how they may be combined.
bool IsValidBaseType(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_VARIANT:
    case VT_UNKNOWN:
    case VT_DECIMAL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT: return true;
    default: return false;
  }
}

// A VARTYPE that a VARIANT may carry: a plain value (VT_VARIANT only by reference), an array, or
// a reference to either.
bool IsValidVariantType(VARTYPE vt) {
  // Must come before the mask, which would strip these bits and let a vector of VT_UI1 pass as a
  // plain VT_UI1.
  if (vt & (VT_VECTOR | VT_RESERVED)) {
    return false;
  }
  VARTYPE base = vt & VT_TYPEMASK;
  if (!IsValidBaseType(base)) {
    return false;
  }
  // Arrays of and references to VT_VARIANT pass here, while a bare VT_VARIANT goes on to be
  // refused below. VT_EMPTY and VT_NULL have no value to refer to or collect.
  if (vt & (VT_ARRAY | VT_BYREF)) {
    return base != VT_EMPTY && base != VT_NULL;
  }
  if (base == VT_VARIANT) {
    return (vt & VT_BYREF) != 0;
  }
  return true;
}

// Size of the value a by-reference VARIANT points to.
size_t ReferencedSize(VARTYPE base) {
  // The default covers the 8-byte values and also strings and interfaces, whose pointers are taken
  // as 8 bytes. VariantCopyInd deals with VT_DECIMAL, VT_VARIANT and arrays itself and does not
  // ask for their size.
  switch (base) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_R4:
    case VT_ERROR:
    case VT_INT:
    case VT_UINT: return 4;
    default: return 8;
  }
}

// A null string copies as null with success, so a null result counts as out of memory only when
// there was something to copy.
HRESULT CopyBstr(BSTR from, BSTR* to) {
  if (from == nullptr) {
    *to = nullptr;
    return S_OK;
  }
  *to = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(from), SysStringByteLen(from));
  return *to == nullptr ? E_OUTOFMEMORY : S_OK;
}

}  // namespace

extern "C" {

// Sets the tag without reading or releasing the old content, so it suits raw storage; a variant
// that owns something needs VariantClear.
void WINAPI VariantInit(VARIANTARG* pvarg) {
  if (pvarg == nullptr) {
    return;
  }
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = 0;
  pvarg->wReserved2 = 0;
  pvarg->wReserved3 = 0;
}

HRESULT WINAPI VariantClear(VARIANTARG* pvarg) {
  if (pvarg == nullptr) {
    return E_INVALIDARG;
  }
  VARTYPE vt = pvarg->vt;
  // Uninitialised memory often fails here, but a random tag can also look valid, so the variant
  // must have been initialised first.
  if (!IsValidVariantType(vt)) {
    return DISP_E_BADVARTYPE;
  }
  // A by-reference variant borrows its target, so nothing is released for it.
  if (!(vt & VT_BYREF)) {
    if (vt & VT_ARRAY) {
      // A locked array cannot be destroyed; the variant then keeps its tag and still owns the
      // array.
      HRESULT hr = SafeArrayDestroy(pvarg->parray);
      if (FAILED(hr)) {
        return hr;
      }
    } else if (vt == VT_BSTR) {
      SysFreeString(pvarg->bstrVal);
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
      if (pvarg->punkVal != nullptr) {
        pvarg->punkVal->Release();
      }
    }
  }
  // Only the tag is reset. The old pointer bits stay in the union and must not be used again.
  pvarg->vt = VT_EMPTY;
  return S_OK;
}

// The destination must be initialised, because its old value is cleared. Copying a variant onto
// itself succeeds without touching it.
HRESULT WINAPI VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (pvargDest == nullptr || pvargSrc == nullptr) {
    return E_INVALIDARG;
  }
  if (pvargDest == pvargSrc) {
    return S_OK;
  }
  VARTYPE vt = pvargSrc->vt;
  if (!IsValidVariantType(vt)) {
    return DISP_E_BADVARTYPE;
  }
  // Build the copy aside first: a failure leaves the destination as it was.
  VARIANT copy;
  // Takes over scalars, decimals and references as they are; the branches below replace or add a
  // reference to what must not be shared.
  std::memcpy(&copy, pvargSrc, sizeof(VARIANT));
  if (!(vt & VT_BYREF)) {
    if (vt & VT_ARRAY) {
      HRESULT hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
      if (FAILED(hr)) {
        return hr;
      }
    } else if (vt == VT_BSTR) {
      HRESULT hr = CopyBstr(pvargSrc->bstrVal, &copy.bstrVal);
      if (FAILED(hr)) {
        return hr;
      }
    } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && copy.punkVal != nullptr) {
      copy.punkVal->AddRef();
    }
  }
  // Fails if the destination holds a locked array or an invalid tag; the finished copy is then
  // released and the destination left alone.
  HRESULT hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  // Hands ownership to the destination, so the local copy must not be cleared after this.
  std::memcpy(pvargDest, &copy, sizeof(VARIANT));
  return S_OK;
}

// Like VariantCopy, but a reference is replaced by the value it points to: a VT_BYREF | VT_I4
// pointing at 7 becomes a VT_I4 of 7.
HRESULT WINAPI VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
  if (pvarDest == nullptr || pvargSrc == nullptr) {
    return E_INVALIDARG;
  }
  VARTYPE vt = pvargSrc->vt;
  if (!(vt & VT_BYREF)) {
    return VariantCopy(pvarDest, pvargSrc);
  }
  if (!IsValidVariantType(vt)) {
    return DISP_E_BADVARTYPE;
  }
  if (pvargSrc->byref == nullptr) {
    return E_INVALIDARG;
  }
  // Only the reference bit is removed, so a reference to an array of variants takes the array
  // branch and not the VT_VARIANT one.
  VARTYPE base = vt & ~VT_BYREF;
  VARIANT value;
  VariantInit(&value);
  if (base == VT_VARIANT) {
    const VARIANT* inner = pvargSrc->pvarVal;
    // A reference to a reference is not followed here.
    if (inner->vt == (VT_VARIANT | VT_BYREF)) {
      return E_INVALIDARG;
    }
    // The inner variant may itself refer to a plain value, which this call resolves. With the case
    // above excluded, the recursion ends there.
    HRESULT hr = VariantCopyInd(&value, inner);
    if (FAILED(hr)) {
      return hr;
    }
  } else {
    // A borrowed view of the referenced value. It owns nothing and must not be cleared;
    // VariantCopy below makes the owned copy.
    VARIANT shallow;
    VariantInit(&shallow);
    if (base & VT_ARRAY) {
      shallow.parray = *pvargSrc->pparray;
    } else if (base == VT_DECIMAL) {
      std::memcpy(&shallow.decVal, pvargSrc->pdecVal, sizeof(DECIMAL));
    } else {
      std::memcpy(&shallow.llVal, pvargSrc->byref, ReferencedSize(base));
    }
    // Set after the value, since a DECIMAL covers the whole variant and copying one overwrites the
    // tag.
    shallow.vt = base;
    HRESULT hr = VariantCopy(&value, &shallow);
    if (FAILED(hr)) {
      return hr;
    }
  }
  // The source may be the destination itself: clear only once the value is safe aside.
  HRESULT hr = (pvarDest == pvargSrc) ? S_OK : VariantClear(pvarDest);
  if (FAILED(hr)) {
    VariantClear(&value);
    return hr;
  }
  // Moves the owned value out of the local variant, which is not cleared afterwards.
  std::memcpy(pvarDest, &value, sizeof(VARIANT));
  return S_OK;
}

}  // extern "C"
