/*
 * Checks both ends of debug output: captures collect wide and narrow strings while they are in
 * scope, and stderr receives text only if QV_DEBUG_OUTPUT asks for it.
 */
#include <qvplatform/debug.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

TEST(DebugOutput, CapturesSeeWideAndNarrowStringsWhileTheyLive) {
  OutputDebugStringW(TEXT("before"));
  std::vector<std::basic_string<WCHAR>> seen;
  {
    qvp::CDebugOutputCapture capture;
    qvp::CDebugOutputCapture second;
    OutputDebugStringW(TEXT("caf\u00e9\r\n"));
    OutputDebugStringA("narrow \xC3\xA9");
    OutputDebugStringW(nullptr);
    seen = capture.Strings();
    EXPECT_EQ(second.Strings(), seen);
    // Clearing one capture must not depend on the other; seen was filled before.
    second.Clear();
    EXPECT_TRUE(second.Strings().empty());
  }
  // Neither the string sent before the captures existed nor the null one counts.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], TEXT("caf\u00e9\r\n"));
  EXPECT_EQ(seen[1], TEXT("narrow \u00e9"));
}

// The environment is read once per process, so each case runs in a fresh child.
TEST(DebugOutputDeathTest, StderrOnlyWhenTheEnvironmentAsksForIt) {
  // This style runs the test binary anew for each child, so no earlier reading of the environment
  // carries over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("QV_DEBUG_OUTPUT", "1", 1);
        OutputDebugStringW(TEXT("to the debugger sink\n"));
        fprintf(stderr, "end");
        exit(0);
      },
      testing::ExitedWithCode(0), "^to the debugger sink\nend$");
  EXPECT_EXIT(
      {
        setenv("QV_DEBUG_OUTPUT", "0", 1);
        OutputDebugStringW(TEXT("dropped\n"));
        fprintf(stderr, "end");
        exit(0);
      },
      testing::ExitedWithCode(0), "^end$");
}
