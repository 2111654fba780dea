// GetCommandLineW and the Windows quoting of arguments.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CommandLine, QuotesArgumentsByTheWindowsRules) {
  struct {
    std::u16string argument;
    std::u16string quoted;
  } cases[] = {
      {u"plain", u"plain"},
      {u"", u"\"\""},
      {u"two words", u"\"two words\""},
      {u"tab\there", u"\"tab\there\""},
      {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
      {u"C:\\dir\\", u"C:\\dir\\"},              // no blank: backslashes stay literal
      {u"C:\\my dir\\", u"\"C:\\my dir\\\\\""},  // before the closing quote they double
      {u"a\\\"b", u"\"a\\\\\\\"b\""},
  };
  for (const auto& c : cases) {
    std::u16string line;
    qvp::AppendQuotedArgument(line, c.argument);
    EXPECT_EQ(line, c.quoted);
  }
}

TEST(CommandLine, GetCommandLineNamesThisProgramAndIsStable) {
  const WCHAR* line = GetCommandLineW();
  ASSERT_NE(line, nullptr);
  EXPECT_NE(std::u16string(line).find(u"test_platform_strings"), std::u16string::npos);
  EXPECT_EQ(line, GetCommandLineW());
  EXPECT_NE(std::string(GetCommandLineA()).find("test_platform_strings"), std::string::npos);
}

}  // namespace
