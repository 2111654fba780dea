/*
 * Exercises the key/value collection through its interface: setters replace the entry under a key,
 * getters copy it into the caller's variable or buffer, and GetType and GetSize describe what is
 * stored. The fixture gives each test a fresh collection and goes past the interface to the
 * storage for the dirty flag. The later tests cover entries that are objects, where the deep-copy
 * flag decides between sharing and cloning, and then whole-collection copies, the nesting limit
 * and the live-object count.
 */
#include <qvplatform/trace.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ValueTestObjects.h"
#include "qvKeyValueCollection.h"
#include "qvModuleState.h"
#include "qvValueNesting.h"
#include "qvWString.h"

using qv::CObjectPtr;
using qv::IKeyValueCollection;
using qv::ValueType;

namespace {

// {3F05A321-43B7-4578-93C8-CDC5F64A149A}
constexpr GUID IID_IString = {0x3F05A321, 0x43B7, 0x4578, {0x93, 0xC8, 0xCD, 0xC5, 0xF6, 0x4A, 0x14, 0x9A}};

class KeyValueCollection : public ::testing::Test {
 protected:
  // Create returns an object that already carries one reference, and Attach takes that one over;
  // adding another here would leak the collection.
  void SetUp() override { m_kv.Attach(qv::CKeyValueCollectionImpl::Create()); }

  static CObjectPtr<IKeyValueCollection> NewCollection() {
    CObjectPtr<IKeyValueCollection> kv;
    kv.Attach(qv::CKeyValueCollectionImpl::Create());
    return kv;
  }
  bool IsDirty() {
    CObjectPtr<qv::ICloneable> unused;
    return m_impl().IsDirty();
  }
  // The cast holds because SetUp fills m_kv from CKeyValueCollectionImpl::Create. A test that puts
  // another implementation into m_kv must not call this.
  qv::CValueCollection& m_impl() { return static_cast<qv::CKeyValueCollectionImpl*>(m_kv.Get())->Storage(); }

  CObjectPtr<IKeyValueCollection> m_kv;
};

}  // namespace

TEST_F(KeyValueCollection, KeysComeInAscendingUnsignedOrder) {
  // The keys go in unsorted and lie on both sides of the 32-bit limit. Cut to 32 bits, 1 << 32
  // would become 0 and sort first; compared as signed 32-bit numbers, 0xFFFFFFFF would be -1.
  for (uint64_t key : {5ull, 1ull, 0xFFFFFFFFull, 1ull << 32}) {
    ASSERT_TRUE(m_kv->SetDWORD(key, 0));
  }
  uint64_t expected[] = {1, 5, 0xFFFFFFFF, 1ull << 32};
  ASSERT_EQ(m_kv->GetCount(), 4u);
  for (uint64_t i = 0; i < 4; ++i) {
    uint64_t key = 99;
    ASSERT_TRUE(m_kv->GetKeyAt(i, &key));
    EXPECT_EQ(key, expected[i]);
  }
  uint64_t key = 99;
  // An index equal to the count is already out of range. The failing call sets the key to 0,
  // unlike a failing GetDWORD, which leaves its out argument alone.
  EXPECT_FALSE(m_kv->GetKeyAt(4, &key));
  EXPECT_EQ(key, 0u);
}

TEST_F(KeyValueCollection, SetReplacesValueAndKind) {
  ASSERT_TRUE(m_kv->SetLong(7, 1));
  ASSERT_TRUE(m_kv->SetStringW(7, TEXT("text")));
  EXPECT_EQ(m_kv->GetCount(), 1u);
  EXPECT_EQ(m_kv->GetType(7), ValueType::StringW);
  ASSERT_TRUE(m_kv->SetDWORD(7, 3));
  EXPECT_EQ(m_kv->GetType(7), ValueType::DWord);
  // The text held five units, 10 bytes with its terminator; none of that may show in the size of
  // the number that replaced it.
  EXPECT_EQ(m_kv->GetSize(7), 4u);
}

TEST_F(KeyValueCollection, SettingTheSameKindAgainLeavesOnlyTheNewPayloadAndDirties) {
  ASSERT_TRUE(m_kv->SetStringW(1, TEXT("a longer text first")));
  // Cleared between the two sets, since otherwise the flag left by the first would satisfy the
  // check after the second.
  m_impl().SetDirty(false);
  ASSERT_TRUE(m_kv->SetStringW(1, TEXT("ab")));
  EXPECT_TRUE(IsDirty());
  WCHAR wide[32] = {};
  ASSERT_TRUE(m_kv->GetStringW(1, wide, sizeof(wide)));
  EXPECT_EQ(qv::WString(wide), TEXT("ab"));
  // The size of a text includes its terminator: two characters and the zero at 2 bytes each make
  // 6, and an empty text still takes 2.
  EXPECT_EQ(m_kv->GetSize(1), 6u);
  ASSERT_TRUE(m_kv->SetStringW(1, TEXT("")));
  EXPECT_EQ(m_kv->GetSize(1), 2u);

  ASSERT_TRUE(m_kv->SetStringA(2, "a longer text first"));
  ASSERT_TRUE(m_kv->SetStringA(2, "xyz"));
  char narrow[32] = {};
  ASSERT_TRUE(m_kv->GetStringA(2, narrow, sizeof(narrow)));
  EXPECT_STREQ(narrow, "xyz");

  ASSERT_TRUE(m_kv->SetBinary(3, "12345678", 8));
  ASSERT_TRUE(m_kv->SetBinary(3, "ab", 2));
  char bytes[16] = {};
  size_t size = 0;
  ASSERT_TRUE(m_kv->GetBinary(3, bytes, sizeof(bytes), &size));
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(std::memcmp(bytes, "ab", 2), 0);
  // A null pointer with length 0 is a valid way to store an empty Binary, and it replaces the two
  // bytes held before.
  ASSERT_TRUE(m_kv->SetBinary(3, nullptr, 0));
  EXPECT_EQ(m_kv->GetSize(3), 0u);
  // The same size again, inline and on the heap: only the new bytes, and dirty.
  for (size_t n : {size_t(8), size_t(300)}) {
    std::string first(n, '1'), second(n, '2');
    ASSERT_TRUE(m_kv->SetBinary(3, first.data(), n));
    m_impl().SetDirty(false);
    ASSERT_TRUE(m_kv->SetBinary(3, second.data(), n));
    EXPECT_TRUE(IsDirty());
    // One byte more than the data, so that a getter reporting the buffer's size instead of the
    // stored length would be caught.
    std::string back(n + 1, '\0');
    ASSERT_TRUE(m_kv->GetBinary(3, back.data(), back.size(), &size));
    EXPECT_EQ(size, n);
    EXPECT_EQ(back.substr(0, n), second);
  }

  const GUID first = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // Every field differs from the first GUID and most are zero, so any bytes left over from the old
  // value would show in the compare.
  const GUID second = {12, 0, 0, {}};
  ASSERT_TRUE(m_kv->SetGuid(4, &first));
  ASSERT_TRUE(m_kv->SetGuid(4, &second));
  GUID out{};
  ASSERT_TRUE(m_kv->GetGuid(4, &out));
  EXPECT_EQ(std::memcmp(&out, &second, sizeof(GUID)), 0);

  // All bits are set first, so that a replacement writing only part of the 8 bytes would not read
  // back as 2.
  ASSERT_TRUE(m_kv->SetUInt64(5, ~0ull));
  ASSERT_TRUE(m_kv->SetUInt64(5, 2));
  uint64_t wide64 = 0;
  ASSERT_TRUE(m_kv->GetUInt64(5, &wide64));
  EXPECT_EQ(wide64, 2u);
  ASSERT_TRUE(m_kv->SetBool(6, true));
  m_impl().SetDirty(false);
  ASSERT_TRUE(m_kv->SetBool(6, false));
  EXPECT_TRUE(IsDirty());
  bool flag = true;
  ASSERT_TRUE(m_kv->GetBool(6, &flag));
  EXPECT_FALSE(flag);
  // Keys 1 to 6 were each set several times, yet each counts once.
  EXPECT_EQ(m_kv->GetCount(), 6u);
}

TEST_F(KeyValueCollection, EveryKeyFindsItsValueAfterInsertsAndRemovesOutOfOrder) {
  // The order makes keys land at the front (10, 0), in the middle (40, 20, 30) and at the end (60,
  // 1 << 40). Each value is its key plus 7, so a value that slid to a neighbour's key is noticed.
  const uint64_t keys[] = {50, 10, 40, 20, 30, 0, 60, 1ull << 40};
  for (uint64_t key : keys) {
    ASSERT_TRUE(m_kv->SetUInt64(key, key + 7));
    uint64_t v = 0;
    ASSERT_TRUE(m_kv->GetUInt64(key, &v));
    EXPECT_EQ(v, key + 7);
  }
  ASSERT_TRUE(m_kv->Remove(20));
  ASSERT_TRUE(m_kv->Remove(60));
  // 25 goes into the place that 20 left between 10 and 30, with 32 = 25 + 7 to keep the rule the
  // loop below checks.
  ASSERT_TRUE(m_kv->SetUInt64(25, 32));
  uint64_t expectedKeys[] = {0, 10, 25, 30, 40, 50, 1ull << 40};
  ASSERT_EQ(m_kv->GetCount(), 7u);
  for (uint64_t i = 0; i < 7; ++i) {
    uint64_t key = 0, v = 0;
    ASSERT_TRUE(m_kv->GetKeyAt(i, &key));
    EXPECT_EQ(key, expectedKeys[i]);
    ASSERT_TRUE(m_kv->GetUInt64(key, &v)) << key;
    EXPECT_EQ(v, key + 7) << key;
  }
  uint64_t v = 0;
  EXPECT_FALSE(m_kv->GetUInt64(20, &v));
  EXPECT_FALSE(m_kv->GetUInt64(60, &v));
  // 35 was never set but lies between 30 and 40, so a lookup that accepts the nearest key would
  // find it by mistake.
  EXPECT_FALSE(m_kv->Exists(35));
}

TEST_F(KeyValueCollection, WideTextOfEveryShortLengthAndPlaceKeepsAllItsUnits) {
  // Each text starts at each unit of an aligned block, with terminators before it and text after
  // its own, so that a scan of the set text by blocks is checked at both of its ends.
  alignas(16) WCHAR storage[64];
  for (size_t start = 0; start < 9; ++start) {
    for (size_t n = 0; n <= 20; ++n) {
      for (size_t i = 0; i < 64; ++i) storage[i] = i < start ? 0 : static_cast<WCHAR>(TEXT('a') + i % 26);
      // The furthest terminator is at 8 + 20 = 28, so letters always follow it within the 64
      // units, and a scan that runs past it returns a text that is too long.
      storage[start + n] = 0;
      // Built from an explicit length, so the expected text does not depend on a terminator scan
      // of its own.
      const qv::WString part(storage + start, n);
      ASSERT_TRUE(m_kv->SetStringW(1, storage + start));
      EXPECT_EQ(m_kv->GetSize(1), (n + 1) * sizeof(WCHAR)) << start << " " << n;
      WCHAR back[32] = {};
      ASSERT_TRUE(m_kv->GetStringW(1, back, sizeof(back)));
      EXPECT_EQ(qv::WString(back), part) << start << " " << n;
    }
  }
  ASSERT_TRUE(m_kv->SetStringW(1, nullptr));
  EXPECT_EQ(m_kv->GetSize(1), sizeof(WCHAR)) << "a null text is the empty one";
}

TEST_F(KeyValueCollection, RemoveAndDirtyFlag) {
  m_impl().SetDirty(false);
  // The capture has to exist before the failing Remove, because it is meant to count the error
  // that call traces.
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  EXPECT_FALSE(m_kv->Remove(3));
  EXPECT_FALSE(IsDirty());
  EXPECT_GE(capture.Count(TRACE_LEVEL_ERROR), 1u);
  m_kv->SetBool(3, true);
  EXPECT_TRUE(IsDirty());
  m_impl().SetDirty(false);
  m_kv->SetAutoConvert(false);  // flags do not dirty
  EXPECT_FALSE(IsDirty());
  EXPECT_TRUE(m_kv->Remove(3));
  EXPECT_TRUE(IsDirty());
  EXPECT_FALSE(m_kv->Exists(3));
  m_kv->SetChar(1, -1);
  m_kv->SetShort(2, -2);
  EXPECT_TRUE(m_kv->RemoveAll());
  EXPECT_EQ(m_kv->GetCount(), 0u);
}

TEST_F(KeyValueCollection, AbsentKeyReadsAsNothing) {
  EXPECT_FALSE(m_kv->Exists(1));
  EXPECT_EQ(m_kv->GetType(1), ValueType::Empty);
  EXPECT_EQ(m_kv->GetSize(1), 0u);
  // The odd starting values here and below are marks. A failed number read leaves its variable
  // alone, while a failed text read sets the size to 0 and leaves the buffer alone.
  uint32_t out = 77;
  EXPECT_FALSE(m_kv->GetDWORD(1, &out));
  EXPECT_EQ(out, 77u);
  char text[8] = "x";
  size_t size = 5;
  EXPECT_FALSE(m_kv->GetStringA(1, text, sizeof(text), &size));
  EXPECT_EQ(size, 0u);
  EXPECT_STREQ(text, "x");
}

TEST_F(KeyValueCollection, EveryKindRoundTrips) {
  GUID guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  qv::Block16 block;
  for (int i = 0; i < 16; ++i) block.bytes[i] = uint8_t(i);
  // Each key is the numeric value of the kind stored under it, from Bool at 1 to Binary at 15. The
  // loop below relies on this when it casts the key to ValueType, so keys and kinds must stay in
  // step.
  ASSERT_TRUE(m_kv->SetBool(1, true));
  ASSERT_TRUE(m_kv->SetChar(2, -5));
  // 200, and later 60000, 4000000000 and 1 << 63, lie beyond the signed range of their width, so a
  // signed and unsigned mix-up would change them.
  ASSERT_TRUE(m_kv->SetBYTE(3, 200));
  ASSERT_TRUE(m_kv->SetShort(4, -300));
  ASSERT_TRUE(m_kv->SetWORD(5, 60000));
  ASSERT_TRUE(m_kv->SetLong(6, -70000));
  ASSERT_TRUE(m_kv->SetDWORD(7, 4000000000u));
  ASSERT_TRUE(m_kv->SetInt64(8, -(1ll << 40)));
  ASSERT_TRUE(m_kv->SetUInt64(9, 1ull << 63));
  ASSERT_TRUE(m_kv->SetDouble(10, 2.5));
  ASSERT_TRUE(m_kv->SetGuid(11, &guid));
  ASSERT_TRUE(m_kv->SetValue16(12, &block));
  ASSERT_TRUE(m_kv->SetStringA(13, "narrow"));
  ASSERT_TRUE(m_kv->SetStringW(14, TEXT("wide")));
  // The zero in the middle shows that a Binary goes by its length and is not cut short like text.
  ASSERT_TRUE(m_kv->SetBinary(15, "\x01\x00\x02", 3));
  for (uint64_t key = 1; key <= 15; ++key) {
    EXPECT_EQ(m_kv->GetType(key), ValueType(key)) << key;
  }
  bool b = false;
  int8_t c = 0;
  uint8_t by = 0;
  int16_t s = 0;
  uint16_t w = 0;
  int32_t l = 0;
  uint32_t dw = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double d = 0;
  GUID g{};
  qv::Block16 v16{};
  EXPECT_TRUE(m_kv->GetBool(1, &b) && b);
  EXPECT_TRUE(m_kv->GetChar(2, &c) && c == -5);
  EXPECT_TRUE(m_kv->GetBYTE(3, &by) && by == 200);
  EXPECT_TRUE(m_kv->GetShort(4, &s) && s == -300);
  EXPECT_TRUE(m_kv->GetWORD(5, &w) && w == 60000);
  EXPECT_TRUE(m_kv->GetLong(6, &l) && l == -70000);
  EXPECT_TRUE(m_kv->GetDWORD(7, &dw) && dw == 4000000000u);
  EXPECT_TRUE(m_kv->GetInt64(8, &i64) && i64 == -(1ll << 40));
  EXPECT_TRUE(m_kv->GetUInt64(9, &u64) && u64 == 1ull << 63);
  EXPECT_TRUE(m_kv->GetDouble(10, &d) && d == 2.5);
  EXPECT_TRUE(m_kv->GetGuid(11, &g) && g == guid);
  EXPECT_TRUE(m_kv->GetValue16(12, &v16) && std::memcmp(&v16, &block, 16) == 0);
  char a[16];
  EXPECT_TRUE(m_kv->GetStringA(13, a, sizeof(a)));
  EXPECT_STREQ(a, "narrow");
  WCHAR wide[8];
  EXPECT_TRUE(m_kv->GetStringW(14, wide, sizeof(wide)));
  EXPECT_EQ(qv::WString(wide), TEXT("wide"));
  // Exactly the 3 stored bytes: a Binary needs no room for a terminator.
  char bin[3];
  size_t size = 0;
  EXPECT_TRUE(m_kv->GetBinary(15, bin, sizeof(bin), &size));
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::memcmp(bin, "\x01\x00\x02", 3), 0);
}

TEST_F(KeyValueCollection, TypedGettersConvertOnlyWithAutoConvert) {
  m_kv->SetLong(1, -1);
  m_kv->SetInt64(2, 5);
  uint32_t dw = 0;
  // A Long and a DWORD have the same width, so the conversion keeps the bits and -1 reads as
  // 0xFFFFFFFF.
  ASSERT_TRUE(m_kv->GetDWORD(1, &dw));
  EXPECT_EQ(dw, 0xFFFFFFFFu);
  EXPECT_EQ(m_kv->GetType(1), ValueType::Long);  // the stored value never changes
  int32_t l = 3;
  // The stored 5 would fit in 32 bits, but the kind decides and not the value, and the out
  // variable keeps its 3.
  EXPECT_FALSE(m_kv->GetLong(2, &l));  // no narrowing, even with AutoConvert
  EXPECT_EQ(l, 3);

  m_kv->SetAutoConvert(false);
  EXPECT_FALSE(m_kv->GetAutoConvert());
  dw = 12;
  // The very read that succeeded above now fails, since the stored kind has to match exactly.
  EXPECT_FALSE(m_kv->GetDWORD(1, &dw));
  EXPECT_EQ(dw, 12u);
}

TEST_F(KeyValueCollection, TextBuffersAreSizedInBytes) {
  m_kv->SetStringW(1, TEXT("ab"));
  WCHAR buffer[3] = {TEXT('x'), TEXT('x'), TEXT('x')};
  size_t size = 0;
  // Four bytes would hold both letters but not the terminator. The call fails as a whole and
  // reports the 6 bytes it needs, so a caller can enlarge the buffer and try again.
  EXPECT_FALSE(m_kv->GetStringW(1, buffer, 4, &size));
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(buffer[0], TEXT('x'));  // nothing copied
  EXPECT_TRUE(m_kv->GetStringW(1, buffer, 6, &size));
  EXPECT_EQ(qv::WString(buffer), TEXT("ab"));
  // A null buffer is a bad argument and not a query for the size: it reports 0 instead of 6.
  // GetSize is the way to ask beforehand.
  EXPECT_FALSE(m_kv->GetStringW(1, nullptr, 6, &size));
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(m_kv->GetStringW(1, buffer, 0, &size));

  // A wide entry read as narrow text converts; its size stays the wide one.
  m_kv->SetStringW(2, TEXT("h\u00e9"));
  char narrow[8];
  ASSERT_TRUE(m_kv->GetStringA(2, narrow, sizeof(narrow), &size));
  // The accented letter is one wide unit but two bytes in UTF-8. The narrow result takes 4 bytes
  // with its terminator, while the stored entry stays at 3 units, 6 bytes.
  EXPECT_STREQ(narrow, "h\xc3\xa9");
  EXPECT_EQ(m_kv->GetSize(2), 6u);

  // Null text stores the empty string; an empty text copies only the terminator.
  m_kv->SetStringA(3, nullptr);
  EXPECT_EQ(m_kv->GetType(3), ValueType::StringA);
  char one[1] = {'z'};
  EXPECT_TRUE(m_kv->GetStringA(3, one, 1, &size));
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(size, 1u);
}

TEST_F(KeyValueCollection, BinaryArgumentsAndEmptyBinary) {
  m_kv->SetLong(1, 5);
  // Pointer and length must agree: a length without data and data without a length are both
  // refused before the existing entry is touched.
  EXPECT_FALSE(m_kv->SetBinary(1, nullptr, 4));
  EXPECT_FALSE(m_kv->SetBinary(1, "ab", 0));
  EXPECT_EQ(m_kv->GetType(1), ValueType::Long);  // unchanged

  ASSERT_TRUE(m_kv->SetBinary(2, nullptr, 0));
  EXPECT_EQ(m_kv->GetType(2), ValueType::Binary);
  EXPECT_EQ(m_kv->GetSize(2), 0u);
  char buffer[4];
  size_t size = 9;
  // Even when there is nothing to copy, the getter insists on a real buffer with a size above 0.
  // Only then does an empty Binary read as success with size 0.
  EXPECT_FALSE(m_kv->GetBinary(2, nullptr, 4, &size));
  EXPECT_FALSE(m_kv->GetBinary(2, buffer, 0, &size));
  EXPECT_TRUE(m_kv->GetBinary(2, buffer, sizeof(buffer), &size));
  EXPECT_EQ(size, 0u);
}

TEST_F(KeyValueCollection, VariantsAreStoredByValue) {
  LONG referred = 8;
  VARIANT ref;
  // The set follows the reference and keeps the 8 it finds as a plain VT_I4, so the later change
  // to 9 does not reach the entry and no pointer to the local variable remains.
  ref.vt = VT_I4 | VT_BYREF;
  ref.plVal = &referred;
  ASSERT_TRUE(m_kv->SetVariant(1, &ref));
  referred = 9;
  VARIANT out;
  // The getter clears what the VARIANT holds before it fills it, so a caller must pass an
  // initialized one; stray bytes could be freed as a string.
  VariantInit(&out);
  out.vt = VT_BSTR;
  out.bstrVal = SysAllocString(TEXT("released by the getter"));
  ASSERT_TRUE(m_kv->GetVariant(1, &out));
  EXPECT_EQ(out.vt, VT_I4);
  EXPECT_EQ(out.lVal, 8);
  EXPECT_FALSE(m_kv->SetVariant(2, nullptr));
  EXPECT_FALSE(m_kv->Exists(2));
}

TEST_F(KeyValueCollection, ObjectsWithAndWithoutDeepCopy) {
  CObjectPtr<IKeyValueCollection> inner = NewCollection();
  inner->SetLong(1, 10);
  EXPECT_FALSE(m_kv->SetObject(1, nullptr));

  // The flag counts at the time of each call: on during the set it stores a clone of inner, and on
  // during a get it hands out a clone of that clone.
  m_kv->SetDeepCopy(true);
  ASSERT_TRUE(m_kv->SetObject(1, inner));
  CObjectPtr<qv::IObject> first, second;
  ASSERT_TRUE(m_kv->GetObject(1, first.Receive()));
  ASSERT_TRUE(m_kv->GetObject(1, second.Receive()));
  EXPECT_NE(first.Get(), static_cast<qv::IObject*>(inner.Get()));
  EXPECT_NE(first.Get(), second.Get());  // each deep read is another clone

  // Turning the flag off affects later calls only. The entry remains the clone made by the earlier
  // set, so inner is still not what comes back.
  m_kv->SetDeepCopy(false);
  CObjectPtr<qv::IObject> stored1, stored2;
  ASSERT_TRUE(m_kv->GetObject(1, stored1.Receive()));
  ASSERT_TRUE(m_kv->GetObject(1, stored2.Receive()));
  EXPECT_EQ(stored1.Get(), stored2.Get());  // the stored clone itself
  EXPECT_NE(stored1.Get(), static_cast<qv::IObject*>(inner.Get()));

  // The getter releases the reference its out argument held.
  CObjectPtr<qvtest::CPlainObject> plain;
  plain.Attach(qvtest::CPlainObject::Create());
  qv::IObject* out = plain.Get();
  plain->AddRef();  // the reference handed over in `out`
  // The plain object starts with one reference and gets a second for `out`. The getter gives that
  // one back, leaving 1, and then puts a new reference in `out` that the caller must release.
  ASSERT_TRUE(m_kv->GetObject(1, &out));
  EXPECT_EQ(plain->Refs(), 1u);
  out->Release();

  CObjectPtr<IKeyValueCollection> item;
  EXPECT_TRUE(qv::GetKeyValueCollectionItem(m_kv, 1, item));
  int32_t l = 0;
  EXPECT_TRUE(item->GetLong(1, &l) && l == 10);
  m_kv->SetLong(2, 1);
  EXPECT_FALSE(qv::GetKeyValueCollectionItem(m_kv, 2, item));
  EXPECT_TRUE(item);  // left as it was
  // With deep copy off the plain object is stored as it is. The entry is an object but no
  // key/value collection, and this failure empties the holder, while the number under key 2 left
  // it alone; callers must go by the result.
  m_kv->SetObject(3, plain);
  EXPECT_FALSE(qv::GetKeyValueCollectionItem(m_kv, 3, item));
  EXPECT_FALSE(item);
}

TEST_F(KeyValueCollection, QueryInterfaceAnswersItsInterfaces) {
  void* out = nullptr;
  for (const GUID& iid : {qv::PRIMARY_INTERFACE_ID, qv::IID_IValueCollection, qv::IID_IKeyValueCollection}) {
    ASSERT_EQ(m_kv->QueryInterface(iid, &out), qv::Result::Ok);
    // All three ids lead to the same pointer, and each successful query adds a reference that has
    // to be released at once to keep the count level.
    EXPECT_EQ(out, static_cast<void*>(m_kv.Get()));
    m_kv->Release();
  }
  ASSERT_EQ(m_kv->QueryInterface(qv::IID_ICloneable, &out), qv::Result::Ok);
  // The pointer may be cast only to the interface that was asked for, and its address is not
  // compared, since another base can lie elsewhere in the object.
  static_cast<qv::ICloneable*>(out)->Release();
  // A mark that is not null, so that the check below proves the failed query cleared the pointer.
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(m_kv->QueryInterface(IID_IString, &out), qv::Result::NoInterface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(m_kv->QueryInterface(IID_IString, nullptr), qv::Result::InvalidArgument);
  CObjectPtr<IKeyValueCollection> holder;
  qv::QueryKeyValueCollection(holder, m_kv);
  EXPECT_EQ(holder.Get(), m_kv.Get());
}

TEST_F(KeyValueCollection, CloneCopiesEntriesAndFlags) {
  CObjectPtr<qvtest::CPlainObject> plain;
  plain.Attach(qvtest::CPlainObject::Create());
  m_kv->SetStringW(1, TEXT("one"));
  m_kv->SetObject(2, plain);
  // Both flags are moved off their defaults, which are true here and false for deep copy, so a
  // clone that merely started fresh would be noticed.
  m_kv->SetAutoConvert(false);
  m_kv->SetDeepCopy(true);  // the plain object cannot be cloned: its key comes back Empty
  CObjectPtr<qv::ICloneable> cloneable;
  ASSERT_EQ(cloneable.QueryFrom(m_kv, qv::IID_ICloneable), qv::Result::Ok);
  CObjectPtr<qv::IObject> copyObject;
  ASSERT_TRUE(cloneable->Clone(copyObject.Receive()));
  CObjectPtr<IKeyValueCollection> copy;
  copy.QueryFrom(copyObject, qv::IID_IKeyValueCollection);
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->GetAutoConvert());
  EXPECT_TRUE(copy->GetDeepCopy());
  EXPECT_EQ(copy->GetType(1), ValueType::StringW);
  // The key survives although its object could not be cloned, so the clone has the same keys as
  // the source.
  EXPECT_TRUE(copy->Exists(2));
  EXPECT_EQ(copy->GetType(2), ValueType::Empty);
  EXPECT_FALSE(static_cast<qv::CKeyValueCollectionImpl*>(copy.Get())->Storage().IsDirty());
  EXPECT_EQ(static_cast<qv::CKeyValueCollectionImpl*>(copy.Get())->GetHost(), nullptr);
}

TEST_F(KeyValueCollection, CopyFromReadsThroughTheSourceInterface) {
  CObjectPtr<IKeyValueCollection> source = NewCollection();
  source->SetStringA(1, "a");
  source->SetDouble(2, 1.5);
  source->SetBinary(3, "xy", 2);
  CObjectPtr<qvtest::CPlainObject> plain;
  plain.Attach(qvtest::CPlainObject::Create());
  source->SetObject(4, plain);  // not persistable: no saved size
  // Stands for the old content: the refused copy below must keep it, and the one that breaks off
  // must not.
  m_kv->SetLong(99, 1);
  CObjectPtr<qv::ICloneable> cloneable;
  cloneable.QueryFrom(m_kv, qv::IID_ICloneable);
  EXPECT_FALSE(cloneable->CopyFrom(plain));  // no key/value collection: nothing changes
  EXPECT_TRUE(m_kv->Exists(99));

  // An object entry whose saved size cannot be measured stops the copy.
  EXPECT_FALSE(cloneable->CopyFrom(source));
  // A copy that stops midway leaves the target empty, neither restored nor half filled: key 99 is
  // gone, and so is anything taken from keys 1 to 3.
  EXPECT_EQ(m_kv->GetCount(), 0u);
  source->Remove(4);
  ASSERT_TRUE(cloneable->CopyFrom(source));
  EXPECT_EQ(m_kv->GetCount(), 3u);
  EXPECT_EQ(m_kv->GetType(1), ValueType::StringA);
  double d = 0;
  EXPECT_TRUE(m_kv->GetDouble(2, &d) && d == 1.5);
  char bin[2];
  EXPECT_TRUE(m_kv->GetBinary(3, bin, 2));

  // Copying from itself keeps what it holds.
  EXPECT_TRUE(cloneable->CopyFrom(m_kv));
  // Clearing the target before reading would have destroyed the source here, as both are the same
  // object.
  EXPECT_EQ(m_kv->GetCount(), 3u);

  source->SetBinary(5, nullptr, 0);  // an empty Binary cannot be copied this way
  EXPECT_FALSE(cloneable->CopyFrom(source));
  EXPECT_EQ(m_kv->GetCount(), 0u);
}

TEST_F(KeyValueCollection, NestingBeyondTheLimitFailsInsteadOfOverflowing) {
  // A collection holding itself, cloned deeply, would recurse without end.
  m_kv->SetObject(1, m_kv);
  // Turned on after the collection was stored in itself. In the other order the entry would hold a
  // clone, and there would be no cycle to recurse through.
  m_kv->SetDeepCopy(true);
  CObjectPtr<qv::ICloneable> cloneable;
  cloneable.QueryFrom(m_kv, qv::IID_ICloneable);
  CObjectPtr<qv::IObject> copy;
  EXPECT_FALSE(cloneable->Clone(copy.Receive()));
  EXPECT_FALSE(copy);
  m_kv->Remove(1);  // break the reference cycle

  // A deep-copying chain deeper than the limit fails as a whole, and changes nothing of the
  // chain; one within the limit copies completely.
  auto buildChain = [](uint32_t levels) {
    // The innermost collection counts as level 1 and the loop wraps it levels - 1 times, so 3
    // gives a collection in a collection in a collection.
    CObjectPtr<IKeyValueCollection> chain = NewCollection();
    for (uint32_t depth = 1; depth < levels; ++depth) {
      CObjectPtr<IKeyValueCollection> outer = NewCollection();
      EXPECT_TRUE(outer->SetObject(1, chain));
      // Set after SetObject, so that each level links to the chain itself instead of cloning it
      // while it is being built.
      outer->SetDeepCopy(true);
      chain = outer;
    }
    return chain;
  };
  // Deep copy is still on in m_kv, so this set clones the whole chain and meets the limit.
  EXPECT_FALSE(m_kv->SetObject(2, buildChain(qv::MAX_VALUE_NESTING + 5)));
  EXPECT_EQ(m_kv->GetType(2), ValueType::Object);  // the prepared entry, holding nothing
  ASSERT_TRUE(m_kv->SetObject(3, buildChain(qv::MAX_VALUE_NESTING / 2)));
  CObjectPtr<IKeyValueCollection> level;
  ASSERT_TRUE(qv::GetKeyValueCollectionItem(m_kv, 3, level));
  // The first level is already in hand. The walk ends at the innermost collection, which has no
  // key 1, so a clone cut short would give a smaller count.
  uint32_t depth = 1;
  CObjectPtr<IKeyValueCollection> next;
  while (qv::GetKeyValueCollectionItem(level, 1, next)) {
    level = next;
    ++depth;
  }
  EXPECT_EQ(depth, qv::MAX_VALUE_NESTING / 2);
}

TEST(KeyValueCollectionLifetime, CreateAndReleaseMoveTheLiveObjectCount) {
  // Compared with a starting count and not with 0, as other objects may be alive in the process.
  uint32_t base = qv::GetLiveObjectCount();
  // A raw pointer, so that the test makes the last Release itself and can see it return 0.
  IKeyValueCollection* kv = qv::CKeyValueCollectionImpl::Create();
  ASSERT_NE(kv, nullptr);
  EXPECT_EQ(qv::GetLiveObjectCount(), base + 1);
  EXPECT_TRUE(kv->GetAutoConvert());
  EXPECT_FALSE(kv->GetDeepCopy());
  EXPECT_EQ(kv->Release(), 0u);
  EXPECT_EQ(qv::GetLiveObjectCount(), base);
}
