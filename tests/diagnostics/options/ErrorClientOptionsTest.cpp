/*
 * Drives the error client's options against the fixture's registry, with all values under one key.
 * A test writes the values it needs, calls Load on an options object and compares the resulting
 * fields, so the defaults, the meaning of the key's mere presence and the handling of rejected
 * values are pinned separately. The cap on dumps per bucket does not pass through Load: a static
 * reader delivers it with an HRESULT, so it is checked next to the fields.
 */
#include "DiagTestSupport.h"
#include "qvKorErrorClientOptions.h"

#include <string>
#include "qvWString.h"

namespace {

using ErrorClientOptions = CDiagFixture;
const qv::WString kKey = TEXT("ErrorClient");

// The two fields are set beforehand to show that Load clears old state instead of only adding what
// it finds. A missing key counts as success, and the cap falls back to 10.
TEST_F(ErrorClientOptions, WithoutTheKeyNothingIsRecorded) {
  qv::CErrorClientOptions options;
  options.m_logLogicalFailures = true;
  options.m_directory = TEXT("stale");
  ASSERT_TRUE(options.Load());
  EXPECT_FALSE(options.m_logLogicalFailures);
  EXPECT_TRUE(options.m_directory.IsEmpty());
  EXPECT_EQ(std::string(options.GetScrambleKey()), qv::CErrorClientOptions::kDefaultScrambleKey);
  DWORD cap = 0;
  EXPECT_EQ(qv::CErrorClientOptions::ReadMaxDumpsPerBucket(&cap), S_OK);
  EXPECT_EQ(cap, 10u);
}

// OpenKey leaves a key without values, and its presence alone turns m_logLogicalFailures on; the
// other fields keep their defaults.
TEST_F(ErrorClientOptions, AnEmptyKeyTurnsRecordingOn) {
  qv::CRegistry key;
  ASSERT_TRUE(OpenKey(key, kKey));
  qv::CErrorClientOptions options;
  ASSERT_TRUE(options.Load());
  EXPECT_TRUE(options.m_logLogicalFailures);
  EXPECT_FALSE(options.m_dumpOnLogicalFailure);
  EXPECT_FALSE(options.m_callbackOnLogicalFailure);
  EXPECT_EQ(options.m_dumpType, 0u);
  EXPECT_TRUE(options.m_directory.IsEmpty());
  DWORD cap = 0;
  EXPECT_EQ(qv::CErrorClientOptions::ReadMaxDumpsPerBucket(&cap), S_OK);
  EXPECT_EQ(cap, 10u);
}

TEST_F(ErrorClientOptions, EveryValueIsRead) {
  SetString(kKey, TEXT("ProductName"), TEXT("Quillon"));
  SetString(kKey, TEXT("ProductVersion"), TEXT("1.2.3"));
  SetString(kKey, TEXT("Directory"), TEXT("%APPDATA%\\Reports"));
  SetString(kKey, TEXT("LogicalFailureCallback"), TEXT("\"C:\\cb.exe\" -x"));
  // The 2 shows that a flag is true for a number other than 1, and the 0 for LogLogicalFailures
  // overrides what the key's presence would turn on.
  SetDwords(kKey, {{TEXT("DumpType"), 0x1234},
                   {TEXT("CallbackOnLogicalFailure"), 2},
                   {TEXT("DumpOnLogicalFailure"), 1},
                   {TEXT("LogLogicalFailures"), 0},
                   {TEXT("MaxDumpsPerBucket"), 0}});
  SetString(kKey, TEXT("ReportScrambleKey"), TEXT("00112233445566778899aAbBcCdDeEfF"));
  qv::CErrorClientOptions options;
  ASSERT_TRUE(options.Load());
  EXPECT_EQ(options.m_productName, TEXT("Quillon"));
  EXPECT_EQ(options.m_productVersion, TEXT("1.2.3"));
  EXPECT_EQ(options.m_directory, TEXT("%APPDATA%\\Reports"));  // expanded by the engine, not here
  EXPECT_EQ(options.m_logicalFailureCallback, TEXT("\"C:\\cb.exe\" -x"));
  EXPECT_EQ(options.m_dumpType, 0x1234u);
  EXPECT_TRUE(options.m_callbackOnLogicalFailure);
  EXPECT_TRUE(options.m_dumpOnLogicalFailure);
  EXPECT_FALSE(options.m_logLogicalFailures);
  EXPECT_EQ(std::string(options.GetScrambleKey()), "00112233445566778899aAbBcCdDeEfF");
  // Starting at 99 proves that the stored 0 is written out and is not replaced by the default of
  // 10.
  DWORD cap = 99;
  EXPECT_EQ(qv::CErrorClientOptions::ReadMaxDumpsPerBucket(&cap), S_OK);
  EXPECT_EQ(cap, 0u);

  qv::CErrorClientOptions copy;
  copy.Assign(options);
  // Assigning an object to itself must leave its contents whole, which the comparisons below
  // confirm.
  copy.Assign(copy);
  EXPECT_EQ(copy.m_directory, options.m_directory);
  EXPECT_EQ(copy.m_dumpType, 0x1234u);
  EXPECT_TRUE(copy.m_dumpOnLogicalFailure);
  EXPECT_EQ(std::string(copy.GetScrambleKey()), options.GetScrambleKey());
  copy.Reset();
  EXPECT_EQ(std::string(copy.GetScrambleKey()), qv::CErrorClientOptions::kDefaultScrambleKey);
  EXPECT_TRUE(copy.m_productName.IsEmpty());
}

TEST_F(ErrorClientOptions, AScrambleKeyThatIsNotThirtyTwoHexDigitsLeavesTheDefault) {
  // The texts have 31 digits, 33 digits, 32 characters ending in a g, and none. Load succeeds for
  // each of them, and only a warning tells of the rejected value.
  for (const WCHAR* text : {TEXT("00112233445566778899aabbccddeef"), TEXT("00112233445566778899aabbccddeeff0"),
                            TEXT("00112233445566778899aabbccddeefg"), TEXT("")}) {
    SetString(kKey, TEXT("ReportScrambleKey"), text);
    qvp::CTraceCapture capture(TRACE_LEVEL_WARNING);
    qv::CErrorClientOptions options;
    ASSERT_TRUE(options.Load());
    EXPECT_EQ(std::string(options.GetScrambleKey()), qv::CErrorClientOptions::kDefaultScrambleKey);
    EXPECT_TRUE(capture.Contains("scrambling key")) << std::string(text, text + std::char_traits<WCHAR>::length(text));
  }
}

TEST_F(ErrorClientOptions, NoSiloRootFailsTheLoadAndTheCap) {
  qv::CSiloInfo::ResetForTest();
  qv::CSiloInfo::SetModulePathForTest(TEXT("C:\\elsewhere\\module.dll"));
  qv::CErrorClientOptions options;
  EXPECT_FALSE(options.Load());
  // Here the cap does not fall back to 10 as it does for a missing key; the caller gets an error.
  DWORD cap = 0;
  EXPECT_EQ(qv::CErrorClientOptions::ReadMaxDumpsPerBucket(&cap), E_UNEXPECTED);
}

}  // namespace
