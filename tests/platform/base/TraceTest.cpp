/*
 * Checks when a trace provider is enabled and what a capture keeps of the records written to it. A
 * provider is registered under a GUID, and the handle it gives is then used to ask for a level or
 * to write. The capture object switches tracing on for its lifetime and stores what passes its
 * level.
 */
#include <qvplatform/trace.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {
const GUID kTestProvider = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
}

TEST(Trace, ProviderIsDisabledWithoutCaptureOrEnvironment) {
  // Without the environment's enabling even where the whole run traces (QV_TRACE set); a provider
  // of its own, since the environment is read when a provider is first registered.
  static const GUID kQuiet = {0x5b2e01a7, 0x3c4d, 0x4e5f, {0x8a, 0x9b, 0x0c, 0x1d, 0x2e, 0x3f, 0x40, 0x52}};
  const char* set = getenv("QV_TRACE");
  // Copied because unsetenv may invalidate the pointer that getenv returned.
  const std::string saved = set != nullptr ? set : "";
  unsetenv("QV_TRACE");
  QVTRACEHANDLE p = QvTraceRegister(&kQuiet, "quiet");
  if (set != nullptr) setenv("QV_TRACE", saved.c_str(), 1);
  // The GUID decides: a second registration under another name gives the first handle back.
  EXPECT_EQ(p, QvTraceRegister(&kQuiet, "again"));
  EXPECT_FALSE(QvTraceIsEnabled(p, TRACE_LEVEL_ERROR));
}

TEST(Trace, CaptureSeesRecordsUpToItsLevel) {
  QVTRACEHANDLE p = QvTraceRegister(&kTestProvider, "test");
  qvp::CTraceCapture capture(TRACE_LEVEL_WARNING);
  EXPECT_TRUE(QvTraceIsEnabled(p, TRACE_LEVEL_ERROR));
  EXPECT_FALSE(QvTraceIsEnabled(p, TRACE_LEVEL_INFORMATION));
  QvTraceWrite(p, TRACE_LEVEL_ERROR, __FILE__, 7, TEXT("caf\u00e9 \xD800 end"));
  QvTraceWriteA(p, TRACE_LEVEL_WARNING, nullptr, 8, "warned");
  QvTraceWriteA(p, TRACE_LEVEL_INFORMATION, nullptr, 9, "dropped");
  auto records = capture.Records();
  // Error and warning pass the warning level and information does not, so two of the three writes
  // are kept.
  ASSERT_EQ(records.size(), 2u);
  // The text is stored as UTF-8: U+00E9 becomes C3 A9, and the unpaired surrogate D800 becomes EF
  // BF BD, the replacement character.
  EXPECT_EQ(records[0].text, "caf\xC3\xA9 \xEF\xBF\xBD end");
  EXPECT_EQ(records[0].messageNumber, 7u);
  EXPECT_EQ(records[0].providerName, "test");
  EXPECT_EQ(capture.Count(TRACE_LEVEL_ERROR), 1u);
  EXPECT_TRUE(capture.Contains("warned"));
  EXPECT_FALSE(capture.Contains("dropped"));
}
