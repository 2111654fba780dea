// qv::CCommandLine: splitting and switches.
#include "qvCommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::u16string W(const CStringW& s) { return std::u16string(s.GetString(), static_cast<size_t>(s.GetLength())); }

struct Entry {
  bool isSwitch;
  std::u16string text;
  std::u16string token;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> Entries(const qv::CCommandLine& line) {
  std::vector<Entry> out;
  for (size_t i = 0; i < line.GetCount(); ++i)
    out.push_back({line.GetAt(i).isSwitch, W(line.GetAt(i).text), W(line.GetAt(i).token)});
  return out;
}

TEST(CommandLine, QuotedProgramPathAndInstallSwitch) {
  qv::CCommandLine line;
  ASSERT_TRUE(line.Parse(u"\"C:\\Program Files\\Product\\app.exe\" /install"));
  EXPECT_EQ(Entries(line),
            (std::vector<Entry>{
                {false, u"C:\\Program Files\\Product\\app.exe", u"\"C:\\Program Files\\Product\\app.exe\""},
                {true, u"install", u"/install"},
            }));
  EXPECT_TRUE(line.HasInstallSwitch());
  for (const WCHAR* text : {u"app.exe -INSTALL", u"app.exe /Install other", u"app.exe x -iNsTaLl"}) {
    ASSERT_TRUE(line.Parse(text));
    EXPECT_TRUE(line.HasInstallSwitch()) << W(CStringW(text)).size();
  }
  for (const WCHAR* text : {u"app.exe install", u"app.exe \"/install\"", u"app.exe /installer", u"app.exe"}) {
    ASSERT_TRUE(line.Parse(text));
    EXPECT_FALSE(line.HasInstallSwitch());
  }
}

TEST(CommandLine, SplitsAtBlanksOnly) {
  qv::CCommandLine line;
  ASSERT_TRUE(line.Parse(u"  a\tb   c  "));
  EXPECT_EQ(Entries(line), (std::vector<Entry>{{false, u"a\tb", u"a\tb"}, {false, u"c", u"c"}}));
  // A quote in the middle of a token does not group: the token ends at the blank.
  ASSERT_TRUE(line.Parse(u"name=\"a b\""));
  EXPECT_EQ(Entries(line), (std::vector<Entry>{{false, u"name=\"a", u"name=\"a"}, {false, u"b\"", u"b\""}}));
  // A quoted token runs to the next quote, blanks included; splitting resumes after it.
  ASSERT_TRUE(line.Parse(u"\"a  b\"c \"\" \" x\""));
  EXPECT_EQ(Entries(line),
            (std::vector<Entry>{
                {false, u"a  b", u"\"a  b\""}, {false, u"c", u"c"}, {false, u"", u"\"\""}, {false, u" x", u"\" x\""}}));
}

TEST(CommandLine, FailuresAreTracedAndReturnFalse) {
  struct {
    const WCHAR* text;
    size_t entriesKept;
  } cases[] = {
      {u"app.exe \"unclosed arg", 0},  // the split fails before any entry is taken
      {u"app.exe - /install", 1},      // a bare switch character
      {u"app.exe /", 1},
      {u"", 0},
  };
  for (const auto& c : cases) {
    qv::CCommandLine line;
    qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
    EXPECT_FALSE(line.Parse(c.text));
    EXPECT_GE(capture.Count(TRACE_LEVEL_ERROR), 1u);
    EXPECT_EQ(line.GetCount(), c.entriesKept);
    EXPECT_FALSE(line.HasInstallSwitch());
  }
  qv::CCommandLine line;
  EXPECT_FALSE(line.Parse(nullptr));
}

TEST(CommandLine, ParseReplacesEarlierEntriesAndReadsTheProcessLine) {
  qv::CCommandLine line;
  ASSERT_TRUE(line.Parse(u"a b c"));
  ASSERT_TRUE(line.Parse(u"d"));
  EXPECT_EQ(line.GetCount(), 1u);
  ASSERT_TRUE(line.ParseProcessCommandLine());
  ASSERT_GE(line.GetCount(), 1u);
  EXPECT_NE(W(line.GetAt(0).text).find(u"test_runtime_strings"), std::u16string::npos);
}

}  // namespace
