// GetCommandLineW and the Windows quoting of arguments.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Quotes appear only for an empty argument, a blank, a tab or a quote. A backslash is doubled only
// before a quote, so the one in a\"b becomes three: two for itself and one for the quote.
TEST(CommandLine, QuotesArgumentsByTheWindowsRules) {
  struct {
    std::basic_string<WCHAR> argument;
    std::basic_string<WCHAR> quoted;
  } cases[] = {
      {TEXT("plain"), TEXT("plain")},
      {TEXT(""), TEXT("\"\"")},
      {TEXT("two words"), TEXT("\"two words\"")},
      {TEXT("tab\there"), TEXT("\"tab\there\"")},
      {TEXT("say \"hi\""), TEXT("\"say \\\"hi\\\"\"")},
      {TEXT("C:\\dir\\"), TEXT("C:\\dir\\")},              // no blank: backslashes stay literal
      {TEXT("C:\\my dir\\"), TEXT("\"C:\\my dir\\\\\"")},  // before the closing quote they double
      {TEXT("a\\\"b"), TEXT("\"a\\\\\\\"b\"")},
  };
  for (const auto& c : cases) {
    // Starts empty for each case because the call appends to the line it is given.
    std::basic_string<WCHAR> line;
    qvp::AppendQuotedArgument(line, c.argument);
    EXPECT_EQ(line, c.quoted);
  }
}

TEST(CommandLine, GetCommandLineNamesThisProgramAndIsStable) {
  const WCHAR* line = GetCommandLineW();
  ASSERT_NE(line, nullptr);
  EXPECT_NE(std::basic_string<WCHAR>(line).find(TEXT("test_platform_strings")), std::basic_string<WCHAR>::npos);
  // The same pointer must come back, so callers may keep it.
  EXPECT_EQ(line, GetCommandLineW());
  EXPECT_NE(std::string(GetCommandLineA()).find("test_platform_strings"), std::string::npos);
}

}  // namespace
