#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>

TEST(CrtString, CompareFoldsOnlyAsciiLetters) {
  EXPECT_EQ(0, _wcsicmp(u"Dynamic\\QEL\\", u"dynamic\\qel\\"));
  EXPECT_EQ(0, _wcsicmp(u"CLICK", u"click"));
  EXPECT_LT(_wcsicmp(u"abc", u"ABD"), 0);
  EXPECT_GT(_wcsicmp(u"abcd", u"ABC"), 0);
  // Beyond ASCII nothing folds: U+00C4 and U+00E4 stay apart.
  EXPECT_NE(0, _wcsicmp(u"\u00C4", u"\u00E4"));
  // Letters are compared lower-cased, so '_' (0x5F) sorts before them.
  EXPECT_LT(_wcsicmp(u"_", u"A"), 0);
}

TEST(CrtString, CompareCountedStopsAtCountOrEnd) {
  EXPECT_EQ(0, _wcsnicmp(u"Dynamic\\QEL\\Settings", u"DYNAMIC\\qel\\", 12));
  EXPECT_NE(0, _wcsnicmp(u"Dynamic\\QEX\\", u"dynamic\\qel\\", 12));
  EXPECT_NE(0, _wcsnicmp(u"Dyn", u"dynamic", 12));
  EXPECT_EQ(0, _wcsnicmp(u"x", u"y", 0));
}

TEST(CrtString, LowerInPlaceChecksTheSize) {
  WCHAR text[] = u"Plug-In \u00C4B";
  EXPECT_EQ(0, _wcslwr_s(text, sizeof(text) / sizeof(text[0])));
  EXPECT_EQ(std::u16string(u"plug-in \u00C4b"), std::u16string(text));

  WCHAR small[4] = {u'A', u'B', u'C', u'D'};  // no terminator within the size
  EXPECT_EQ(EINVAL, _wcslwr_s(small, 4));
  EXPECT_EQ(0, small[0]);
  EXPECT_EQ(EINVAL, _wcslwr_s(nullptr, 4));
}

TEST(CrtString, DecimalConversion) {
  struct {
    const WCHAR* text;
    long value;
  } cases[] = {
      {u"42", 42},          {u"  \t-17xyz", -17},       {u"+8", 8},
      {u"", 0},             {u"abc", 0},                {u"2147483647", 2147483647L},
      {u"-2147483648", -2147483647L - 1}, {u"99999999999", 2147483647L}, {u"-99999999999", -2147483647L - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value, _wtol(c.text)) << std::string(c.text, c.text + std::char_traits<WCHAR>::length(c.text));
    EXPECT_EQ(static_cast<int>(c.value), _wtoi(c.text));
  }
}
