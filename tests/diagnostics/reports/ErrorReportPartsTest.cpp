// Sampling with a seam for the random source, the bucket id, and the failure site of a call.
#include "qvKorErrorInstance.h"

#include "qvCrc32.h"
#include "qvKeyValueCollection.h"
#include "qvKorLogicalFailureAnalyzer.h"
#include "qvStringObject.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {

using qv::ErrorReportKey;
using qv::KeyOf;

constexpr HRESULT kNotChosen = static_cast<HRESULT>(0x8007050Cu);

unsigned g_next = 0;
int g_draws = 0;
// Hands out g_next unchanged and counts the call, so a test both picks the draw and sees how often
// one was taken.
errno_t FixedSource(unsigned* value) {
  ++g_draws;
  *value = g_next;
  return 0;
}
errno_t FailingSource(unsigned*) {
  ++g_draws;
  return EINVAL;
}

// Installs a source for one test and starts its count at zero. The source is process-wide, so the
// destructor passes null to keep it from reaching the tests that follow.
struct CSourceScope {
  explicit CSourceScope(qv::ReportRandomSource source) {
    qv::SetReportRandomSource(source);
    g_draws = 0;
  }
  ~CSourceScope() { qv::SetReportRandomSource(nullptr); }
};

TEST(Sampling, ChoosesOneInNByTheDrawAndRejectsRateZeroBeforeDrawing) {
  CSourceScope scope(FixedSource);
  // A report is chosen when the draw is a multiple of the rate: 8 % 4 is 0 and passes, 9 % 4 is 1
  // and does not. The largest draw divides by 3 but leaves 3 when divided by 7.
  struct Case {
    uint32_t rate;
    unsigned draw;
    HRESULT result;
  } const cases[] = {{1, 0, S_OK},           {1, 0xFFFFFFFFu, S_OK},      {4, 8, S_OK},
                     {4, 9, kNotChosen},     {4, 11, kNotChosen},         {0xFFFFFFFFu, 0xFFFFFFFFu, S_OK},
                     {3, 0xFFFFFFFFu, S_OK}, {7, 0xFFFFFFFFu, kNotChosen}};
  for (const Case& c : cases) {
    g_next = c.draw;
    EXPECT_EQ(qv::DrawReportSample(c.rate), c.result) << c.rate << " " << c.draw;
  }
  const int before = g_draws;
  EXPECT_EQ(qv::DrawReportSample(0), E_INVALIDARG);
  EXPECT_EQ(g_draws, before);
}

TEST(Sampling, FallsBackToTheRuntimeGeneratorWhenTheSourceFails) {
  CSourceScope scope(FailingSource);
  int chosen = 0;
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(qv::DrawReportSample(1), S_OK);
    if (qv::DrawReportSample(2) == S_OK) ++chosen;
  }
  // With 2000 even draws the standard deviation is about 22, so bounds 200 away from 1000 do not
  // fail by chance.
  EXPECT_GT(chosen, 800);  // about half of 2000
  EXPECT_LT(chosen, 1200);
  // Two calls in each of 2000 rounds: the failing source is asked once per call, at rate 1 too.
  EXPECT_EQ(g_draws, 4000);
}

TEST(Sampling, DrawsFromTheSystemSourceByDefault) {
  int chosen = 0;
  for (int i = 0; i < 400; ++i)
    if (qv::DrawReportSample(4) == S_OK) ++chosen;
  EXPECT_GT(chosen, 40);
  EXPECT_LT(chosen, 200);
}

// The caller releases the returned report. A null name leaves ModuleName out altogether, which is
// not the same as an empty name.
qv::IKeyValueCollection* ReportWith(const WCHAR* name, bool withOffset, uint64_t offset) {
  qv::IKeyValueCollection* report = qv::CKeyValueCollectionImpl::Create();
  if (name != nullptr) {
    qv::IString* text = qv::CStringImpl::CreateW(name);
    report->SetObject(KeyOf(ErrorReportKey::ModuleName), text);
    text->Release();
  }
  if (withOffset) report->SetUInt64(KeyOf(ErrorReportKey::ModuleOffset), offset);
  return report;
}

uint32_t BucketOf(const WCHAR* name, uint64_t offset) {
  qv::IKeyValueCollection* report = ReportWith(name, true, offset);
  EXPECT_EQ(qv::SetBucketId(report), S_OK);
  uint32_t bucket = 0;
  EXPECT_TRUE(report->GetDWORD(KeyOf(ErrorReportKey::Bucket), &bucket));
  report->Release();
  return bucket;
}

TEST(BucketId, IsTheCrcOfTheLowerCasedModuleNameAndTheOffset) {
  // The hashed bytes are the name in lower case as little-endian UTF-16 without a terminator, then
  // the offset as eight little-endian bytes: 10 + 8 = 18 bytes, with 0x1234 stored as 34 12.
  const uint8_t expected[] = {'q', 0, 'v', 0, 'm', 0, 'o', 0, 'd', 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(BucketOf(TEXT("QvMod"), 0x1234), qv::Crc32(expected, sizeof expected));
  EXPECT_EQ(BucketOf(TEXT("QVMOD"), 0x1234), BucketOf(TEXT("qvmod"), 0x1234));
  EXPECT_NE(BucketOf(TEXT("QvMod"), 0x1235), BucketOf(TEXT("QvMod"), 0x1234));

  const uint8_t offsetOnly[] = {0x34, 0x12, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(BucketOf(nullptr, 0x1234), qv::Crc32(offsetOnly, sizeof offsetOnly));
}

TEST(BucketId, NeedsTheModuleOffset) {
  qv::IKeyValueCollection* report = ReportWith(TEXT("QvMod"), false, 0);
  EXPECT_EQ(qv::SetBucketId(report), E_INVALIDARG);
  // A refused call leaves no bucket value behind in the report.
  EXPECT_EQ(report->GetType(KeyOf(ErrorReportKey::Bucket)), qv::ValueType::Empty);
  report->Release();
  EXPECT_EQ(qv::SetBucketId(nullptr), E_INVALIDARG);
}

// Must stay out of line: inlined into the test, the captured address would lie in the test's body
// and not after this function's start.
__attribute__((noinline)) void* SiteOfCall() {
  void* site = nullptr;
  qv::CaptureCodeAddress(&site);
  asm volatile("" ::: "memory");
  return site;
}

TEST(CaptureCodeAddress, GivesAnAddressInsideTheCaller) {
  const auto site = reinterpret_cast<uintptr_t>(SiteOfCall());
  const auto function = reinterpret_cast<uintptr_t>(&SiteOfCall);
  EXPECT_GT(site, function);
  EXPECT_LT(site, function + 4096);
  qv::CaptureCodeAddress(nullptr);  // no target: nothing happens
}

}  // namespace
