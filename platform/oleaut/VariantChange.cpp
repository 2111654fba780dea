// VariantChangeType(Ex): conversions between the numeric types, VT_BOOL and VT_BSTR.
// Numbers convert with range checks (DISP_E_OVERFLOW) and round half to even from floating
// point; a value that has no meaning in the target type gives DISP_E_TYPEMISMATCH.
#include <qvplatform/oleaut.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <strings.h>

namespace {

// A numeric value read from a VARIANT, kept in the widest form of its kind.
struct CNumber {
  // Tells which one of s, u and d holds the value; the others are meaningless. A separate unsigned
  // form keeps values above 2^63 - 1 exact.
  enum Kind { SIGNED, UNSIGNED, REAL } kind = SIGNED;
  int64_t s = 0;
  uint64_t u = 0;
  double d = 0;
};

// Reads text as a boolean or a number. When isBool comes back true only boolValue is set and the
// number is untouched; otherwise the number holds the result. A null or blank string is a type
// mismatch.
HRESULT ParseText(BSTR text, CNumber* out, bool* isBool, bool* boolValue) {
  *isBool = false;
  std::string ascii;
  UINT len = SysStringLen(text);
  for (UINT i = 0; i < len; ++i) {
    // An embedded NUL would end the C string early and hide what follows it, so it is refused
    // along with non-ASCII characters.
    if (text[i] == 0 || text[i] > 0x7F) {
      return DISP_E_TYPEMISMATCH;
    }
    ascii.push_back(static_cast<char>(text[i]));
  }
  size_t first = ascii.find_first_not_of(" \t");
  size_t last = ascii.find_last_not_of(" \t");
  if (first == std::string::npos) {
    return DISP_E_TYPEMISMATCH;
  }
  // Only outer blanks and tabs are removed; one inside the text stops the number parsers and gives
  // a mismatch.
  ascii = ascii.substr(first, last - first + 1);
  if (strcasecmp(ascii.c_str(), "true") == 0 || strcasecmp(ascii.c_str(), "false") == 0) {
    *isBool = true;
    *boolValue = (ascii.size() == 4);
    return S_OK;
  }
  const char* begin = ascii.c_str();
  char* end = nullptr;
  // The parsers set errno on failure but do not reset it on success, so an old ERANGE would
  // otherwise be taken for an overflow.
  errno = 0;
  // Text without a point or exponent is parsed as an integer to keep all 64 bits: 9007199254740993
  // has no exact double.
  if (ascii.find_first_of(".eE") == std::string::npos) {
    // Negative text needs the signed parser, because strtoull accepts a minus sign and would turn
    // "-1" into 18446744073709551615.
    if (ascii[0] == '-') {
      long long v = std::strtoll(begin, &end, 10);
      if (*end != 0 || end == begin) {
        return DISP_E_TYPEMISMATCH;
      }
      if (errno == ERANGE) {
        return DISP_E_OVERFLOW;
      }
      out->kind = CNumber::SIGNED;
      out->s = v;
    } else {
      unsigned long long v = std::strtoull(begin, &end, 10);
      // The parser must have used the text to its end, so "12abc" and "0x10" are mismatches and
      // not 12 and 0.
      if (*end != 0 || end == begin) {
        return DISP_E_TYPEMISMATCH;
      }
      if (errno == ERANGE) {
        return DISP_E_OVERFLOW;
      }
      out->kind = CNumber::UNSIGNED;
      out->u = v;
    }
    return S_OK;
  }
  double v = std::strtod(begin, &end);
  if (*end != 0 || end == begin) {
    return DISP_E_TYPEMISMATCH;
  }
  // ERANGE is also reported for values too small for a double. Those are kept as the tiny or zero
  // result, while "1e400" comes back infinite and overflows.
  if (errno == ERANGE && std::isinf(v)) {
    return DISP_E_OVERFLOW;
  }
  out->kind = CNumber::REAL;
  out->d = v;
  return S_OK;
}

// Reads a dereferenced variant. Strings and VT_NULL are dealt with in Convert beforehand; types
// without a numeric reading here, such as VT_DECIMAL and interfaces, give a mismatch.
HRESULT ReadNumber(const VARIANT& v, CNumber* out) {
  switch (v.vt) {
    case VT_EMPTY: out->kind = CNumber::SIGNED, out->s = 0; return S_OK;
    case VT_I1: out->kind = CNumber::SIGNED, out->s = v.cVal; return S_OK;
    case VT_I2: out->kind = CNumber::SIGNED, out->s = v.iVal; return S_OK;
    case VT_I4: out->kind = CNumber::SIGNED, out->s = v.lVal; return S_OK;
    case VT_INT: out->kind = CNumber::SIGNED, out->s = v.intVal; return S_OK;
    case VT_I8: out->kind = CNumber::SIGNED, out->s = v.llVal; return S_OK;
    // A nonzero boolean of whatever value is normalised to -1, the numeric form of VARIANT_TRUE.
    case VT_BOOL: out->kind = CNumber::SIGNED, out->s = v.boolVal ? -1 : 0; return S_OK;
    case VT_UI1: out->kind = CNumber::UNSIGNED, out->u = v.bVal; return S_OK;
    case VT_UI2: out->kind = CNumber::UNSIGNED, out->u = v.uiVal; return S_OK;
    case VT_UI4: out->kind = CNumber::UNSIGNED, out->u = v.ulVal; return S_OK;
    case VT_UINT: out->kind = CNumber::UNSIGNED, out->u = v.uintVal; return S_OK;
    case VT_UI8: out->kind = CNumber::UNSIGNED, out->u = v.ullVal; return S_OK;
    case VT_R4: out->kind = CNumber::REAL, out->d = v.fltVal; return S_OK;
    case VT_R8:
    case VT_DATE: out->kind = CNumber::REAL, out->d = v.dblVal; return S_OK;
    // Currency is an integer scaled by 10000, so 12345 reads as 1.2345. Going through double
    // limits very large amounts to about 15 digits.
    case VT_CY: out->kind = CNumber::REAL, out->d = double(v.cyVal.int64) / 10000.0; return S_OK;
    default: return DISP_E_TYPEMISMATCH;
  }
}

// The number as an integer in [lo, hi]; floating point rounds half to even first.
HRESULT ToInteger(const CNumber& n, int64_t lo, uint64_t hi, bool* negative, uint64_t* magnitude) {
  // For a negative number the magnitude is its two's complement bit pattern, not its absolute
  // value: -5 gives 0xFFFFFFFFFFFFFFFB, which the caller's cast to a signed type turns back into
  // -5.
  switch (n.kind) {
    case CNumber::SIGNED:
      // The sign is tested before the cast, since a negative number cast to unsigned would look
      // larger than hi.
      if (n.s < lo || (n.s >= 0 && uint64_t(n.s) > hi)) {
        return DISP_E_OVERFLOW;
      }
      *negative = n.s < 0;
      *magnitude = uint64_t(n.s);
      return S_OK;
    case CNumber::UNSIGNED:
      if (n.u > hi) {
        return DISP_E_OVERFLOW;
      }
      *negative = false;
      *magnitude = n.u;
      return S_OK;
    case CNumber::REAL: {
      // NaN compares false with everything and would slip through the range test below into an
      // undefined cast.
      if (std::isnan(n.d)) {
        return DISP_E_OVERFLOW;
      }
      // Under the default rounding mode 2.5 becomes 2 and 3.5 becomes 4. Rounding precedes the
      // range test, so 255.5 becomes 256 and overflows a byte.
      double r = std::nearbyint(n.d);
      // The right side is hi + 1 for an odd hi, built without integer overflow: 255 gives 128 * 2
      // = 256, and the 64-bit maximum gives 2^64. Comparing with double(hi) would not do, as that
      // maximum itself rounds up to 2^64.
      if (r < double(lo) || r >= std::ldexp(double(hi / 2 + 1), 1)) {
        return DISP_E_OVERFLOW;
      }
      // Casting a negative double straight to an unsigned type is undefined, so it goes through
      // int64_t.
      if (r < 0) {
        *negative = true;
        *magnitude = uint64_t(int64_t(r));
      } else {
        *negative = false;
        *magnitude = uint64_t(r);
      }
      if (!*negative && *magnitude > hi) {
        return DISP_E_OVERFLOW;
      }
      return S_OK;
    }
  }
  return DISP_E_TYPEMISMATCH;
}

// Integers beyond 2^53 may be rounded to the nearest double; this is not reported as an error.
double ToReal(const CNumber& n) {
  switch (n.kind) {
    case CNumber::SIGNED: return double(n.s);
    case CNumber::UNSIGNED: return double(n.u);
    case CNumber::REAL: return n.d;
  }
  return 0;
}

// Tests the value without rounding, so 0.4 counts as nonzero and converts to true, as does NaN.
bool IsZero(const CNumber& n) {
  switch (n.kind) {
    case CNumber::SIGNED: return n.s == 0;
    case CNumber::UNSIGNED: return n.u == 0;
    case CNumber::REAL: return n.d == 0;
  }
  return true;
}

HRESULT MakeBstr(const std::string& ascii, BSTR* out) {
  // Widens byte by byte, which is correct for ASCII only. An empty string still yields an
  // allocated BSTR, so null means that allocation failed.
  std::u16string wide(ascii.begin(), ascii.end());
  *out = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// The source type is needed because a VT_R4 has already been widened to double: 0.1f would show
// its extra digits at 15 places but prints as 0.1 at 7. Large values switch to an exponent, as in
// 1E+20.
HRESULT NumberText(const CNumber& n, VARTYPE sourceType, std::string* text) {
  char buffer[64];
  switch (n.kind) {
    case CNumber::SIGNED: std::snprintf(buffer, sizeof(buffer), "%lld", static_cast<long long>(n.s)); break;
    case CNumber::UNSIGNED: std::snprintf(buffer, sizeof(buffer), "%llu", static_cast<unsigned long long>(n.u)); break;
    case CNumber::REAL:
      // Single precision shows 7 significant digits, double 15.
      std::snprintf(buffer, sizeof(buffer), sourceType == VT_R4 ? "%.7G" : "%.15G", n.d);
      break;
  }
  *text = buffer;
  return S_OK;
}

// Converts src (already dereferenced) into result, which starts out VT_EMPTY.
HRESULT Convert(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT* result) {
  // An equal type is copied without being interpreted, so types with no numeric reading, such as
  // VT_DECIMAL or VT_UNKNOWN, still convert to themselves.
  if (src.vt == vt) {
    return VariantCopy(result, &src);
  }
  // Conversion to VT_EMPTY discards the value and succeeds, even from VT_NULL.
  if (vt == VT_EMPTY) {
    return S_OK;
  }
  if (src.vt == VT_NULL || vt == VT_NULL) {
    return DISP_E_TYPEMISMATCH;
  }
  CNumber n;
  bool textIsBool = false;
  bool textBool = false;
  HRESULT hr;
  if (src.vt == VT_BSTR) {
    if (vt == VT_BSTR) {
      return VariantCopy(result, &src);
    }
    hr = ParseText(src.bstrVal, &n, &textIsBool, &textBool);
    if (FAILED(hr)) {
      return hr;
    }
    // Boolean text takes the same numeric form as VT_BOOL, so "true" becomes -1 as VT_I4 and
    // VARIANT_TRUE as VT_BOOL.
    if (textIsBool) {
      n.kind = CNumber::SIGNED;
      n.s = textBool ? -1 : 0;
    }
  } else {
    hr = ReadNumber(src, &n);
    if (FAILED(hr)) {
      return hr;
    }
  }

  bool negative = false;
  uint64_t m = 0;
  switch (vt) {
    case VT_BOOL: result->boolVal = IsZero(n) ? VARIANT_FALSE : VARIANT_TRUE; break;
    case VT_BSTR: {
      std::string text;
      // Booleans are written before the general number path: "True" or "False" if either flag is
      // set, otherwise "-1" or "0".
      if (src.vt == VT_BOOL) {
        bool alpha = (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) != 0;
        text = src.boolVal ? (alpha ? "True" : "-1") : (alpha ? "False" : "0");
      } else if (src.vt == VT_EMPTY) {
        // ReadNumber turned VT_EMPTY into 0, but as text an empty variant is an empty string and
        // not "0".
        text.clear();
      } else {
        NumberText(n, src.vt, &text);
      }
      hr = MakeBstr(text, &result->bstrVal);
      if (FAILED(hr)) {
        return hr;
      }
      break;
    }
    case VT_R8: result->dblVal = ToReal(n); break;
    case VT_R4: {
      double d = ToReal(n);
      // A finite value such as 1e39 does not fit a float and is refused; infinities and NaN have a
      // float form and pass through.
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
        return DISP_E_OVERFLOW;
      }
      result->fltVal = static_cast<float>(d);
      break;
    }
    // VT_BOOL's true (-1) reads as all bits set in the unsigned types.
#define QVP_TO_INT(VT, FIELD, TYPE)                                                                          \
  case VT:                                                                                                   \
    if (src.vt == VT_BOOL && !std::numeric_limits<TYPE>::is_signed) {                                        \
      result->FIELD = static_cast<TYPE>(n.s);                                                                \
      break;                                                                                                 \
    }                                                                                                        \
    hr = ToInteger(n, int64_t(std::numeric_limits<TYPE>::min()), uint64_t(std::numeric_limits<TYPE>::max()), \
                   &negative, &m);                                                                           \
    if (FAILED(hr)) {                                                                                        \
      return hr;                                                                                             \
    }                                                                                                        \
    result->FIELD = static_cast<TYPE>(m);                                                                    \
    break;
      // One case per integer type. VT_BOOL to VT_UI1 casts -1 to 255, where ToInteger would report
      // overflow for a negative number. Other sources are range checked, so a VT_I4 of 70000 fails
      // for VT_I2. VT_INT and VT_UINT have the 32-bit limits.
      QVP_TO_INT(VT_I1, cVal, int8_t)
      QVP_TO_INT(VT_UI1, bVal, uint8_t)
      QVP_TO_INT(VT_I2, iVal, int16_t)
      QVP_TO_INT(VT_UI2, uiVal, uint16_t)
      QVP_TO_INT(VT_I4, lVal, int32_t)
      QVP_TO_INT(VT_INT, intVal, int32_t)
      QVP_TO_INT(VT_UI4, ulVal, uint32_t)
      QVP_TO_INT(VT_UINT, uintVal, uint32_t)
      QVP_TO_INT(VT_I8, llVal, int64_t)
      QVP_TO_INT(VT_UI8, ullVal, uint64_t)
#undef QVP_TO_INT
    default: return DISP_E_TYPEMISMATCH;
  }
  // The tag is set last. A conversion that fails before this leaves the result VT_EMPTY, so
  // clearing it is harmless.
  result->vt = vt;
  return S_OK;
}

}  // namespace

extern "C" {

HRESULT WINAPI VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid, USHORT wFlags,
                                   VARTYPE vt) {
  (void)lcid;  // text conversions use the invariant form: '.' decimal point, English booleans
  if (pvargDest == nullptr || pvarSrc == nullptr) {
    return E_INVALIDARG;
  }
  // A converted value is a plain one, so reference, array and vector targets are refused before
  // the source is read or the destination changed.
  if (vt & (VT_BYREF | VT_ARRAY | VT_VECTOR)) {
    return DISP_E_BADVARTYPE;
  }
  VARIANT source;
  VariantInit(&source);
  // Works on an owned, dereferenced copy, so the conversion sees the referenced value and does not
  // depend on the caller's variant. On failure the copy is still VT_EMPTY and needs no release.
  HRESULT hr = VariantCopyInd(&source, pvarSrc);
  if (FAILED(hr)) {
    return hr;
  }
  VARIANT result;
  VariantInit(&result);
  hr = Convert(source, wFlags, vt, &result);
  // Released on success and failure alike; the result has its own string or reference by now.
  VariantClear(&source);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  // The destination may be the source itself; it changes only on success.
  hr = VariantClear(pvargDest);
  // The destination could not be cleared, for instance because it holds a locked array. The result
  // is released so that it does not leak.
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  // Moves ownership to the destination; the result must not be cleared afterwards.
  std::memcpy(pvargDest, &result, sizeof(VARIANT));
  return S_OK;
}

// Passes locale 0, which makes no difference because the locale argument is ignored.
HRESULT WINAPI VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
  return VariantChangeTypeEx(pvargDest, pvarSrc, 0, wFlags, vt);
}

}  // extern "C"
