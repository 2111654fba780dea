/*
 * Checks how debug options are read from the registry and how they then set the level of a log. A
 * load replaces what the options held, with defaults for missing or mistyped values, and ApplyTo
 * turns the debug type and the module switches into one level. Tests of reading write keys through
 * the fixture first, while tests of switches fill the fields directly and need no registry.
 */
#include "DiagTestSupport.h"
#include "qvDebugOutput.h"
#include "qvKorDebugOptions.h"
#include "qvWString.h"

namespace {

using DebugOptions = CDiagFixture;

// The root key handed straight to Load; LoadFromRegistry has to find its root through the silo
// instead.
qv::WString DebugRoot() { return CDiagFixture::Root() + TEXT("\\Quillon\\Debug"); }

TEST_F(DebugOptions, DefaultsStandWhenTheKeysAreMissing) {
  qv::CDebugOptions options;
  // Neither value is a default, so the load has to overwrite the one and clear the other.
  options.m_debugType = 7;
  options.m_modules[TEXT("x")] = 1;
  ASSERT_TRUE(options.Load(DebugRoot().c_str()));
  EXPECT_EQ(options.m_debugType, 0u);
  EXPECT_EQ(options.m_outputToDebugger, 1u);
  EXPECT_EQ(options.m_outputToFile, 0u);
  EXPECT_EQ(options.m_appendProcessIdToFile, 1u);
  // Six switches that default to 1 add up to 6.
  EXPECT_EQ(options.m_prependDateTime + options.m_prependModuleName + options.m_prependProcessId +
                options.m_prependThreadId + options.m_prependType + options.m_appendNewLine,
            6u);
  EXPECT_EQ(options.m_exclusiveModules, 0u);
  EXPECT_TRUE(options.m_modules.empty());
  EXPECT_EQ(options.m_throwOnNew, 1u);
  EXPECT_EQ(options.m_dumpType, 0x22u);
  EXPECT_EQ(options.m_appendDateTimeToFile + options.m_appendVersionToFile, 2u);
  EXPECT_EQ(options.m_dumpOnNew + options.m_terminateOnNew + options.m_callbackEnabled, 0u);

  qv::CDebugOutput log(TEXT("log"));
  // Debug type 0 becomes level 0, which is off, so even errors are held back.
  ASSERT_TRUE(options.ApplyTo(&log));
  EXPECT_EQ(log.GetLevel(), 0);
  EXPECT_FALSE(log.IsEnabled(qv::DebugOutputError));
}

TEST_F(DebugOptions, NoSiloMeansNothingIsRead) {
  // With the registry emptied and the module path set to a folder of no silo, there is no root key
  // to load from.
  qvp::ResetRegistry();
  qv::CSiloInfo::ResetForTest();
  qv::CSiloInfo::SetModulePathForTest(TEXT("C:\\elsewhere\\module.dll"));
  qv::CDebugOptions options;
  EXPECT_FALSE(options.LoadFromRegistry());
  EXPECT_FALSE(options.ApplyTo(nullptr));
}

TEST_F(DebugOptions, ValuesOfBothGroupsAreRead) {
  SetDword(TEXT("DebugOutput"), TEXT("DebugType"), 2);
  SetString(TEXT("DebugOutput"), TEXT("Directory"), TEXT("C:\\logs"));
  SetDword(TEXT("DebugOutput"), TEXT("OutputToFile"), 1);
  SetDword(TEXT("DebugOutput"), TEXT("PrependThreadId"), 0);
  SetDword(TEXT("DebugOutput"), TEXT("AppendNewLine"), 0);
  SetDword(TEXT("DebugOutput"), TEXT("OutputToDebugger"), 0);
  SetString(TEXT("DebugOutput"), TEXT("PrependType"), TEXT("not a number"));  // mistyped: the default stands
  SetDword(TEXT("CrashHandler"), TEXT("DumpType"), 2);
  SetDword(TEXT("CrashHandler"), TEXT("ThrowOnNew"), 0);
  SetString(TEXT("CrashHandler"), TEXT("CallbackPath"), TEXT("C:\\cb.exe"));
  SetDword(TEXT("DebugOutput\\Modules"), TEXT("alpha"), 3);
  SetString(TEXT("DebugOutput\\Modules"), TEXT("beta"), TEXT("text"));  // skipped, enumeration goes on
  SetDword(TEXT("DebugOutput\\Modules"), TEXT("gamma"), 0);
  qv::CDebugOptions options;
  ASSERT_TRUE(options.LoadFromRegistry());
  EXPECT_EQ(options.m_debugType, 2u);
  EXPECT_EQ(options.m_directory, TEXT("C:\\logs"));
  EXPECT_EQ(options.m_outputToFile, 1u);
  EXPECT_EQ(options.m_outputToDebugger, 0u);
  EXPECT_EQ(options.m_prependThreadId, 0u);
  EXPECT_EQ(options.m_appendNewLine, 0u);
  EXPECT_EQ(options.m_prependType, 1u);
  EXPECT_EQ(options.m_dumpType, 2u);
  EXPECT_EQ(options.m_throwOnNew, 0u);
  EXPECT_EQ(options.m_callbackPath, TEXT("C:\\cb.exe"));
  // Comparing whole maps shows that "beta" left no entry and that "gamma" kept its 0, which
  // matters because a listed 0 switches a module off and a missing entry by itself does not.
  std::map<qv::WString, DWORD> expected = {{TEXT("alpha"), 3}, {TEXT("gamma"), 0}};
  EXPECT_EQ(options.m_modules, expected);
}

TEST_F(DebugOptions, AModuleNameTooLongForTheBufferFailsTheLoad) {
  SetDword(TEXT("DebugOutput"), TEXT("DebugType"), 1);
  // 260 characters and the terminating null need 261, more than the enumeration's buffer takes.
  SetDword(TEXT("DebugOutput\\Modules"), qv::WString(260, TEXT('m')).c_str(), 1);
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  qv::CDebugOptions options;
  EXPECT_FALSE(options.LoadFromRegistry());
  EXPECT_TRUE(capture.Contains("enumerating the module switches"));
  // Values read before the failure stay, so options whose load failed are not back at their
  // defaults.
  EXPECT_EQ(options.m_debugType, 1u);
}

// The level a log ends with, by the module switches.
TEST_F(DebugOptions, ModuleSwitchesChooseTheLevel) {
  // A listed log gets level 0 for a switch of 0 and keeps the debug type, 3, for any other number.
  // An unlisted log keeps 3 too, unless the list is exclusive and not empty: with exclusive 1 and
  // only "other" listed, the log ends at 0.
  struct Case {
    DWORD exclusive;
    std::map<qv::WString, DWORD> modules;
    LONG level;
  } cases[] = {
      {0, {}, 3},
      {1, {}, 3},                                     // exclusive with nothing listed excludes nothing
      {0, {{TEXT("QVSVCCHROMIUMPLUGIN_QV"), 5}}, 3},  // the case of the name does not matter; 5 is no level
      {0, {{TEXT("qvSvcChromiumPlugin_QV"), 0}}, 0},  // switched off
      {0, {{TEXT("other"), 0}}, 3},
      {1, {{TEXT("other"), 1}}, 0},  // exclusive: only listed modules write
      {1, {{TEXT("other"), 1}, {TEXT("qvsvcchromiumplugin_qv"), 9}}, 3},
      {1, {{TEXT("qvSvcChromiumPlugin_QV"), 0}}, 0},
  };
  for (const Case& c : cases) {
    qv::CDebugOptions options;
    options.m_debugType = 3;
    options.m_exclusiveModules = c.exclusive;
    options.m_modules = c.modules;
    qv::CDebugOutput log(TEXT("qvSvcChromiumPlugin_QV"));
    // Switching a log off counts as success; the result does not tell whether it writes.
    EXPECT_TRUE(options.ApplyTo(&log));
    EXPECT_EQ(log.GetLevel(), c.level) << c.exclusive << " " << c.modules.size();
  }
}

TEST_F(DebugOptions, TheFirstMatchingSwitchInNameOrderDecides) {
  qv::CDebugOptions options;
  options.m_debugType = 2;
  options.m_modules = {{TEXT("LOG"), 0}, {TEXT("log"), 1}};  // "LOG" sorts first
  qv::CDebugOutput log(TEXT("Log"));
  options.ApplyTo(&log);
  // Both keys match "Log" when case is ignored; had "log" with its 1 decided, the level would be
  // 2.
  EXPECT_EQ(log.GetLevel(), 0);
}

}  // namespace
