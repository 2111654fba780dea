// BSTR, VARIANT, SAFEARRAY (oleaut area).
//
// Layouts are those of 64-bit Windows: a BSTR points at its text, with the byte length in the
// four bytes before it; a VARIANT is 24 bytes with a DECIMAL overlaying its start; a SAFEARRAY
// descriptor keeps its bounds with the last dimension first.
#pragma once

#include <qvplatform/base.h>
#include <qvplatform/unknwn.h>

// Gives Automation values their binary form and declares the calls that make, convert and free
// them. A VARTYPE in a VARIANT's vt decides which union member holds the value, and for arrays and
// strings that member is a pointer to a separately allocated block. The V_ macros read and write
// those members directly, while the Variant calls act on the tag, so tag and value have to be set
// together. A VARIANT must be initialised before its first clear or before it serves as a
// destination.
typedef unsigned short VARTYPE;
typedef short VARIANT_BOOL;
typedef double DATE;
typedef LONG SCODE;

// True is -1, all sixteen bits set, so a bitwise NOT turns it into VARIANT_FALSE and back. A C++
// true stored here is 1, which is not equal to VARIANT_TRUE.
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

// A fixed-point amount scaled by 10,000: 1.5 is held as int64 = 15000. Lo comes first because the
// halves overlay a little-endian 64-bit integer.
typedef union tagCY {
  struct {
    ULONG Lo;
    LONG Hi;
  };
  LONGLONG int64;
} CY, CURRENCY;

// The value is the 96-bit unsigned integer Hi32:Mid32:Lo32 divided by ten to the power of scale,
// with the sign kept apart. For -12.34, Lo64 is 1234, scale is 2 and sign is DECIMAL_NEG.
typedef struct tagDEC {
  USHORT wReserved;
  union {
    struct {
      BYTE scale;
      BYTE sign;
    };
    // Sets both bytes at once, with the scale in the low one: 0x8002 means negative with two
    // decimals.
    USHORT signscale;
  };
  ULONG Hi32;
  union {
    struct {
      ULONG Lo32;
      ULONG Mid32;
    };
    ULONGLONG Lo64;
  };
} DECIMAL;
#define DECIMAL_NEG ((BYTE)0x80)

// The low twelve bits name the base type and the higher bits modify it. An array of LONG is
// VT_ARRAY | VT_I4 = 0x2003; masking with VT_TYPEMASK gives back 3.
enum VARENUM {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_RECORD = 36,
  VT_VECTOR = 0x1000,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_RESERVED = 0x8000,
  VT_ILLEGAL = 0xffff,
  VT_ILLEGALMASKED = 0x0fff,
  VT_TYPEMASK = 0x0fff
};

// The upper bound is lLbound + cElements - 1: five elements from 1 end at 5. An empty dimension
// has an upper bound one below its lower bound.
typedef struct tagSAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
} SAFEARRAYBOUND, *LPSAFEARRAYBOUND;

typedef struct tagSAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  // Declared with one entry but holds cDims of them, so sizeof(SAFEARRAY) covers a single
  // dimension. Three dimensions need two more bounds, 16 bytes, behind it.
  SAFEARRAYBOUND rgsabound[1];
} SAFEARRAY, *LPSAFEARRAY;

#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_RECORD 0x0020
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
// This flag and the next three mark elements that own something, a string, an interface reference
// or a nested variant, which has to be released with the array.
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800

// Declared ahead because the union below holds a pointer to its own type.
struct tagVARIANT;
typedef struct tagVARIANT VARIANT;

struct tagVARIANT {
  union {
    struct {
      VARTYPE vt;
      WORD wReserved1;
      WORD wReserved2;
      WORD wReserved3;
      // Starts at offset 8, after the tag and the three reserved words. The members share storage,
      // so reading one that vt does not name reinterprets the bits of another.
      union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        CY* pcyVal;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        PVOID byref;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        DECIMAL* pdecVal;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
        // Two pointers, 16 bytes: this pair is the largest member and brings the whole VARIANT to
        // 24 bytes.
        struct {
          PVOID pvRecord;
          void* pRecInfo;
        };
      };
    };
    // Overlays the tag as well: its wReserved lies on vt. Assigning a whole DECIMAL therefore
    // overwrites the type, and vt must be set to VT_DECIMAL afterwards.
    DECIMAL decVal;
  };
};
typedef VARIANT VARIANTARG;
typedef VARIANT* LPVARIANT;
typedef VARIANT* LPVARIANTARG;

static_assert(sizeof(VARIANT) == 24, "VARIANT is 24 bytes on 64-bit Windows");
static_assert(sizeof(DECIMAL) == 16, "DECIMAL is 16 bytes");

#define V_VT(X) ((X)->vt)
#define V_ISBYREF(X) (V_VT(X) & VT_BYREF)
#define V_ISARRAY(X) (V_VT(X) & VT_ARRAY)
// Expands to a plain member access without looking at vt, so it can also stand on the left of an
// assignment.
#define V_UNION(X, Y) ((X)->Y)
#define V_I1(X) V_UNION(X, cVal)
#define V_UI1(X) V_UNION(X, bVal)
#define V_I2(X) V_UNION(X, iVal)
#define V_UI2(X) V_UNION(X, uiVal)
#define V_I4(X) V_UNION(X, lVal)
#define V_UI4(X) V_UNION(X, ulVal)
#define V_I8(X) V_UNION(X, llVal)
#define V_UI8(X) V_UNION(X, ullVal)
#define V_INT(X) V_UNION(X, intVal)
#define V_UINT(X) V_UNION(X, uintVal)
#define V_R4(X) V_UNION(X, fltVal)
#define V_R8(X) V_UNION(X, dblVal)
#define V_CY(X) V_UNION(X, cyVal)
#define V_DATE(X) V_UNION(X, date)
#define V_BSTR(X) V_UNION(X, bstrVal)
#define V_BOOL(X) V_UNION(X, boolVal)
#define V_ERROR(X) V_UNION(X, scode)
#define V_UNKNOWN(X) V_UNION(X, punkVal)
#define V_DISPATCH(X) V_UNION(X, pdispVal)
#define V_ARRAY(X) V_UNION(X, parray)
#define V_BYREF(X) V_UNION(X, byref)
#define V_VARIANTREF(X) V_UNION(X, pvarVal)
#define V_DECIMAL(X) ((X)->decVal)
#define V_I4REF(X) V_UNION(X, plVal)
#define V_BSTRREF(X) V_UNION(X, pbstrVal)
#define V_ARRAYREF(X) V_UNION(X, pparray)

// VariantChangeType(Ex) flags.
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_LOCALBOOL 0x10

extern "C" {
// BSTR
QVP_API BSTR WINAPI SysAllocString(const OLECHAR* psz);
// ui counts characters without the terminator, whereas SysAllocStringByteLen counts bytes: three
// characters are 3 here and 6 there.
QVP_API BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui);
QVP_API BSTR WINAPI SysAllocStringByteLen(LPCSTR psz, UINT len);
QVP_API INT WINAPI SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
QVP_API INT WINAPI SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
QVP_API UINT WINAPI SysStringLen(BSTR pbstr);
QVP_API UINT WINAPI SysStringByteLen(BSTR bstr);
QVP_API void WINAPI SysFreeString(BSTR bstrString);

// VARIANT
QVP_API void WINAPI VariantInit(VARIANTARG* pvarg);
QVP_API HRESULT WINAPI VariantClear(VARIANTARG* pvarg);
QVP_API HRESULT WINAPI VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
// Unlike VariantCopy, follows a VT_BYREF source and copies the value it points to, so the result
// does not depend on the referenced variable staying alive.
QVP_API HRESULT WINAPI VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);
QVP_API HRESULT WINAPI VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt);
QVP_API HRESULT WINAPI VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid, USHORT wFlags,
                                           VARTYPE vt);

// SAFEARRAY
QVP_API SAFEARRAY* WINAPI SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
QVP_API SAFEARRAY* WINAPI SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
QVP_API HRESULT WINAPI SafeArrayDestroy(SAFEARRAY* psa);
QVP_API HRESULT WINAPI SafeArrayLock(SAFEARRAY* psa);
QVP_API HRESULT WINAPI SafeArrayUnlock(SAFEARRAY* psa);
// Locks the array as well as returning its data pointer, so each successful call needs a matching
// SafeArrayUnaccessData.
QVP_API HRESULT WINAPI SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
QVP_API HRESULT WINAPI SafeArrayUnaccessData(SAFEARRAY* psa);
QVP_API UINT WINAPI SafeArrayGetDim(SAFEARRAY* psa);
QVP_API UINT WINAPI SafeArrayGetElemsize(SAFEARRAY* psa);
// nDim counts from 1, while the descriptor stores the bounds in reverse: dimension 1 of three is
// rgsabound[2].
QVP_API HRESULT WINAPI SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
QVP_API HRESULT WINAPI SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
QVP_API HRESULT WINAPI SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
QVP_API HRESULT WINAPI SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData);
QVP_API HRESULT WINAPI SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
QVP_API HRESULT WINAPI SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
QVP_API HRESULT WINAPI SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
}
