/*
 * Checks SAFEARRAY creation, bounds, locking and element ownership. Arrays come from
 * SafeArrayCreateVector or SafeArrayCreate and end with SafeArrayDestroy, which succeeds only once
 * each lock or data access has been undone. Elements go in and out as copies, so the caller still
 * frees its own value after a put and the received one after a get.
 */
#include <windows.h>

#include <gtest/gtest.h>

TEST(SafeArray, VectorBoundsDimsAndType) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, 4);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(SafeArrayGetDim(psa), 1u);
  EXPECT_EQ(SafeArrayGetElemsize(psa), 1u);
  LONG lb = -1, ub = -1;
  EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lb), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(psa, 1, &ub), S_OK);
  EXPECT_EQ(lb, 0);
  // The upper bound is inclusive: 0 + 4 - 1 = 3. By the same sum an array without elements gets -1
  // below.
  EXPECT_EQ(ub, 3);
  // Dimensions are numbered from 1, and a vector has just one.
  EXPECT_EQ(SafeArrayGetLBound(psa, 2, &lb), DISP_E_BADINDEX);
  VARTYPE vt = VT_EMPTY;
  EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
  EXPECT_EQ(vt, VT_UI1);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);

  SAFEARRAY* empty = SafeArrayCreateVector(VT_VARIANT, 0, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SafeArrayGetUBound(empty, 1, &ub), S_OK);
  EXPECT_EQ(ub, -1);
  EXPECT_EQ(SafeArrayDestroy(empty), S_OK);
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
}

TEST(SafeArray, DestroyIsRefusedWhileLockedOrAccessed) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 2);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
  ASSERT_EQ(SafeArrayLock(psa), S_OK);
  // SafeArrayAccessData takes a lock too, so together with SafeArrayLock the count is 2.
  EXPECT_EQ(psa->cLocks, 2u);
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnlock(psa), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
  EXPECT_EQ(SafeArrayUnlock(psa), E_UNEXPECTED);  // the count does not go below zero
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArray, VariantClearRefusesLockedArray) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_ARRAY | VT_UI1;
  V_ARRAY(&v) = SafeArrayCreateVector(VT_UI1, 0, 1);
  SafeArrayLock(V_ARRAY(&v));
  EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
  // A refused clear leaves the type in place, so the variant still owns its array and can be
  // cleared after the unlock.
  EXPECT_EQ(V_VT(&v), VT_ARRAY | VT_UI1);
  SafeArrayUnlock(V_ARRAY(&v));
  EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST(SafeArray, ElementsOfVariantsAndBstrsAreOwnedAndCopiedDeeply) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  VARIANT text;
  VariantInit(&text);
  V_VT(&text) = VT_BSTR;
  V_BSTR(&text) = SysAllocString(TEXT("abc"));
  LONG index = 1;
  ASSERT_EQ(SafeArrayPutElement(psa, &index, &text), S_OK);
  // The array holds its own copy of the string, so the source can be cleared at once.
  VariantClear(&text);
  index = 2;
  EXPECT_EQ(SafeArrayPutElement(psa, &index, &text), DISP_E_BADINDEX);

  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
  // Destroying the original before reading the copy shows that the two share no string.
  ASSERT_EQ(SafeArrayDestroy(psa), S_OK);
  VARIANT out;
  index = 1;
  ASSERT_EQ(SafeArrayGetElement(copy, &index, &out), S_OK);
  EXPECT_EQ(V_VT(&out), VT_BSTR);
  EXPECT_EQ(std::basic_string<WCHAR>(V_BSTR(&out)), TEXT("abc"));
  VariantClear(&out);
  VARIANT* slot = nullptr;
  index = 0;
  // This gives a pointer into the array itself, not a copy, so the slot must not be cleared as a
  // received value would be. Element 0 was never set and is still VT_EMPTY.
  ASSERT_EQ(SafeArrayPtrOfIndex(copy, &index, reinterpret_cast<void**>(&slot)), S_OK);
  EXPECT_EQ(V_VT(slot), VT_EMPTY);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);

  SAFEARRAY* bstrs = SafeArrayCreateVector(VT_BSTR, 5, 1);
  index = 5;
  BSTR s = SysAllocString(TEXT("x"));
  // A BSTR element is passed as the string pointer itself, while SafeArrayGetElement below takes
  // the address of a BSTR.
  ASSERT_EQ(SafeArrayPutElement(bstrs, &index, s), S_OK);
  SysFreeString(s);
  BSTR got = nullptr;
  ASSERT_EQ(SafeArrayGetElement(bstrs, &index, &got), S_OK);
  EXPECT_EQ(std::basic_string<WCHAR>(got), TEXT("x"));
  SysFreeString(got);
  EXPECT_EQ(SafeArrayDestroy(bstrs), S_OK);
}

TEST(SafeArray, MultiDimensionalBoundsAreStoredLastFirst) {
  // Each bound is a count followed by a lower bound: the first index runs from 1 to 2, the second
  // from 10 to 12.
  SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, 10}};
  SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, bounds);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(psa->rgsabound[0].lLbound, 10);
  EXPECT_EQ(psa->rgsabound[1].lLbound, 1);
  LONG lb;
  SafeArrayGetLBound(psa, 1, &lb);
  EXPECT_EQ(lb, 1);
  LONG idx[2] = {2, 12};
  LONG v = 7;
  ASSERT_EQ(SafeArrayPutElement(psa, idx, &v), S_OK);
  LONG* data;
  SafeArrayAccessData(psa, reinterpret_cast<void**>(&data));
  // Offset of {2, 12}: (2 - 1) + 2 * (12 - 10) = 5.
  EXPECT_EQ(data[5], 7);  // the first index varies fastest
  SafeArrayUnaccessData(psa);
  SafeArrayDestroy(psa);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, bounds), nullptr);
}
