#include <qvplatform/trace.h>

#include <gtest/gtest.h>

namespace {
const GUID kTestProvider = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
}

TEST(Trace, ProviderIsDisabledWithoutCaptureOrEnvironment) {
  QVTRACEHANDLE p = QvTraceRegister(&kTestProvider, "test");
  EXPECT_EQ(p, QvTraceRegister(&kTestProvider, "again"));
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
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, "caf\xC3\xA9 \xEF\xBF\xBD end");
  EXPECT_EQ(records[0].messageNumber, 7u);
  EXPECT_EQ(records[0].providerName, "test");
  EXPECT_EQ(capture.Count(TRACE_LEVEL_ERROR), 1u);
  EXPECT_TRUE(capture.Contains("warned"));
  EXPECT_FALSE(capture.Contains("dropped"));
}
