/*
 * Checks a value tagged with its kind: which kinds convert into which, what a payload holds after
 * conversion, how many bytes it reports, and who owns it after a copy or a clear. Most tests build
 * a value with Make, which sets a kind and leaves its empty payload, or with Scalar, which then
 * writes raw bytes into that payload. Conversion works in place, so a test that needs several
 * results from one source copies the source first. The object tests read reference counts to tell
 * a shared object from a cloned or released one, and the last test covers the free helpers for
 * VARIANT references and arrays.
 */
#include <qvplatform/trace.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "ValueTestObjects.h"
#include "qvKeyValueCollection.h"
#include "qvValue.h"
#include "qvWString.h"

using qv::CValue;
using qv::ValueType;

namespace {

// Sizes both dimensions of the table below. If the count of kinds grows, add a row and a column: a
// row left out would be a null pointer, and the loops would index through it.
constexpr int KINDS = qv::VALUE_TYPE_COUNT;

// The conversion table, row = from, column = to, in kind order Empty..Object:
// Y converts, . does not (the diagonal converts trivially).
const char* const TABLE[KINDS] = {
    // EBCBSWLDIUDGVAWBVO
    "Y.................",  // Empty
    ".YYYYYYYYYY.......",  // Bool
    ".YYYYYYYYYY.......",  // Char
    ".YYYYYYYYYY.......",  // Byte
    ".Y..YYYYYYY.......",  // Short
    ".Y..YYYYYYY.......",  // Word
    ".Y....YYYYY.......",  // Long
    ".Y....YYYYY.......",  // DWord
    ".Y......YYY.......",  // Int64
    ".Y......YYY.......",  // UInt64
    ".Y........Y.......",  // Double
    "...........Y......",  // Guid
    "............Y.....",  // Value16
    ".............YY...",  // StringA
    ".............YY...",  // StringW
    "...............Y..",  // Binary
    "................Y.",  // Variant
    ".................Y",  // Object
};

// EXPECT rather than ASSERT, because an ASSERT returns without a value and cannot stand in a
// function that returns one.
CValue Make(ValueType t) {
  CValue v;
  EXPECT_TRUE(v.SetType(t));
  return v;
}

// The kind and T must have the same width, as nothing here compares them. Scalar(ValueType::Char,
// int8_t(-1)) writes the single byte 0xFF at the start of the payload.
template <class T>
CValue Scalar(ValueType t, T x) {
  CValue v = Make(t);
  static_assert(sizeof(T) <= 8);
  std::memcpy(v.ScalarData(), &x, sizeof(T));
  return v;
}

}  // namespace

TEST(Value, ConversionTableBetweenAllEighteenKinds) {
  for (int from = 0; from < KINDS; ++from) {
    for (int to = 0; to < KINDS; ++to) {
      // A new value for each pair, since the second Convert below changes it in place.
      CValue v = Make(ValueType(from));
      bool expected = TABLE[from][to] == 'Y';
      EXPECT_EQ(CValue::Convert(v, ValueType(to), true), expected) << from << "->" << to;
      EXPECT_EQ(v.GetType(), ValueType(from));  // checking never changes the value
      // The same question without the check-only flag. Short to Char, for example, is refused, and
      // the value must still be a Short afterwards; Short to Long succeeds and leaves a Long.
      EXPECT_EQ(CValue::Convert(v, ValueType(to), false), expected) << from << "->" << to;
      EXPECT_EQ(v.GetType(), expected ? ValueType(to) : ValueType(from));
    }
  }
}

TEST(Value, ConvertedScalars) {
  CValue v = Scalar(ValueType::Char, int8_t(-1));
  // Copies taken now, because the conversion of v replaces its payload.
  CValue w = v, u = v, d = v;
  ASSERT_TRUE(CValue::Convert(v, ValueType::Bool, false));
  EXPECT_EQ(v.BoolByte(), 0);
  ASSERT_TRUE(CValue::Convert(w, ValueType::Word, false));
  // The sign is carried into the wider kind before the bits are read as unsigned: 0xFF becomes
  // 0xFFFF here and 64 one-bits for UInt64.
  EXPECT_EQ(w.Word(), 0xFFFF);
  ASSERT_TRUE(CValue::Convert(u, ValueType::UInt64, false));
  EXPECT_EQ(u.UInt64(), 0xFFFFFFFFFFFFFFFFull);
  ASSERT_TRUE(CValue::Convert(d, ValueType::Double, false));
  EXPECT_EQ(d.Double(), -1.0);

  CValue big = Scalar(ValueType::UInt64, 0xFFFFFFFFFFFFFFFFull);
  CValue bigSigned = big;
  ASSERT_TRUE(CValue::Convert(big, ValueType::Double, false));
  // The source counts as unsigned: 2^64 - 1 has no exact double and rounds to 2^64. Read as
  // signed, it would have given -1.0.
  EXPECT_DOUBLE_EQ(big.Double(), 18446744073709551616.0);
  ASSERT_TRUE(CValue::Convert(bigSigned, ValueType::Int64, false));
  // Between kinds of equal width the bits stay as they are, so 64 one-bits read as -1.
  EXPECT_EQ(bigSigned.Int64(), -1);

  CValue dw = Scalar(ValueType::DWord, 0xFFFFFFFFu);
  CValue dl = dw;
  ASSERT_TRUE(CValue::Convert(dw, ValueType::Double, false));
  // Unsigned again, and exact this time, since a double holds every 32-bit integer.
  EXPECT_EQ(dw.Double(), 4294967295.0);
  ASSERT_TRUE(CValue::Convert(dl, ValueType::Long, false));
  EXPECT_EQ(dl.Long(), -1);
  CValue l = Scalar(ValueType::Long, int32_t(-1));
  CValue l2 = l;
  ASSERT_TRUE(CValue::Convert(l, ValueType::Int64, false));
  EXPECT_EQ(l.Int64(), -1);
  ASSERT_TRUE(CValue::Convert(l2, ValueType::UInt64, false));
  EXPECT_EQ(l2.UInt64(), 0xFFFFFFFFFFFFFFFFull);

  // A Bool keeps the byte it holds to the 8-bit kinds and is zero-extended beyond.
  CValue b = Scalar(ValueType::Bool, uint8_t(0xFF));
  CValue b2 = b;
  ASSERT_TRUE(CValue::Convert(b, ValueType::Char, false));
  EXPECT_EQ(b.Char(), -1);
  ASSERT_TRUE(CValue::Convert(b2, ValueType::Long, false));
  EXPECT_EQ(b2.Long(), 255);
}

TEST(Value, SignedToBoolIsTrueOnlyAboveZero) {
  // NaN gives 0 because a comparison with it is false, and -0.5 gives 0 although it is not zero. A
  // test for "not equal to zero" would turn both into 1.
  struct {
    double value;
    uint8_t expect;
  } doubles[] = {{std::nan(""), 0}, {-0.5, 0}, {0.0, 0}, {0.5, 1}};
  for (auto c : doubles) {
    CValue v = Scalar(ValueType::Double, c.value);
    ASSERT_TRUE(CValue::Convert(v, ValueType::Bool, false));
    EXPECT_EQ(v.BoolByte(), c.expect) << c.value;
  }
  CValue s = Scalar(ValueType::Short, int16_t(-3));
  ASSERT_TRUE(CValue::Convert(s, ValueType::Bool, false));
  EXPECT_EQ(s.BoolByte(), 0);
  // 0x8000 is 32768 as a Word and so above zero. The same bits taken as a Short would be -32768
  // and give 0.
  CValue w = Scalar(ValueType::Word, uint16_t(0x8000));
  ASSERT_TRUE(CValue::Convert(w, ValueType::Bool, false));
  EXPECT_EQ(w.BoolByte(), 1);
}

TEST(Value, StringsConvertBothWays) {
  CValue v = Make(ValueType::StringA);
  *v.StringA() = "abc";
  ASSERT_TRUE(CValue::Convert(v, ValueType::StringW, false));
  EXPECT_EQ(qv::WString(v.StringW()->GetString()), TEXT("abc"));
  // Sizes include the terminator: (3 + 1) characters of 2 bytes make 8 here, and the narrow form
  // below takes 3 + 1 = 4.
  EXPECT_EQ(v.GetSize(), 8u);
  ASSERT_TRUE(CValue::Convert(v, ValueType::StringA, false));
  EXPECT_STREQ(v.StringA()->GetString(), "abc");
  EXPECT_EQ(v.GetSize(), 4u);
}

TEST(Value, SizesByKind) {
  EXPECT_EQ(Make(ValueType::Empty).GetSize(), 0u);
  EXPECT_EQ(Make(ValueType::Bool).GetSize(), 1u);
  EXPECT_EQ(Make(ValueType::Word).GetSize(), 2u);
  EXPECT_EQ(Make(ValueType::DWord).GetSize(), 4u);
  EXPECT_EQ(Make(ValueType::Double).GetSize(), 8u);
  EXPECT_EQ(Make(ValueType::Guid).GetSize(), 16u);
  EXPECT_EQ(Make(ValueType::Value16).GetSize(), 16u);
  // An empty string still counts its terminator, unlike an empty Binary, which has none.
  EXPECT_EQ(Make(ValueType::StringW).GetSize(), 2u);
  EXPECT_EQ(Make(ValueType::Binary).GetSize(), 0u);
  CValue bin = Make(ValueType::Binary);
  bin.Binary()->Assign("12345", 5);
  EXPECT_EQ(bin.GetSize(), 5u);
  // A VARIANT reports its whole saved item: type byte, length, VARTYPE and body.
  CValue var = Make(ValueType::Variant);
  EXPECT_EQ(var.GetSize(), 1u + 4 + 2);
  var.Variant()->vt = VT_I4;
  var.Variant()->lVal = 5;
  // VT_I4 adds a body of 4 bytes to the 7 bytes of an empty VARIANT, 11 in total.
  EXPECT_EQ(var.GetSize(), 1u + 4 + 2 + 4);
  var.Variant()->vt = VT_ERROR;  // cannot be saved
  EXPECT_EQ(var.GetSize(), 0u);
  // An object that cannot report its saved size reports 0.
  CValue obj = Make(ValueType::Object);
  EXPECT_EQ(obj.GetSize(), 0u);
  qv::CObjectPtr<qvtest::CPlainObject> plain;
  plain.Attach(qvtest::CPlainObject::Create());
  ASSERT_TRUE(CValue::CopyObject(plain, obj.ObjectCell(), false));
  EXPECT_EQ(obj.GetSize(), 0u);
}

TEST(Value, SetTypeGivesEmptyPayloadAndRefusesInvalidKinds) {
  CValue v = Scalar(ValueType::Long, int32_t(9));
  // Setting a kind discards the old payload instead of converting it: the 9 is gone and the Int64
  // is 0.
  ASSERT_TRUE(v.SetType(ValueType::Int64));
  EXPECT_EQ(v.Int64(), 0);
  ASSERT_TRUE(v.SetType(ValueType::Guid));
  // An empty Guid payload equals this constant, so code that looks for an unset Guid has to
  // compare with it.
  EXPECT_EQ(*v.Guid(), qv::PRIMARY_INTERFACE_ID);
  ASSERT_TRUE(v.SetType(ValueType::Variant));
  EXPECT_EQ(v.Variant()->vt, VT_EMPTY);
  ASSERT_TRUE(v.SetType(ValueType::Object));
  EXPECT_EQ(*v.ObjectCell(), nullptr);
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  // The kinds run from 0 to 17, so 18 is the first invalid one. The refusal still drops the former
  // payload and leaves the value Empty rather than an Object.
  EXPECT_FALSE(v.SetType(ValueType(18)));
  EXPECT_EQ(v.GetType(), ValueType::Empty);
  EXPECT_GE(capture.Count(TRACE_LEVEL_ERROR), 1u);
}

TEST(Value, CopiesAreDeepForOwnedPayloads) {
  CValue text = Make(ValueType::StringW);
  *text.StringW() = TEXT("hi");
  CValue copy = text;
  *text.StringW() = TEXT("changed");
  EXPECT_EQ(qv::WString(copy.StringW()->GetString()), TEXT("hi"));

  CValue bin = Make(ValueType::Binary);
  bin.Binary()->Assign("xyz", 3);
  CValue binCopy = bin;
  // Different buffers show that the bytes were copied and not shared.
  EXPECT_NE(binCopy.Binary()->GetData(), bin.Binary()->GetData());
  EXPECT_EQ(std::memcmp(binCopy.Binary()->GetData(), "xyz", 3), 0);

  // A VARIANT by reference is copied as the value it refers to.
  LONG referred = 11;
  CValue var = Make(ValueType::Variant);
  var.Variant()->vt = VT_I4 | VT_BYREF;
  var.Variant()->plVal = &referred;
  CValue varCopy = var;
  // The copy holds 11 itself, so it does not depend on how long the referred variable lives.
  EXPECT_EQ(varCopy.Variant()->vt, VT_I4);
  EXPECT_EQ(varCopy.Variant()->lVal, 11);
}

TEST(Value, ObjectCopiesShareOrCloneTheObject) {
  qv::CObjectPtr<qvtest::CPlainObject> plain;
  plain.Attach(qvtest::CPlainObject::Create());
  CValue source = Make(ValueType::Object);
  ASSERT_TRUE(CValue::CopyObject(plain, source.ObjectCell(), false));
  // One reference is held by the smart pointer and one by the cell; the shallow copy below adds
  // the third.
  EXPECT_EQ(plain->Refs(), 2u);

  CValue shallow;
  ASSERT_TRUE(CValue::Copy(shallow, source, false));
  EXPECT_EQ(*shallow.ObjectCell(), static_cast<qv::IObject*>(plain.Get()));
  EXPECT_EQ(plain->Refs(), 3u);

  // Starts as a Long, so that the failed deep copy is seen to empty its target and not to leave
  // the old value there.
  CValue deep = Scalar(ValueType::Long, int32_t(1));
  EXPECT_FALSE(CValue::Copy(deep, source, true));  // no ICloneable
  EXPECT_EQ(deep.GetType(), ValueType::Empty);
  EXPECT_EQ(plain->Refs(), 3u);

  // A cloneable object is cloned: another object with the same content.
  qv::CObjectPtr<qv::IKeyValueCollection> kv;
  kv.Attach(qv::CKeyValueCollectionImpl::Create());
  kv->SetLong(1, 42);
  CValue kvValue = Make(ValueType::Object);
  ASSERT_TRUE(CValue::CopyObject(kv, kvValue.ObjectCell(), false));
  ASSERT_TRUE(CValue::Copy(deep, kvValue, true));
  qv::CObjectPtr<qv::IKeyValueCollection> clone;
  ASSERT_EQ(clone.QueryFrom(*deep.ObjectCell(), qv::IID_IKeyValueCollection), qv::Result::Ok);
  EXPECT_NE(clone.Get(), kv.Get());
  int32_t out = 0;
  EXPECT_TRUE(clone->GetLong(1, &out));
  EXPECT_EQ(out, 42);

  // An Object value holding null does not copy.
  CValue empty = Make(ValueType::Object);
  CValue target;
  EXPECT_FALSE(CValue::Copy(target, empty, false));
  EXPECT_EQ(target.GetType(), ValueType::Empty);
}

TEST(Value, CopyObjectIntoTheCellThatHoldsItsOnlyReference) {
  // A raw pointer, so that no smart pointer adds a second reference and hides a wrong order.
  // CopyObject has to take the new reference before it drops the old one; the other way round the
  // count would reach 0 and the object would be destroyed while it is being copied.
  qvtest::CPlainObject* plain = qvtest::CPlainObject::Create();
  qv::IObject* cell = plain;  // the cell owns the one reference
  ASSERT_TRUE(CValue::CopyObject(plain, &cell, false));
  EXPECT_EQ(cell, static_cast<qv::IObject*>(plain));
  EXPECT_EQ(plain->Refs(), 1u);
  cell->Release();
}

TEST(Value, ClearReleasesTheObjectReference) {
  qv::CObjectPtr<qvtest::CPlainObject> plain;
  plain.Attach(qvtest::CPlainObject::Create());
  {
    CValue v = Make(ValueType::Object);
    CValue::CopyObject(plain, v.ObjectCell(), false);
    EXPECT_EQ(plain->Refs(), 2u);
  }
  EXPECT_EQ(plain->Refs(), 1u);
}

TEST(Value, VariantHelpers) {
  VARIANT inner;
  VariantInit(&inner);
  inner.vt = VT_ARRAY | VT_UI1;
  inner.parray = SafeArrayCreateVector(VT_UI1, 0, 3);
  VARIANT ref;
  ref.vt = VT_BYREF | VT_VARIANT;
  ref.pvarVal = &inner;
  EXPECT_EQ(qv::ResolveVariantRef(&ref), &inner);
  EXPECT_EQ(qv::GetSafeArray(&ref), inner.parray);
  EXPECT_TRUE(qv::IsByteArray(&ref));
  EXPECT_FALSE(qv::IsVariantArray(&ref));
  SAFEARRAY* arrayRef = inner.parray;
  VARIANT byRefArray;
  // One step more than a plain array VARIANT: pparray points to a variable that holds the array
  // pointer.
  byRefArray.vt = VT_BYREF | VT_ARRAY | VT_UI1;
  byRefArray.pparray = &arrayRef;
  EXPECT_EQ(qv::GetSafeArray(&byRefArray), inner.parray);
  VARIANT broken;
  broken.vt = VT_BYREF | VT_VARIANT;
  broken.pvarVal = nullptr;
  EXPECT_EQ(qv::ResolveVariantRef(&broken), nullptr);
  EXPECT_EQ(qv::ResolveVariantRef(nullptr), nullptr);
  // A loop of references ends in a refusal, not a hang.
  VARIANT loop;
  loop.vt = VT_BYREF | VT_VARIANT;
  loop.pvarVal = &loop;
  EXPECT_EQ(qv::ResolveVariantRef(&loop), nullptr);

  // Two elements with the first index 1. The elements are VARIANTs, yet the helper refuses the
  // array, so its callers may count from 0.
  SAFEARRAYBOUND bound = {2, 1};
  VARIANT lowerOne;
  lowerOne.vt = VT_ARRAY | VT_VARIANT;
  lowerOne.parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
  EXPECT_FALSE(qv::IsVariantArray(&lowerOne));
  // Just these two own arrays. The other VARIANTs refer to memory held elsewhere and are not
  // cleared.
  VariantClear(&lowerOne);
  VariantClear(&inner);
}
