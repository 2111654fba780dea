/*
 * Checks VARIANT layout, copying, clearing and type conversion. A variant owns the BSTR or the
 * interface reference it holds, so VariantCopy duplicates the one and counts the other, and
 * VariantClear gives them back. With VT_BYREF it only points at a value owned elsewhere.
 * Conversions run through VariantChangeType and report overflow, mismatch and bad types by their
 * own codes.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>

namespace {

// Makes reference counting visible. Release never deletes, so the object can live on the stack,
// and the count starts at 1 for the test's own reference. QueryInterface refuses every interface,
// which leaves a conversion nothing to work with.
class CCountingUnknown : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }
  ULONG m_refs = 1;
};

// Takes the length from the BSTR and not from the first NUL, so embedded NULs take part in
// comparisons. The variant must hold a VT_BSTR.
std::basic_string<WCHAR> Text(const VARIANT& v) { return std::basic_string<WCHAR>(v.bstrVal, SysStringLen(v.bstrVal)); }

}  // namespace

TEST(Variant, LayoutIsThatOfWindowsX64) {
  EXPECT_EQ(sizeof(VARIANT), 24u);
  EXPECT_EQ(offsetof(VARIANT, vt), 0u);
  EXPECT_EQ(offsetof(VARIANT, lVal), 8u);
  EXPECT_EQ(offsetof(VARIANT, decVal), 0u);
  VARIANT v;
  V_DECIMAL(&v).Lo64 = 5;
  V_DECIMAL(&v).Hi32 = 0;
  V_DECIMAL(&v).scale = 1;
  V_DECIMAL(&v).sign = 0;
  // Must come after the decimal's fields are filled in, since both share the same first bytes.
  V_VT(&v) = VT_DECIMAL;  // the type overlays the decimal's reserved word
  EXPECT_EQ(V_DECIMAL(&v).wReserved, VT_DECIMAL);
  EXPECT_EQ(V_DECIMAL(&v).Lo64, 5u);
}

TEST(Variant, CopyDuplicatesBstrAndAddsInterfaceReferences) {
  VARIANT src, dst;
  VariantInit(&src);
  VariantInit(&dst);
  const OLECHAR text[] = {TEXT('a'), 0, TEXT('c')};
  V_VT(&src) = VT_BSTR;
  V_BSTR(&src) = SysAllocStringLen(text, 3);
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  // Different pointers show that each variant has its own string to free.
  EXPECT_NE(V_BSTR(&dst), V_BSTR(&src));
  EXPECT_EQ(SysStringLen(V_BSTR(&dst)), 3u);

  CCountingUnknown unk;
  VARIANT u;
  VariantInit(&u);
  V_VT(&u) = VT_UNKNOWN;
  V_UNKNOWN(&u) = &unk;
  ASSERT_EQ(VariantCopy(&dst, &u), S_OK);  // the BSTR in dst is freed first
  // One reference is the test's own and one belongs to dst; clearing dst drops the count to 1
  // again.
  EXPECT_EQ(unk.m_refs, 2u);
  EXPECT_EQ(VariantClear(&dst), S_OK);
  EXPECT_EQ(unk.m_refs, 1u);
  EXPECT_EQ(V_VT(&dst), VT_EMPTY);
  VariantClear(&src);
}

TEST(Variant, CopyIndFollowsReferences) {
  LONG value = 42;
  VARIANT ref, dst;
  VariantInit(&ref);
  VariantInit(&dst);
  V_VT(&ref) = VT_I4 | VT_BYREF;
  V_I4REF(&ref) = &value;
  ASSERT_EQ(VariantCopyInd(&dst, &ref), S_OK);
  EXPECT_EQ(V_VT(&dst), VT_I4);
  EXPECT_EQ(V_I4(&dst), 42);

  VARIANT inner;
  VariantInit(&inner);
  V_VT(&inner) = VT_BSTR;
  V_BSTR(&inner) = SysAllocString(TEXT("in"));
  VARIANT vref;
  V_VT(&vref) = VT_VARIANT | VT_BYREF;
  // vref only borrows inner, so inner has to outlive it and is cleared on its own.
  V_VARIANTREF(&vref) = &inner;
  ASSERT_EQ(VariantCopyInd(&dst, &vref), S_OK);
  EXPECT_EQ(V_VT(&dst), VT_BSTR);
  EXPECT_EQ(Text(dst), TEXT("in"));
  // The copy made through the reference owns a new string, so both inner and dst need clearing.
  EXPECT_NE(V_BSTR(&dst), V_BSTR(&inner));
  // Clearing a reference releases nothing it points to.
  EXPECT_EQ(VariantClear(&vref), S_OK);
  EXPECT_EQ(Text(inner), TEXT("in"));
  VariantClear(&inner);
  VariantClear(&dst);
}

TEST(Variant, ClearRefusesBadTypes) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = 0x7F;
  EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
  V_VT(&v) = VT_VARIANT;  // a VARIANT holds another only by reference
  EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
  V_VT(&v) = VT_EMPTY | VT_BYREF;  // nothing to refer to
  VARIANT dst;
  VariantInit(&dst);
  EXPECT_EQ(VariantCopyInd(&dst, &v), DISP_E_BADVARTYPE);
}

// Runs each conversion and checks the result code, then the value on success. A value outside the
// target's range gives DISP_E_OVERFLOW instead of being cut: 300 does not fit VT_UI1, but 255
// does. For VT_BOOL any nonzero number, here 9, becomes VARIANT_TRUE, which is -1.
TEST(Variant, ChangeTypeNumbers) {
  struct Case {
    VARTYPE from;
    LONGLONG value;
    VARTYPE to;
    HRESULT hr;
    LONGLONG expect;
  } cases[] = {
      {VT_I4, 300, VT_UI1, DISP_E_OVERFLOW, 0},
      {VT_I4, 255, VT_UI1, S_OK, 255},
      {VT_I4, -1, VT_UI4, DISP_E_OVERFLOW, 0},
      {VT_I2, -5, VT_I8, S_OK, -5},
      {VT_I8, 1LL << 40, VT_I4, DISP_E_OVERFLOW, 0},
      {VT_UI1, 7, VT_I2, S_OK, 7},
      {VT_I4, 0, VT_BOOL, S_OK, 0},
      {VT_I4, 9, VT_BOOL, S_OK, VARIANT_TRUE},
  };
  for (const Case& c : cases) {
    VARIANT src, dst;
    VariantInit(&src);
    VariantInit(&dst);
    V_VT(&src) = c.from;
    V_I8(&src) = c.value;
    // For narrower types the whole eight bytes are zeroed before the member is set. Otherwise -1
    // as VT_I4 would leave the sign bits of the 64-bit value in the upper half.
    if (c.from == VT_I4) V_I8(&src) = 0, V_I4(&src) = static_cast<LONG>(c.value);
    if (c.from == VT_I2) V_I8(&src) = 0, V_I2(&src) = static_cast<SHORT>(c.value);
    if (c.from == VT_UI1) V_I8(&src) = 0, V_UI1(&src) = static_cast<BYTE>(c.value);
    HRESULT hr = VariantChangeType(&dst, &src, 0, c.to);
    EXPECT_EQ(hr, c.hr) << c.from << "->" << c.to << " " << c.value;
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(V_VT(&dst), c.to);
      // The members differ in width and sign, so the value must be read through the one that
      // matches the target type.
      LONGLONG got = c.to == VT_UI1    ? V_UI1(&dst)
                     : c.to == VT_I2   ? V_I2(&dst)
                     : c.to == VT_BOOL ? V_BOOL(&dst)
                     : c.to == VT_I8   ? V_I8(&dst)
                                       : V_I4(&dst);
      EXPECT_EQ(got, c.expect);
    } else {
      EXPECT_EQ(V_VT(&dst), VT_EMPTY);  // untouched on failure
    }
  }
}

TEST(Variant, ChangeTypeRoundsHalfToEvenAndParsesText) {
  VARIANT v, out;
  VariantInit(&v);
  VariantInit(&out);
  V_VT(&v) = VT_R8;
  // A tie goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4. Rounding halves up would give 3
  // for the first.
  V_R8(&v) = 2.5;
  ASSERT_EQ(VariantChangeType(&out, &v, 0, VT_I4), S_OK);
  EXPECT_EQ(V_I4(&out), 2);
  V_R8(&v) = 3.5;
  ASSERT_EQ(VariantChangeType(&out, &v, 0, VT_I4), S_OK);
  EXPECT_EQ(V_I4(&out), 4);
  V_R8(&v) = NAN;
  EXPECT_EQ(VariantChangeType(&out, &v, 0, VT_I4), DISP_E_OVERFLOW);

  V_VT(&v) = VT_BSTR;
  // Blanks around the number are accepted, while the trailing letter in "12x" below makes the text
  // a mismatch.
  V_BSTR(&v) = SysAllocString(TEXT(" 123 "));
  ASSERT_EQ(VariantChangeType(&out, &v, 0, VT_I4), S_OK);
  EXPECT_EQ(V_I4(&out), 123);
  SysReAllocString(&V_BSTR(&v), TEXT("12x"));
  EXPECT_EQ(VariantChangeType(&out, &v, 0, VT_I4), DISP_E_TYPEMISMATCH);
  // This is a valid number, but above the VT_I4 maximum of 2147483647, so it is an overflow and
  // not a mismatch.
  SysReAllocString(&V_BSTR(&v), TEXT("99999999999"));
  EXPECT_EQ(VariantChangeType(&out, &v, 0, VT_I4), DISP_E_OVERFLOW);
  SysReAllocString(&V_BSTR(&v), TEXT("true"));
  ASSERT_EQ(VariantChangeType(&out, &v, 0, VT_BOOL), S_OK);
  EXPECT_EQ(V_BOOL(&out), VARIANT_TRUE);
  // In place: the source is replaced by the converted value.
  SysReAllocString(&V_BSTR(&v), TEXT("-7"));
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I2), S_OK);
  EXPECT_EQ(V_VT(&v), VT_I2);
  EXPECT_EQ(V_I2(&v), -7);
}

TEST(Variant, ChangeTypeToTextAndMismatches) {
  VARIANT v, out;
  VariantInit(&v);
  VariantInit(&out);
  V_VT(&v) = VT_I4;
  V_I4(&v) = -42;
  ASSERT_EQ(VariantChangeType(&out, &v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(out), TEXT("-42"));
  // Numbers own nothing, so v can change type by assignment, without VariantClear.
  V_VT(&v) = VT_R8;
  V_R8(&v) = 0.5;
  ASSERT_EQ(VariantChangeType(&out, &v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(out), TEXT("0.5"));
  V_VT(&v) = VT_BOOL;
  V_BOOL(&v) = VARIANT_TRUE;
  // VARIANT_ALPHABOOL asks for the word; without it the text would be the number -1.
  ASSERT_EQ(VariantChangeType(&out, &v, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
  EXPECT_EQ(Text(out), TEXT("True"));
  ASSERT_EQ(VariantChangeType(&out, &v, 0, VT_UI2), S_OK);
  // VARIANT_TRUE keeps its bits here, so -1 becomes 0xFFFF, whereas a VT_I4 of -1 converted to an
  // unsigned type overflows.
  EXPECT_EQ(V_UI2(&out), 0xFFFF);
  VariantClear(&out);

  V_VT(&v) = VT_NULL;
  // VT_NULL has no numeric value and is refused, while VT_EMPTY counts as 0.
  EXPECT_EQ(VariantChangeType(&out, &v, 0, VT_I4), DISP_E_TYPEMISMATCH);
  V_VT(&v) = VT_EMPTY;
  ASSERT_EQ(VariantChangeType(&out, &v, 0, VT_I4), S_OK);
  EXPECT_EQ(V_I4(&out), 0);
  CCountingUnknown unk;
  V_VT(&v) = VT_UNKNOWN;
  V_UNKNOWN(&v) = &unk;
  EXPECT_EQ(VariantChangeType(&out, &v, 0, VT_I4), DISP_E_TYPEMISMATCH);
  // The failed conversion must not leave a reference behind.
  EXPECT_EQ(unk.m_refs, 1u);
}
