/*
 * Checks two holders that build a SAFEARRAY inside a VARIANT, their own or an attached one. Create
 * makes the array, elements or bytes are reached through the holder, and Detach hands the array to
 * the caller, who must then clear it. Release undoes the locks before it clears.
 */
#include <gtest/gtest.h>

#include "qvSafeArrayHolder.h"

TEST(VariantSafeArray, CreateCountElementsAndDetach) {
  qv::CVariantSafeArray holder;
  EXPECT_FALSE(holder.Create(-1));
  ASSERT_TRUE(holder.Create(0));
  EXPECT_EQ(holder.GetCount(), 0u);
  ASSERT_TRUE(holder.Create(3));
  EXPECT_EQ(holder.GetCount(), 3u);
  VARIANT* element = holder.GetElement(2);
  ASSERT_NE(element, nullptr);
  element->vt = VT_I4;
  element->lVal = 9;
  EXPECT_EQ(holder.GetElement(3), nullptr);
  // As a signed 32-bit index this would be negative, so it must be refused and not reach memory
  // before the array.
  EXPECT_EQ(holder.GetElement(0x80000000u), nullptr);

  VARIANT out;
  VariantInit(&out);
  out.vt = VT_BSTR;
  out.bstrVal = SysAllocString(TEXT("old"));  // cleared by Detach
  ASSERT_TRUE(holder.Detach(&out));
  EXPECT_EQ(out.vt, VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(holder.GetCount(), 0u);
  LONG index = 2;
  VARIANT got;
  ASSERT_EQ(SafeArrayGetElement(out.parray, &index, &got), S_OK);
  EXPECT_EQ(got.lVal, 9);
  VariantClear(&out);
}

TEST(VariantSafeArray, ReleaseUnlocksCompletelyAndAttachedVariantSurvivesDestruction) {
  VARIANT outside;
  VariantInit(&outside);
  {
    qv::CVariantSafeArray holder;
    ASSERT_TRUE(holder.Attach(&outside));
    ASSERT_TRUE(holder.Create(2));  // built in the attached VARIANT
    ASSERT_TRUE(holder.Lock());
    ASSERT_TRUE(holder.Lock());
    EXPECT_EQ(outside.parray->cLocks, 2u);
    holder.Release();  // unlocks fully, then clears: the array is destroyed
    EXPECT_EQ(outside.vt, VT_EMPTY);
    // Release already took back both locks, so none is left to undo.
    EXPECT_FALSE(holder.Unlock());
    ASSERT_TRUE(holder.Create(1));
  }
  // An attached VARIANT still belongs to the caller, who has to clear it.
  EXPECT_EQ(outside.vt, VT_ARRAY | VT_VARIANT);  // destruction leaves it alone
  VariantClear(&outside);
}

TEST(VariantSafeArray, AttachClearsWhatItHeldBefore) {
  VARIANT first, second;
  VariantInit(&first);
  VariantInit(&second);
  qv::CVariantSafeArray holder;
  ASSERT_TRUE(holder.Attach(&first));
  ASSERT_TRUE(holder.Create(1));
  ASSERT_TRUE(holder.Attach(&second));
  EXPECT_EQ(first.vt, VT_EMPTY);
  EXPECT_FALSE(holder.Attach(nullptr));
  // Two elements starting at index 1, placed in the attached VARIANT without the holder's Create.
  SAFEARRAYBOUND bound = {2, 1};
  second.vt = VT_ARRAY | VT_VARIANT;
  second.parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
  EXPECT_EQ(holder.GetElement(0), nullptr);  // lower bound 1 is not a VARIANT array here
  VariantClear(&second);
}

TEST(ByteSafeArray, CreateAccessAndRelease) {
  qv::CByteSafeArray holder;
  EXPECT_FALSE(holder.Create(0));
  EXPECT_EQ(holder.AccessData(), nullptr);
  ASSERT_TRUE(holder.Create(4));
  EXPECT_EQ(holder.GetCount(), 4u);
  BYTE* data = holder.AccessData();
  ASSERT_NE(data, nullptr);
  data[3] = 0xAB;
  ASSERT_NE(holder.AccessData(), nullptr);  // accessed twice; Release undoes both
  VARIANT out;
  VariantInit(&out);
  ASSERT_TRUE(holder.Detach(&out));
  EXPECT_EQ(out.vt, VT_ARRAY | VT_UI1);
  // Each AccessData call took a lock, and the locks travel with the array. A locked array cannot
  // be destroyed, so the second holder must undo locks it never took.
  EXPECT_EQ(out.parray->cLocks, 2u);
  qv::CByteSafeArray other;
  ASSERT_TRUE(other.Attach(&out));
  other.Release();
  EXPECT_EQ(out.vt, VT_EMPTY);
}
