#include "DiagTestSupport.h"
#include "qvDebugOutput.h"

#include <qvplatform/debug.h>

#include <regex>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

class DebugOutput : public CDiagFixture {
 protected:
  void SetUp() override {
    CDiagFixture::SetUp();
    qv::GetModuleDebugOutput().ResetForTest();
  }
  void TearDown() override {
    qv::GetModuleDebugOutput().ResetForTest();
    CDiagFixture::TearDown();
  }
  // A log that writes the bare text to the debugger at the given level.
  static void Plain(qv::CDebugOutput& log, LONG level) {
    log.SetLevel(level);
    log.SetOutputToDebugger(1);
  }
  static std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }
  std::string LogPath(const std::string& name) const { return m_folder + "/logs/" + name; }
};

TEST_F(DebugOutput, TheModuleLogIsOffWithoutConfiguration) {
  qv::CConfiguredDebugOutput& log = qv::GetModuleDebugOutput();
  for (LONG type : {qv::DebugOutputInformation, qv::DebugOutputWarning, qv::DebugOutputError})
    EXPECT_FALSE(log.IsEnabled(type));
  EXPECT_EQ(log.GetName(), u"qvSvcChromiumPlugin_QV");
  qvp::CDebugOutputCapture capture;
  qv::LogDebugError(u"nothing %d", 1);
  EXPECT_TRUE(capture.Strings().empty());
}

TEST_F(DebugOutput, LevelsLetThroughTypesAtOrAboveThem) {
  struct Case {
    LONG level;
    std::vector<std::u16string> written;
  } cases[] = {
      {3, {u"E"}},
      {2, {u"W", u"E"}},
      {1, {u"I", u"W", u"E"}},
      {4, {}},
      {0, {}},
      {static_cast<LONG>(0x80000000u), {u"I", u"W", u"E"}},  // a negative level passes everything
  };
  for (const Case& c : cases) {
    qv::CDebugOutput log(u"log");
    Plain(log, c.level);
    qvp::CDebugOutputCapture capture;
    log.Write(qv::DebugOutputInformation, u"I");
    log.Write(qv::DebugOutputWarning, u"W");
    log.Write(qv::DebugOutputError, u"E");
    EXPECT_EQ(capture.Strings(), c.written) << c.level;
  }
}

TEST_F(DebugOutput, NewLineIsNormalisedOnlyWhenAsked) {
  const std::u16string texts[] = {u"text", u"text\n", u"text\r\n", u"text\r\n\n\r"};
  for (DWORD appendNewLine : {1u, 0u}) {
    qv::CDebugOutput log(u"log");
    Plain(log, 1);
    log.SetAppendNewLine(appendNewLine);
    qvp::CDebugOutputCapture capture;
    for (const std::u16string& text : texts) log.Write(qv::DebugOutputError, u"%s", text.c_str());
    auto strings = capture.Strings();
    ASSERT_EQ(strings.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(strings[i], appendNewLine ? u"text\r\n" : texts[i]);
  }
}

TEST_F(DebugOutput, EveryPrefixInItsPlace) {
  qv::CDebugOutput log(u"qvSvcChromiumPlugin_QV");
  Plain(log, 1);
  log.SetPrependDateTime(1);
  log.SetPrependModuleName(1);
  log.SetPrependProcessId(1);
  log.SetPrependThreadId(1);
  log.SetPrependType(1);
  log.SetAppendNewLine(1);
  qvp::CDebugOutputCapture capture;
  log.Write(qv::DebugOutputError, u"value %d of %s", 42, CStringW(u"x"));
  log.Write(qv::DebugOutputWarning, u"w");
  log.Write(qv::DebugOutputInformation, u"i");
  log.Write(7, u"untyped");
  auto strings = capture.Strings();
  ASSERT_EQ(strings.size(), 4u);
  const std::string stamp = "\\d{4}-\\d{2}-\\d{2}-\\d{2}-\\d{2}-\\d{2}-\\d{3} : ";
  const std::string ids = "qvSvcChromiumPlugin_QV : 0x[0-9A-F]{4,} : 0x[0-9A-F]{4,} : ";
  EXPECT_TRUE(std::regex_match(Narrow(strings[0]), std::regex(stamp + ids + "Error : value 42 of x\r\n")))
      << Narrow(strings[0]);
  EXPECT_TRUE(std::regex_match(Narrow(strings[1]), std::regex(stamp + ids + "Warning : w\r\n")));
  EXPECT_TRUE(std::regex_match(Narrow(strings[2]), std::regex(stamp + ids + "Information : i\r\n")));
  EXPECT_TRUE(std::regex_match(Narrow(strings[3]), std::regex(stamp + ids + "untyped\r\n")));
  EXPECT_EQ(strings[0].find(u"qvSvc"), 23u + 3u);  // the stamp is 23 characters

  CStringW pid, tid;
  pid.Format(u"0x%04X : ", GetCurrentProcessId());
  tid.Format(u"0x%04X : ", GetCurrentThreadId());
  EXPECT_NE(strings[0].find((pid + tid).GetString()), std::u16string::npos);
}

TEST_F(DebugOutput, ANewLogFileStartsWithTheByteOrderMarkAndIsAppendedLater) {
  std::filesystem::create_directories(LogPath(""));
  for (int round = 0; round < 2; ++round) {
    qv::CDebugOutput log(u"app");
    log.SetLevel(1);
    log.SetOutputToFile(1);
    log.SetDirectory(Wide(LogPath("")).append(u"\\\\").c_str());  // trailing backslashes
    log.Write(qv::DebugOutputError, round == 0 ? u"one" : u"two");
  }
  EXPECT_EQ(ReadBytes(LogPath("app.log")), "\xFF\xFE" + Utf16Bytes(u"onetwo"));
  struct stat st {};
  ASSERT_EQ(stat(LogPath("app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DebugOutput, ChangingTheFileNameReopensTheFile) {
  std::filesystem::create_directories(LogPath("second"));
  qv::CDebugOutput log(u"app");
  log.SetLevel(1);
  log.SetOutputToFile(1);
  ASSERT_TRUE(log.SetDirectory(Wide(LogPath("")).c_str()));
  log.Write(qv::DebugOutputError, u"a");
  ASSERT_TRUE(log.SetAppendProcessIdToFile(1));
  log.Write(qv::DebugOutputError, u"b");
  ASSERT_TRUE(log.SetDirectory(Wide(LogPath("second")).c_str()));
  log.Write(qv::DebugOutputError, u"c");
  char suffix[32];
  snprintf(suffix, sizeof suffix, "-0x%04X.log", GetCurrentProcessId());
  EXPECT_EQ(ReadBytes(LogPath("app.log")), "\xFF\xFE" + Utf16Bytes(u"a"));
  EXPECT_EQ(ReadBytes(LogPath(std::string("app") + suffix)), "\xFF\xFE" + Utf16Bytes(u"b"));
  EXPECT_EQ(ReadBytes(LogPath(std::string("second/app") + suffix)), "\xFF\xFE" + Utf16Bytes(u"c"));
  // A folder that cannot be opened loses the line, and the next line tries again.
  EXPECT_FALSE(log.SetDirectory(Wide(LogPath("missing")).c_str()));
  log.Write(qv::DebugOutputError, u"lost");
  std::filesystem::create_directories(LogPath("missing"));
  log.Write(qv::DebugOutputError, u"d");
  EXPECT_EQ(ReadBytes(LogPath(std::string("missing/app") + suffix)), "\xFF\xFE" + Utf16Bytes(u"d"));
}

TEST_F(DebugOutput, DefaultsComeFromTheHostExecutable) {
  qv::CDebugOutput log;
  WCHAR path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  std::u16string full(path);
  size_t slash = full.rfind(u'\\');
  EXPECT_EQ(log.GetName(), full.substr(slash + 1).c_str());  // test executables have no extension
  EXPECT_EQ(log.GetDirectory(), full.substr(0, slash + 1).c_str());
}

TEST_F(DebugOutput, AParentChainWritesThroughItsLastLog) {
  qv::CDebugOutput parent(u"parent");
  Plain(parent, 2);
  parent.SetPrependModuleName(1);
  qv::CDebugOutput child(u"child");
  child.SetLevel(1);
  qvp::CDebugOutputCapture capture;
  {
    qv::CDebugOutputLink link(&child, &parent);
    EXPECT_FALSE(child.IsEnabled(qv::DebugOutputInformation));
    EXPECT_TRUE(child.IsEnabled(qv::DebugOutputWarning));
    child.Write(qv::DebugOutputWarning, u"up");
  }
  child.SetOutputToDebugger(1);
  child.Write(qv::DebugOutputInformation, u"own");
  EXPECT_EQ(capture.Strings(), (std::vector<std::u16string>{u"parent : up", u"own"}));
}

TEST_F(DebugOutput, TheModuleLogConfiguresItselfOnceFromTheRegistry) {
  SetDword(u"DebugOutput", u"DebugType", 1);
  qvp::CDebugOutputCapture capture;
  qv::LogDebugError(u"plug-in %s failed: 0x%08X", u"x.dll", 0x80004005u);
  auto strings = capture.Strings();
  ASSERT_EQ(strings.size(), 1u);
  EXPECT_TRUE(std::regex_match(Narrow(strings[0]),
                               std::regex("[-0-9]{23} : qvSvcChromiumPlugin_QV : 0x[0-9A-F]{4,} : 0x[0-9A-F]{4,} : "
                                          "Error : plug-in x.dll failed: 0x80004005\r\n")))
      << Narrow(strings[0]);
  EXPECT_FALSE(std::filesystem::exists(m_folder + "/qvSvcChromiumPlugin_QV.log"));  // no file by default
  // Read once: a later change is not seen.
  SetDword(u"DebugOutput", u"DebugType", 0);
  qv::LogDebugError(u"again");
  EXPECT_EQ(capture.Strings().size(), 2u);
}

TEST_F(DebugOutput, TheModuleLogWritesItsFileWhereTheRegistrySays) {
  std::filesystem::create_directories(LogPath(""));
  SetDwords(u"DebugOutput", {{u"DebugType", 3},
                             {u"OutputToDebugger", 0},
                             {u"OutputToFile", 1},
                             {u"AppendProcessIdToFile", 0},
                             {u"PrependDateTime", 0},
                             {u"PrependProcessId", 0},
                             {u"PrependThreadId", 0}});
  SetString(u"DebugOutput", u"Directory", u"C:\\logs\\");
  qvp::CDebugOutputCapture capture;
  qv::LogDebugError(u"first");
  qv::LogDebugError(u"second\n");
  EXPECT_TRUE(capture.Strings().empty());
  EXPECT_EQ(ReadBytes(LogPath("qvSvcChromiumPlugin_QV.log")),
            "\xFF\xFE" + Utf16Bytes(u"qvSvcChromiumPlugin_QV : Error : first\r\n"
                                    u"qvSvcChromiumPlugin_QV : Error : second\r\n"));
}

}  // namespace
