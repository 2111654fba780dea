// qv::CCommandLine: splitting and switches.
#include "qvCommandLine.h"
#include <qvplatform/trace.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "qvWString.h"

namespace {

// The copy takes the counted length rather than stopping at a terminator, so a null character
// inside the parsed text would show up in a comparison.
qv::WString W(const CStringW& s) { return qv::WString(s.GetString(), static_cast<size_t>(s.GetLength())); }

// A flat copy of one parsed entry. The token is the piece exactly as typed, while text has the
// surrounding quotes or the switch character removed: /install gives text "install" and token
// "/install". The defaulted comparison covers all three fields, so an expected list has to spell
// out both forms.
struct Entry {
  bool isSwitch;
  qv::WString text;
  qv::WString token;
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
  ASSERT_TRUE(line.Parse(TEXT("\"C:\\Program Files\\Product\\app.exe\" /install")));
  EXPECT_EQ(Entries(line),
            (std::vector<Entry>{
                {false, TEXT("C:\\Program Files\\Product\\app.exe"), TEXT("\"C:\\Program Files\\Product\\app.exe\"")},
                {true, TEXT("install"), TEXT("/install")},
            }));
  EXPECT_TRUE(line.HasInstallSwitch());
  // The switch counts with either leading character, in any letter case and at any position,
  // including behind a plain argument as in "app.exe x -iNsTaLl".
  for (const WCHAR* text : {TEXT("app.exe -INSTALL"), TEXT("app.exe /Install other"), TEXT("app.exe x -iNsTaLl")}) {
    ASSERT_TRUE(line.Parse(text));
    EXPECT_TRUE(line.HasInstallSwitch()) << W(CStringW(text)).size();
  }
  // Near misses: the word without a switch character, a quoted token whose slash is just text, a
  // longer name that merely begins with "install", and no argument at all. Each still parses
  // successfully, so a missing switch is not a parse error.
  for (const WCHAR* text :
       {TEXT("app.exe install"), TEXT("app.exe \"/install\""), TEXT("app.exe /installer"), TEXT("app.exe")}) {
    ASSERT_TRUE(line.Parse(text));
    EXPECT_FALSE(line.HasInstallSwitch());
  }
}

TEST(CommandLine, SplitsAtBlanksOnly) {
  qv::CCommandLine line;
  ASSERT_TRUE(line.Parse(TEXT("  a\tb   c  ")));
  EXPECT_EQ(Entries(line), (std::vector<Entry>{{false, TEXT("a\tb"), TEXT("a\tb")}, {false, TEXT("c"), TEXT("c")}}));
  // A quote in the middle of a token does not group: the token ends at the blank.
  ASSERT_TRUE(line.Parse(TEXT("name=\"a b\"")));
  EXPECT_EQ(Entries(line),
            (std::vector<Entry>{{false, TEXT("name=\"a"), TEXT("name=\"a")}, {false, TEXT("b\""), TEXT("b\"")}}));
  // A quoted token runs to the next quote, blanks included; splitting resumes after it.
  ASSERT_TRUE(line.Parse(TEXT("\"a  b\"c \"\" \" x\"")));
  EXPECT_EQ(Entries(line), (std::vector<Entry>{{false, TEXT("a  b"), TEXT("\"a  b\"")},
                                               {false, TEXT("c"), TEXT("c")},
                                               {false, TEXT(""), TEXT("\"\"")},
                                               {false, TEXT(" x"), TEXT("\" x\"")}}));
}

TEST(CommandLine, FailuresAreTracedAndReturnFalse) {
  struct {
    const WCHAR* text;
    size_t entriesKept;
  } cases[] = {
      {TEXT("app.exe \"unclosed arg"), 0},  // the split fails before any entry is taken
      {TEXT("app.exe - /install"), 1},      // a bare switch character
      {TEXT("app.exe /"), 1},
      {TEXT(""), 0},
  };
  // A fresh object per case makes the entry count the result of this one parse. In "app.exe -
  // /install" the parse stops at the bare "-" with app.exe already stored, so the valid switch
  // behind it is not seen.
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
  ASSERT_TRUE(line.Parse(TEXT("a b c")));
  // Three entries followed by a one-entry line must leave one, not four: a successful parse starts
  // from an empty list.
  ASSERT_TRUE(line.Parse(TEXT("d")));
  EXPECT_EQ(line.GetCount(), 1u);
  ASSERT_TRUE(line.ParseProcessCommandLine());
  ASSERT_GE(line.GetCount(), 1u);
  // Entry 0 of the process line is the program itself. Only part of the path is compared because
  // the folder depends on where the test runs, but the executable's name must contain this text,
  // so renaming the test program means changing it here.
  EXPECT_NE(W(line.GetAt(0).text).find(TEXT("test_runtime_strings")), qv::WString::npos);
}

}  // namespace
