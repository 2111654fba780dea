/*
 * Checks the conversion of qv result codes to Windows HRESULTs against a table of pairs, then its
 * error tracing and the success test on the sign bit. The table also holds codes without a mapping
 * of their own, which fall back by sign.
 */
#include <qvplatform/trace.h>

#include <gtest/gtest.h>

#include "qvResult.h"

namespace {

// Both values are unsigned so that hex literals with bit 31 set fit without narrowing; the test
// casts the code to signed for the call.
struct Row {
  uint32_t code;
  uint32_t hr;
};

// Every row of the mapping, and codes outside it.
const Row ROWS[] = {
    {0x00010000, 0x00000000},
    {0x8001FFFF, 0x80004005},
    {0x80010203, 0x80070057},
    {0x80010200, 0x80004002},
    {0x80010201, 0x8007000E},
    {0x80010202, 0x80004001},
    {0x80010204, 0x80070005},
    {0x80010300, 0x80070003},
    {0x80010302, 0x8007007F},
    {0x80010303, 0x8007000B},
    {0x00010001, 0x00000001},
    {0x80000100, 0x80070490},
    {0x80000200, 0x8007007A},
    {0x80000202, 0x8007054F},
    {0x80000203, 0x800401F0},
    {0x80000204, 0x80010110},
    {0x80000206, 0x800706F8},
    {0x80000207, 0x80004011},
    {0x80000208, 0x80028CA0},
    {0x8000020D, 0x80070020},
    {0x8000020C, 0x80070070},
    {0x8000020F, 0x80070570},
    {0x80000213, 0x80071A90},
    {0x80000205, 0x8000FFFF},
    {0x80000201, 0x80028CA0},
    // Not in the table: negative gives E_FAIL (a Windows HRESULT is not passed through), others S_OK.
    {0x00000000, 0x00000000},
    {0x00010002, 0x00000000},
    {0x7FFFFFFF, 0x00000000},
    {0x80070005, 0x80004005},
    {0x80000101, 0x80004005},
    {0x80010301, 0x80004005},
};

}  // namespace

TEST(ResultToHResult, MapsEveryTableRowAndDefaultsOthers) {
  for (const Row& row : ROWS) {
    EXPECT_EQ(static_cast<uint32_t>(qv::ResultToHResult(static_cast<int32_t>(row.code))), row.hr)
        << std::hex << row.code;
  }
  // Passes the enum value directly instead of an integer, and shows that False keeps its own
  // success code and does not become S_OK.
  EXPECT_EQ(qv::ResultToHResult(qv::Result::False), S_FALSE);
}

TEST(ResultToHResult, TracesOnlyNegativeCodes) {
  // The capture must exist before the conversions, or their traces would be missed.
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  qv::ResultToHResult(qv::Result::Ok);
  qv::ResultToHResult(qv::Result::False);
  EXPECT_EQ(capture.Count(TRACE_LEVEL_ERROR), 0u);
  qv::ResultToHResult(qv::Result::Fail);
  // This code has no row of its own but is negative, so it is traced as well and the count reaches
  // 2.
  qv::ResultToHResult(static_cast<int32_t>(0x80070005));
  EXPECT_EQ(capture.Count(TRACE_LEVEL_ERROR), 2u);
}

// False counts as success, so callers should test with Succeeded or Failed and not compare with
// Ok.
TEST(Result, SuccessIsBit31Clear) {
  EXPECT_TRUE(qv::Succeeded(qv::Result::Ok));
  EXPECT_TRUE(qv::Succeeded(qv::Result::False));
  EXPECT_TRUE(qv::Failed(qv::Result::NoInterface));
  EXPECT_TRUE(qv::Failed(qv::Result::Fail));
}
