/*
 * Checks what a debug log writes, to the debugger or to a file, from the level test through the
 * prefixes and the line end to the opening of the file. Logs built in a test start with prefixes
 * and line ends off and are set up by hand, while the module's shared log configures itself from
 * the registry on first use. That shared state is why the fixture resets it around each test and
 * why registry values must be set before the first write.
 */
#include "DiagTestSupport.h"
#include "qvDebugOutput.h"

#include "../../support/DebugOutputCapture.h"

#include <regex>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include "qvWString.h"

namespace {

class DebugOutput : public CDiagFixture {
 protected:
  // The reset follows the base set-up, so the module log's first use reads the settings of this
  // test.
  void SetUp() override {
    CDiagFixture::SetUp();
    qv::GetModuleDebugOutput().ResetForTest();
  }
  // The reverse order: the module log lets go of its file before the base fixture cleans up.
  void TearDown() override {
    qv::GetModuleDebugOutput().ResetForTest();
    CDiagFixture::TearDown();
  }
  // A log that writes the bare text to the debugger at the given level.
  static void Plain(qv::CDebugOutput& log, LONG level) {
    log.SetLevel(level);
    log.SetOutputToDebugger(1);
  }
  // Converts unit by unit, which holds for ASCII only, so that std::regex can work on plain chars.
  static std::string Narrow(const qv::WString& text) { return std::string(text.begin(), text.end()); }
  std::string LogPath(const std::string& name) const { return m_folder + "/logs/" + name; }
};

TEST_F(DebugOutput, TheModuleLogIsOffWithoutConfiguration) {
  qv::CConfiguredDebugOutput& log = qv::GetModuleDebugOutput();
  // No DebugType is set, so the default of 0 applies and no type passes.
  for (LONG type : {qv::DebugOutputInformation, qv::DebugOutputWarning, qv::DebugOutputError})
    EXPECT_FALSE(log.IsEnabled(type));
  EXPECT_EQ(log.GetName(), TEXT("qvSvcChromiumPlugin_QV"));
  testsupport::CDebugOutputCapture capture;
  qv::LogDebugError(TEXT("nothing %d"), 1);
  EXPECT_TRUE(capture.Strings().empty());
}

TEST_F(DebugOutput, LevelsLetThroughTypesAtOrAboveThem) {
  // Above zero, a type passes when its number is at least the level: at level 2, Information (1)
  // is held back while Warning (2) and Error (3) are written. Zero is not the lowest level but
  // off.
  struct Case {
    LONG level;
    std::vector<qv::WString> written;
  } cases[] = {
      {3, {TEXT("E")}},
      {2, {TEXT("W"), TEXT("E")}},
      {1, {TEXT("I"), TEXT("W"), TEXT("E")}},
      {4, {}},
      {0, {}},
      {static_cast<LONG>(0x80000000u), {TEXT("I"), TEXT("W"), TEXT("E")}},  // a negative level passes everything
  };
  for (const Case& c : cases) {
    qv::CDebugOutput log(TEXT("log"));
    Plain(log, c.level);
    testsupport::CDebugOutputCapture capture;
    log.Write(qv::DebugOutputInformation, TEXT("I"));
    log.Write(qv::DebugOutputWarning, TEXT("W"));
    log.Write(qv::DebugOutputError, TEXT("E"));
    EXPECT_EQ(capture.Strings(), c.written) << c.level;
  }
}

TEST_F(DebugOutput, NewLineIsNormalisedOnlyWhenAsked) {
  const qv::WString texts[] = {TEXT("text"), TEXT("text\n"), TEXT("text\r\n"), TEXT("text\r\n\n\r")};
  // With the switch on, all trailing "\r" and "\n" are cut before one "\r\n" is added, so
  // "text\r\n\n\r" becomes "text\r\n"; with it off, the text passes unchanged.
  for (DWORD appendNewLine : {1u, 0u}) {
    qv::CDebugOutput log(TEXT("log"));
    Plain(log, 1);
    log.SetAppendNewLine(appendNewLine);
    testsupport::CDebugOutputCapture capture;
    // The line ends arrive through the argument, so it is the formatted text that has to be
    // normalised, not the format string.
    for (const qv::WString& text : texts) log.Write(qv::DebugOutputError, TEXT("%s"), text.c_str());
    auto strings = capture.Strings();
    ASSERT_EQ(strings.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(strings[i], appendNewLine ? TEXT("text\r\n") : texts[i]);
  }
}

TEST_F(DebugOutput, EveryPrefixInItsPlace) {
  qv::CDebugOutput log(TEXT("qvSvcChromiumPlugin_QV"));
  Plain(log, 1);
  log.SetPrependDateTime(1);
  log.SetPrependModuleName(1);
  log.SetPrependProcessId(1);
  log.SetPrependThreadId(1);
  log.SetPrependType(1);
  log.SetAppendNewLine(1);
  testsupport::CDebugOutputCapture capture;
  // The CStringW goes through the variable arguments without a cast and must still print as its
  // text.
  log.Write(qv::DebugOutputError, TEXT("value %d of %s"), 42, CStringW(TEXT("x")));
  log.Write(qv::DebugOutputWarning, TEXT("w"));
  log.Write(qv::DebugOutputInformation, TEXT("i"));
  // 7 passes level 1 but is no named type, so its line carries no type prefix although one is
  // asked for.
  log.Write(7, TEXT("untyped"));
  auto strings = capture.Strings();
  ASSERT_EQ(strings.size(), 4u);
  const std::string stamp = "\\d{4}-\\d{2}-\\d{2}-\\d{2}-\\d{2}-\\d{2}-\\d{3} : ";
  // The ids are padded to four digits but not cut, so 0x1A2B3 keeps all five.
  const std::string ids = "qvSvcChromiumPlugin_QV : 0x[0-9A-F]{4,} : 0x[0-9A-F]{4,} : ";
  EXPECT_TRUE(std::regex_match(Narrow(strings[0]), std::regex(stamp + ids + "Error : value 42 of x\r\n")))
      << Narrow(strings[0]);
  EXPECT_TRUE(std::regex_match(Narrow(strings[1]), std::regex(stamp + ids + "Warning : w\r\n")));
  EXPECT_TRUE(std::regex_match(Narrow(strings[2]), std::regex(stamp + ids + "Information : i\r\n")));
  EXPECT_TRUE(std::regex_match(Narrow(strings[3]), std::regex(stamp + ids + "untyped\r\n")));
  // 17 digits and 6 dashes make the 23; the " : " after them puts the module name at 26.
  EXPECT_EQ(strings[0].find(TEXT("qvSvc")), 23u + 3u);  // the stamp is 23 characters

  CStringW pid, tid;
  pid.Format(TEXT("0x%04X : "), GetCurrentProcessId());
  tid.Format(TEXT("0x%04X : "), GetCurrentThreadId());
  // Searching for the two joined together also fixes their order, process before thread.
  EXPECT_NE(strings[0].find((pid + tid).GetString()), qv::WString::npos);
}

TEST_F(DebugOutput, ANewLogFileStartsWithTheByteOrderMarkAndIsAppendedLater) {
  std::filesystem::create_directories(LogPath(""));
  // Each round builds a new log, so the second one finds a file that already exists and has to
  // append to it.
  for (int round = 0; round < 2; ++round) {
    qv::CDebugOutput log(TEXT("app"));
    log.SetLevel(1);
    log.SetOutputToFile(1);
    // The extra separators must not change which file is opened.
    log.SetDirectory(Wide(LogPath("")).append(TEXT("\\\\")).c_str());  // trailing backslashes
    log.Write(qv::DebugOutputError, round == 0 ? TEXT("one") : TEXT("two"));
  }
  // One mark at the start and none before "two"; no line end either, as it was not asked for.
  EXPECT_EQ(ReadBytes(LogPath("app.log")), "\xFF\xFE" + Utf16Bytes(TEXT("onetwo")));
}

TEST_F(DebugOutput, ANewLogFileIsTheOwnersAlone) {
  std::filesystem::create_directories(LogPath(""));
  qv::CDebugOutput log(TEXT("app"));
  log.SetLevel(1);
  log.SetOutputToFile(1);
  log.SetDirectory(Wide(LogPath("")).c_str());
  log.Write(qv::DebugOutputError, TEXT("one"));
  struct stat st {};
  ASSERT_EQ(stat(LogPath("app.log").c_str(), &st), 0);
  // The mask leaves the permission bits: read and write for the owner, nothing for group and
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DebugOutput, ChangingTheFileNameReopensTheFile) {
  std::filesystem::create_directories(LogPath("second"));
  qv::CDebugOutput log(TEXT("app"));
  log.SetLevel(1);
  log.SetOutputToFile(1);
  ASSERT_TRUE(log.SetDirectory(Wide(LogPath("")).c_str()));
  log.Write(qv::DebugOutputError, TEXT("a"));
  // The process id is part of the file name, so the file already open no longer fits and "b" goes
  // to a new one with its own mark.
  ASSERT_TRUE(log.SetAppendProcessIdToFile(1));
  log.Write(qv::DebugOutputError, TEXT("b"));
  ASSERT_TRUE(log.SetDirectory(Wide(LogPath("second")).c_str()));
  log.Write(qv::DebugOutputError, TEXT("c"));
  char suffix[32];
  // Process 0x1F gives "-0x001F.log".
  snprintf(suffix, sizeof suffix, "-0x%04X.log", static_cast<unsigned>(GetCurrentProcessId()));
  EXPECT_EQ(ReadBytes(LogPath("app.log")), "\xFF\xFE" + Utf16Bytes(TEXT("a")));
  EXPECT_EQ(ReadBytes(LogPath(std::string("app") + suffix)), "\xFF\xFE" + Utf16Bytes(TEXT("b")));
  EXPECT_EQ(ReadBytes(LogPath(std::string("second/app") + suffix)), "\xFF\xFE" + Utf16Bytes(TEXT("c")));
  // A folder that cannot be opened loses the line, and the next line tries again.
  EXPECT_FALSE(log.SetDirectory(Wide(LogPath("missing")).c_str()));
  // The log keeps the new folder although SetDirectory returned false, so the next write succeeds
  // once the folder exists. The lost line is not held back for it: the file ends up with "d"
  // alone.
  log.Write(qv::DebugOutputError, TEXT("lost"));
  std::filesystem::create_directories(LogPath("missing"));
  log.Write(qv::DebugOutputError, TEXT("d"));
  EXPECT_EQ(ReadBytes(LogPath(std::string("missing/app") + suffix)), "\xFF\xFE" + Utf16Bytes(TEXT("d")));
}

TEST_F(DebugOutput, DefaultsComeFromTheHostExecutable) {
  qv::CDebugOutput log;
  WCHAR path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  qv::WString full(path);
  // For C:\bin\tests.exe the last backslash is at 6, so the name is "tests" and the directory is
  // "C:\bin\", with its backslash.
  size_t slash = full.rfind(TEXT('\\'));
  const qv::WString file = full.substr(slash + 1);
  EXPECT_EQ(log.GetName(), file.substr(0, file.rfind(TEXT('.'))).c_str());  // without ".exe"
  EXPECT_EQ(log.GetDirectory(), full.substr(0, slash + 1).c_str());
}

TEST_F(DebugOutput, AParentChainWritesThroughItsLastLog) {
  qv::CDebugOutput parent(TEXT("parent"));
  Plain(parent, 2);
  parent.SetPrependModuleName(1);
  qv::CDebugOutput child(TEXT("child"));
  child.SetLevel(1);
  testsupport::CDebugOutputCapture capture;
  {
    // While linked, the parent decides: its level 2 stops Information although the child's own
    // level is 1. The child has no output of its own yet, so "up" can only come out through the
    // parent, under the parent's name.
    qv::CDebugOutputLink link(&child, &parent);
    EXPECT_FALSE(child.IsEnabled(qv::DebugOutputInformation));
    EXPECT_TRUE(child.IsEnabled(qv::DebugOutputWarning));
    child.Write(qv::DebugOutputWarning, TEXT("up"));
  }
  // The link ended with the block, so the child now needs an output itself, and its own level 1
  // lets Information through.
  child.SetOutputToDebugger(1);
  child.Write(qv::DebugOutputInformation, TEXT("own"));
  EXPECT_EQ(capture.Strings(), (std::vector<qv::WString>{TEXT("parent : up"), TEXT("own")}));
}

TEST_F(DebugOutput, TheModuleLogConfiguresItselfOnceFromTheRegistry) {
  // Only the level is set; debugger output, the prefixes and the line end in the expected text
  // come from the defaults.
  SetDword(TEXT("DebugOutput"), TEXT("DebugType"), 1);
  testsupport::CDebugOutputCapture capture;
  qv::LogDebugError(TEXT("plug-in %s failed: 0x%08X"), TEXT("x.dll"), 0x80004005u);
  auto strings = capture.Strings();
  ASSERT_EQ(strings.size(), 1u);
  EXPECT_TRUE(std::regex_match(Narrow(strings[0]),
                               std::regex("[-0-9]{23} : qvSvcChromiumPlugin_QV : 0x[0-9A-F]{4,} : 0x[0-9A-F]{4,} : "
                                          "Error : plug-in x.dll failed: 0x80004005\r\n")))
      << Narrow(strings[0]);
  EXPECT_FALSE(std::filesystem::exists(m_folder + "/qvSvcChromiumPlugin_QV.log"));  // no file by default
  // Read once: a later change is not seen.
  SetDword(TEXT("DebugOutput"), TEXT("DebugType"), 0);
  qv::LogDebugError(TEXT("again"));
  // A second reading would have found 0 and left the count at 1.
  EXPECT_EQ(capture.Strings().size(), 2u);
}

TEST_F(DebugOutput, TheModuleLogWritesItsFileWhereTheRegistrySays) {
  std::filesystem::create_directories(LogPath(""));
  // PrependModuleName, PrependType and AppendNewLine are left out, so their default of 1 shows in
  // the file.
  SetDwords(TEXT("DebugOutput"), {{TEXT("DebugType"), 3},
                                  {TEXT("OutputToDebugger"), 0},
                                  {TEXT("OutputToFile"), 1},
                                  {TEXT("AppendProcessIdToFile"), 0},
                                  {TEXT("PrependDateTime"), 0},
                                  {TEXT("PrependProcessId"), 0},
                                  {TEXT("PrependThreadId"), 0}});
  SetString(TEXT("DebugOutput"), TEXT("Directory"), Drive(TEXT("\\logs\\")));
  testsupport::CDebugOutputCapture capture;
  qv::LogDebugError(TEXT("first"));
  qv::LogDebugError(TEXT("second\n"));
  EXPECT_TRUE(capture.Strings().empty());
  // The log still has the file open here, so each line must have reached it by the time its write
  // returned. "second\n" ends in a single "\r\n", not two line ends.
  EXPECT_EQ(ReadBytes(LogPath("qvSvcChromiumPlugin_QV.log")),
            "\xFF\xFE" + Utf16Bytes(TEXT("qvSvcChromiumPlugin_QV : Error : first\r\n")
                                        TEXT("qvSvcChromiumPlugin_QV : Error : second\r\n")));
}

}  // namespace
