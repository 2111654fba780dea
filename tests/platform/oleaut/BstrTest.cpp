/*
 * Checks the BSTR functions: the byte count kept in front of the text, embedded NULs, null
 * arguments and reallocation.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

TEST(Bstr, LengthPrefixHoldsByteCountAndTextIsTerminated) {
  BSTR s = SysAllocString(TEXT("abc"));
  ASSERT_NE(s, nullptr);
  UINT prefix;
  std::memcpy(&prefix, reinterpret_cast<BYTE*>(s) - 4, 4);
  EXPECT_EQ(prefix, 6u);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(SysStringByteLen(s), 6u);
  EXPECT_EQ(s[3], 0);
  SysFreeString(s);
}

TEST(Bstr, EmbeddedNulsAreKept) {
  const OLECHAR text[] = {TEXT('a'), 0, TEXT('b')};
  BSTR s = SysAllocStringLen(text, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(s[2], TEXT('b'));
  SysFreeString(s);
}

// Three bytes hold one whole two-byte character, so the character length rounds down to 1. The
// comparison covers five bytes because a two-byte terminator follows the odd byte.
TEST(Bstr, ByteLengthMayBeOddAndNullSourceGivesZeroedText) {
  BSTR s = SysAllocStringByteLen("xyz", 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringByteLen(s), 3u);
  EXPECT_EQ(SysStringLen(s), 1u);
  EXPECT_EQ(std::memcmp(s, "xyz\0\0", 5), 0);
  SysFreeString(s);

  BSTR z = SysAllocStringByteLen(nullptr, 4);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(SysStringByteLen(z), 4u);
  EXPECT_EQ(z[0], 0);
  EXPECT_EQ(z[1], 0);
  SysFreeString(z);
}

TEST(Bstr, NullHandling) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);
  // An empty string is a real allocation, unlike the null result for a null source.
  BSTR empty = SysAllocString(TEXT(""));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  SysFreeString(empty);
}

TEST(Bstr, ReAllocFromItsOwnText) {
  BSTR s = SysAllocString(TEXT("hello"));
  // The source lies inside the block being replaced, so its text has to be taken over before the
  // old block goes.
  ASSERT_TRUE(SysReAllocStringLen(&s, s + 1, 3));
  EXPECT_EQ(std::basic_string<WCHAR>(s, SysStringLen(s)), TEXT("ell"));
  ASSERT_TRUE(SysReAllocString(&s, TEXT("xy")));
  EXPECT_EQ(SysStringLen(s), 2u);
  SysFreeString(s);
}
