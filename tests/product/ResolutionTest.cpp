// The scoped timer, the search geography and host-name resolution (loopback names only).
#include <gtest/gtest.h>
#include <qvplatform/trace.h>

#include "ProductTestSupport.h"
#include "TLK_FeatureManager.h"
#include "UsageStats.h"
#include "qvWString.h"

namespace {

using producttest::CProductFixture;

// Drives the timer, the geography lookup and name resolution with inputs that the tests set
// themselves. TestTick hands this variable to the timer, so a case sets it before the timer is
// made and again before its scope ends. The geography cases replace the user's languages and
// nation and reset them after the loop. The resolution cases show a difference to keep: the
// getaddrinfo path empties the output of a family it has no address for, while the resolver path
// leaves it untouched.
DWORD g_tick = 0;
DWORD TestTick() { return g_tick; }

TEST(ScopedTimer, TracesOnlyAtItsThresholdAndSurvivesTheTickWrap) {
  CScopedTimer::SetTickSourceForTest(&TestTick);
  struct Case {
    DWORD start, end;
    // The elapsed time has to be an unsigned difference: from 0xFFFFFFF0 to 0x60 is 0x70, or 112
    // ticks, which reaches the threshold of 100, while up to 0x10 it is only 32.
    bool traced;
  } cases[] = {{1000, 1099, false}, {1000, 1100, true}, {0xFFFFFFF0u, 0x60, true}, {0xFFFFFFF0u, 0x10, false}};
  for (const Case& c : cases) {
    qvp::CTraceCapture capture(TRACE_LEVEL_WARNING);
    {
      g_tick = c.start;
      CScopedTimer timer(TEXT("Command"), 100);
      g_tick = c.end;
    }
    // The timer's scope has closed by now, so its trace, if there is one, is already in the
    // capture.
    EXPECT_EQ(capture.Contains("Command took"), c.traced) << c.start << " " << c.end;
  }
  CScopedTimer::SetTickSourceForTest(nullptr);
}

TEST(SearchGeography, NeedsAKnownLanguageAndAKnownNation) {
  struct Case {
    LANGID language;
    GEOID nation;
    // An unmatched pair gives 0, not an error: 0x0407 with nation 94 gives 94, but with nation 14
    // it gives 0.
    uint32_t expected;
  } cases[] = {{0x0407, 94, 94}, {0x0407, 14, 0}, {0x0409, 244, 244}, {0x0419, 203, 0}, {0x0411, 122, 122},
               {0x0409, GEOID_NOT_AVAILABLE, 0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(producttest::UseUiLanguages(c.language, c.language));
    ASSERT_TRUE(producttest::UseUserNation(c.nation));
    EXPECT_EQ(GetSearchGeoId(), c.expected) << c.language << " " << c.nation;
  }
  producttest::UseUiLanguages(0, 0);
  producttest::UseUserNation(0);
}

TEST(HostResolution, LoopbackNamesAndTheEmptyNameOfTheLocalComputerResolve) {
  CStringW ipv4, ipv6;
  EXPECT_EQ(ResolveHostWithGetAddrInfo(nullptr, ipv4, ipv6), E_INVALIDARG);
  EXPECT_EQ(ResolveHostWithGetAddrInfo(TEXT(""), ipv4, ipv6), S_OK);
  EXPECT_FALSE(ipv4.IsEmpty() && ipv6.IsEmpty());
  ASSERT_EQ(ResolveHostWithGetAddrInfo(TEXT("127.0.0.1"), ipv4, ipv6), S_OK);
  EXPECT_EQ(ipv4, CStringW(TEXT("127.0.0.1")));
  EXPECT_TRUE(ipv6.IsEmpty());
  ASSERT_EQ(ResolveHostWithGetAddrInfo(TEXT("::1"), ipv4, ipv6), S_OK);
  EXPECT_EQ(ipv6, CStringW(TEXT("::1")));
  EXPECT_TRUE(ipv4.IsEmpty());
  EXPECT_EQ(ResolveHostWithGetAddrInfo(TEXT("localhost"), ipv4, ipv6), S_OK);
  EXPECT_FALSE(ipv4.IsEmpty() && ipv6.IsEmpty());
}

class ResolverTest : public CProductFixture {};

TEST_F(ResolverTest, TheProductResolverGivesEntriesOrNoneForTheFallback) {
  qv::CObjectPtr<qv::IHostResolver> resolver;
  ASSERT_EQ(tlk::CreateProductObject(qv::CLSID_HostResolver, qv::IID_IHostResolver, resolver.ReceiveVoid()), S_OK);
  CStringW ipv4 = TEXT("kept"), ipv6 = TEXT("kept");
  EXPECT_EQ(ResolveHostWithResolver(nullptr, TEXT("::1"), ipv4, ipv6), E_INVALIDARG);
  ASSERT_EQ(ResolveHostWithResolver(resolver, TEXT("::1"), ipv4, ipv6), S_OK);
  EXPECT_EQ(ipv6, CStringW(TEXT("::1")));
  EXPECT_EQ(ipv4, CStringW(TEXT("kept")));
  // No entries (a name that never resolves): both outputs untouched, so that the caller falls back.
  CStringW a = TEXT("a"), b = TEXT("b");
  EXPECT_EQ(ResolveHostWithResolver(resolver, TEXT("nothing.invalid"), a, b), S_OK);
  EXPECT_EQ(a, CStringW(TEXT("a")));
  EXPECT_EQ(b, CStringW(TEXT("b")));
  EXPECT_EQ(ResolveHostWithResolver(resolver, qv::WString(1100, TEXT('x')).c_str(), a, b), E_FAIL);
  uint32_t attempts = 0;
  EXPECT_EQ(resolver->GetAttemptCount(&attempts), qv::Result::Ok);
  // Only the lookups of ::1 and nothing.invalid count; the null resolver and the 1100-character
  // name add no attempt.
  EXPECT_EQ(attempts, 2u);
}

}  // namespace
