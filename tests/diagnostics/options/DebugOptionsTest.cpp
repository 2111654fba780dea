#include "DiagTestSupport.h"
#include "qvDebugOutput.h"
#include "qvKorDebugOptions.h"

namespace {

using DebugOptions = CDiagFixture;

std::u16string DebugRoot() { return CDiagFixture::Root() + u"\\Quillon\\Debug"; }

TEST_F(DebugOptions, DefaultsStandWhenTheKeysAreMissing) {
  qv::CDebugOptions options;
  options.m_debugType = 7;
  options.m_modules[u"x"] = 1;
  ASSERT_TRUE(options.Load(DebugRoot().c_str()));
  EXPECT_EQ(options.m_debugType, 0u);
  EXPECT_EQ(options.m_outputToDebugger, 1u);
  EXPECT_EQ(options.m_outputToFile, 0u);
  EXPECT_EQ(options.m_appendProcessIdToFile, 1u);
  EXPECT_EQ(options.m_prependDateTime + options.m_prependModuleName + options.m_prependProcessId +
                options.m_prependThreadId + options.m_prependType + options.m_appendNewLine,
            6u);
  EXPECT_EQ(options.m_exclusiveModules, 0u);
  EXPECT_TRUE(options.m_modules.empty());
  EXPECT_EQ(options.m_throwOnNew, 1u);
  EXPECT_EQ(options.m_dumpType, 0x22u);
  EXPECT_EQ(options.m_appendDateTimeToFile + options.m_appendVersionToFile, 2u);
  EXPECT_EQ(options.m_dumpOnNew + options.m_terminateOnNew + options.m_callbackEnabled, 0u);

  qv::CDebugOutput log(u"log");
  ASSERT_TRUE(options.ApplyTo(&log));
  EXPECT_EQ(log.GetLevel(), 0);
  EXPECT_FALSE(log.IsEnabled(qv::DebugOutputError));
}

TEST_F(DebugOptions, NoSiloMeansNothingIsRead) {
  qvp::ResetRegistry();
  qv::CSiloInfo::ResetForTest();
  qv::CSiloInfo::SetModulePathForTest(u"C:\\elsewhere\\module.dll");
  qv::CDebugOptions options;
  EXPECT_FALSE(options.LoadFromRegistry());
  EXPECT_FALSE(options.ApplyTo(nullptr));
}

TEST_F(DebugOptions, ValuesOfBothGroupsAreRead) {
  SetDword(u"DebugOutput", u"DebugType", 2);
  SetString(u"DebugOutput", u"Directory", u"C:\\logs");
  SetDword(u"DebugOutput", u"OutputToFile", 1);
  SetDword(u"DebugOutput", u"PrependThreadId", 0);
  SetDword(u"DebugOutput", u"AppendNewLine", 0);
  SetDword(u"DebugOutput", u"OutputToDebugger", 0);
  SetString(u"DebugOutput", u"PrependType", u"not a number");  // mistyped: the default stands
  SetDword(u"CrashHandler", u"DumpType", 2);
  SetDword(u"CrashHandler", u"ThrowOnNew", 0);
  SetString(u"CrashHandler", u"CallbackPath", u"C:\\cb.exe");
  SetDword(u"DebugOutput\\Modules", u"alpha", 3);
  SetString(u"DebugOutput\\Modules", u"beta", u"text");  // skipped, enumeration goes on
  SetDword(u"DebugOutput\\Modules", u"gamma", 0);
  qv::CDebugOptions options;
  ASSERT_TRUE(options.LoadFromRegistry());
  EXPECT_EQ(options.m_debugType, 2u);
  EXPECT_EQ(options.m_directory, u"C:\\logs");
  EXPECT_EQ(options.m_outputToFile, 1u);
  EXPECT_EQ(options.m_outputToDebugger, 0u);
  EXPECT_EQ(options.m_prependThreadId, 0u);
  EXPECT_EQ(options.m_appendNewLine, 0u);
  EXPECT_EQ(options.m_prependType, 1u);
  EXPECT_EQ(options.m_dumpType, 2u);
  EXPECT_EQ(options.m_throwOnNew, 0u);
  EXPECT_EQ(options.m_callbackPath, u"C:\\cb.exe");
  std::map<std::u16string, DWORD> expected = {{u"alpha", 3}, {u"gamma", 0}};
  EXPECT_EQ(options.m_modules, expected);
}

TEST_F(DebugOptions, AModuleNameTooLongForTheBufferFailsTheLoad) {
  SetDword(u"DebugOutput", u"DebugType", 1);
  SetDword(u"DebugOutput\\Modules", std::u16string(260, u'm').c_str(), 1);
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  qv::CDebugOptions options;
  EXPECT_FALSE(options.LoadFromRegistry());
  EXPECT_TRUE(capture.Contains("enumerating the module switches"));
  EXPECT_EQ(options.m_debugType, 1u);
}

// The level a log ends with, by the module switches.
TEST_F(DebugOptions, ModuleSwitchesChooseTheLevel) {
  struct Case {
    DWORD exclusive;
    std::map<std::u16string, DWORD> modules;
    LONG level;
  } cases[] = {
      {0, {}, 3},
      {1, {}, 3},                                // exclusive with nothing listed excludes nothing
      {0, {{u"QVSVCCHROMIUMPLUGIN_QV", 5}}, 3},  // the case of the name does not matter; 5 is no level
      {0, {{u"qvSvcChromiumPlugin_QV", 0}}, 0},  // switched off
      {0, {{u"other", 0}}, 3},
      {1, {{u"other", 1}}, 0},  // exclusive: only listed modules write
      {1, {{u"other", 1}, {u"qvsvcchromiumplugin_qv", 9}}, 3},
      {1, {{u"qvSvcChromiumPlugin_QV", 0}}, 0},
  };
  for (const Case& c : cases) {
    qv::CDebugOptions options;
    options.m_debugType = 3;
    options.m_exclusiveModules = c.exclusive;
    options.m_modules = c.modules;
    qv::CDebugOutput log(u"qvSvcChromiumPlugin_QV");
    EXPECT_TRUE(options.ApplyTo(&log));
    EXPECT_EQ(log.GetLevel(), c.level) << c.exclusive << " " << c.modules.size();
  }
}

TEST_F(DebugOptions, TheFirstMatchingSwitchInNameOrderDecides) {
  qv::CDebugOptions options;
  options.m_debugType = 2;
  options.m_modules = {{u"LOG", 0}, {u"log", 1}};  // "LOG" sorts first
  qv::CDebugOutput log(u"Log");
  options.ApplyTo(&log);
  EXPECT_EQ(log.GetLevel(), 0);
}

}  // namespace
