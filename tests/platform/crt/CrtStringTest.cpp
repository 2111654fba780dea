/*
 * Checks the wide-character functions for comparing without case, lower-casing in place and
 * reading decimal numbers. Case changes are limited to ASCII letters, so other letters keep their
 * case. Bad buffers are reported through the return value, while numbers out of range are clamped
 * without a report.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>

TEST(CrtString, CompareFoldsOnlyAsciiLetters) {
  EXPECT_EQ(0, _wcsicmp(TEXT("Dynamic\\QEL\\"), TEXT("dynamic\\qel\\")));
  EXPECT_EQ(0, _wcsicmp(TEXT("CLICK"), TEXT("click")));
  EXPECT_LT(_wcsicmp(TEXT("abc"), TEXT("ABD")), 0);
  EXPECT_GT(_wcsicmp(TEXT("abcd"), TEXT("ABC")), 0);
  // Beyond ASCII nothing folds: U+00C4 and U+00E4 stay apart.
  EXPECT_NE(0, _wcsicmp(TEXT("\u00C4"), TEXT("\u00E4")));
  // Letters are compared lower-cased, so '_' (0x5F) sorts before them.
  EXPECT_LT(_wcsicmp(TEXT("_"), TEXT("A")), 0);
}

TEST(CrtString, CompareCountedStopsAtCountOrEnd) {
  // "Dynamic\QEL\" is 12 characters long, so "Settings" is not looked at. In the next line the
  // 11th character differs, X against L.
  EXPECT_EQ(0, _wcsnicmp(TEXT("Dynamic\\QEL\\Settings"), TEXT("DYNAMIC\\qel\\"), 12));
  EXPECT_NE(0, _wcsnicmp(TEXT("Dynamic\\QEX\\"), TEXT("dynamic\\qel\\"), 12));
  EXPECT_NE(0, _wcsnicmp(TEXT("Dyn"), TEXT("dynamic"), 12));
  EXPECT_EQ(0, _wcsnicmp(TEXT("x"), TEXT("y"), 0));
}

TEST(CrtString, LowerInPlaceChecksTheSize) {
  WCHAR text[] = TEXT("Plug-In \u00C4B");
  EXPECT_EQ(0, _wcslwr_s(text, sizeof(text) / sizeof(text[0])));
  EXPECT_EQ(std::basic_string<WCHAR>(TEXT("plug-in \u00C4b")), std::basic_string<WCHAR>(text));

  // Without a terminator the call fails and empties the string, so text[0] becomes 0 instead of
  // staying 'A'.
  WCHAR small[4] = {TEXT('A'), TEXT('B'), TEXT('C'), TEXT('D')};  // no terminator within the size
  EXPECT_EQ(EINVAL, _wcslwr_s(small, 4));
  EXPECT_EQ(0, small[0]);
  EXPECT_EQ(EINVAL, _wcslwr_s(nullptr, 4));
}

TEST(CrtString, DecimalConversion) {
  // Leading blanks and a sign are accepted and reading stops at the first other character, so
  // "-17xyz" gives -17. The smallest value is written as a subtraction because 2147483648 does not
  // fit a 32-bit long.
  struct {
    const WCHAR* text;
    long value;
  } cases[] = {
      {TEXT("42"), 42},
      {TEXT("  \t-17xyz"), -17},
      {TEXT("+8"), 8},
      {TEXT(""), 0},
      {TEXT("abc"), 0},
      {TEXT("2147483647"), 2147483647L},
      {TEXT("-2147483648"), -2147483647L - 1},
      {TEXT("99999999999"), 2147483647L},
      {TEXT("-99999999999"), -2147483647L - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value, _wtol(c.text)) << std::string(c.text, c.text + std::char_traits<WCHAR>::length(c.text));
    EXPECT_EQ(static_cast<int>(c.value), _wtoi(c.text));
  }
}
