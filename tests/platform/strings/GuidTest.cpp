// GUID text: StringFromGUID2, IIDFromString, CLSIDFromString, CoCreateGuid.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

const GUID kGuid = {0x4FE3F2A4, 0x9FC2, 0x46FF, {0x81, 0x9D, 0xA5, 0xEE, 0x77, 0x55, 0x24, 0x7A}};

TEST(Guid, StringFromGuid2WritesTheBracedUpperCaseForm) {
  // 38 characters, braces and dashes included, plus the terminator. The return value counts the
  // terminator, so one element less gives 0 below.
  WCHAR text[39];
  EXPECT_EQ(StringFromGUID2(kGuid, text, 39), 39);
  EXPECT_EQ(std::basic_string<WCHAR>(text), TEXT("{4FE3F2A4-9FC2-46FF-819D-A5EE7755247A}"));
  WCHAR small[38] = {TEXT('x')};
  EXPECT_EQ(StringFromGUID2(kGuid, small, 38), 0);
}

TEST(Guid, ParsesTheBracedFormOnly) {
  GUID g{};
  EXPECT_EQ(IIDFromString(TEXT("{4fe3f2a4-9fc2-46ff-819d-a5ee7755247a}"), &g), S_OK);
  EXPECT_TRUE(IsEqualGUID(g, kGuid));
  EXPECT_EQ(CLSIDFromString(TEXT("{4FE3F2A4-9FC2-46FF-819D-A5EE7755247A}"), &g), S_OK);
  EXPECT_TRUE(IsEqualGUID(g, kGuid));
  // Among these are missing braces, a letter that is no hex digit, a dash at the wrong place and a
  // sign that a lenient number parser would accept.
  const WCHAR* malformed[] = {
      TEXT(""),
      TEXT("4FE3F2A4-9FC2-46FF-819D-A5EE7755247A"),
      TEXT("{4FE3F2A4-9FC2-46FF-819D-A5EE7755247A"),    // cut short
      TEXT("{4FE3F2A4-9FC2-46FF-819D-A5EE7755247A}x"),  // trailing text
      TEXT("{4FE3F2A4-9FC2-46FF-819D-A5EE7755247G}"),
      TEXT("{4FE3F2A49-FC2-46FF-819D-A5EE7755247A}"),
      TEXT("{+FE3F2A4-9FC2-46FF-819D-A5EE7755247A}"),
  };
  // Both functions reject the same texts but report them with different codes.
  for (const WCHAR* text : malformed) {
    EXPECT_EQ(IIDFromString(text, &g), E_INVALIDARG) << std::basic_string<WCHAR>(text).size();
    EXPECT_EQ(CLSIDFromString(text, &g), CO_E_CLASSSTRING);
  }
  // A null text is not malformed: the call succeeds and sets the all-zero GUID. A null output
  // pointer is an error.
  EXPECT_EQ(IIDFromString(nullptr, &g), S_OK);
  EXPECT_TRUE(IsEqualGUID(g, GUID_NULL_VALUE));
  EXPECT_EQ(IIDFromString(TEXT("{4FE3F2A4-9FC2-46FF-819D-A5EE7755247A}"), nullptr), E_INVALIDARG);
}

TEST(Guid, CoCreateGuidGivesDistinctVersion4Guids) {
  GUID a, b;
  ASSERT_EQ(CoCreateGuid(&a), S_OK);
  ASSERT_EQ(CoCreateGuid(&b), S_OK);
  EXPECT_FALSE(IsEqualGUID(a, b));
  // The version is the top four bits of Data3, so 0x4ABC >> 12 is 4. The variant is the top two
  // bits of Data4[0], which must be binary 10, hence 0x80 under the mask 0xC0.
  EXPECT_EQ(a.Data3 >> 12, 4);
  EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
  WCHAR text[39];
  GUID back;
  ASSERT_EQ(StringFromGUID2(a, text, 39), 39);
  ASSERT_EQ(IIDFromString(text, &back), S_OK);
  EXPECT_TRUE(IsEqualGUID(a, back));
}

}  // namespace
