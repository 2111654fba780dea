// The product-information object on a private installation.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "IdToken.h"
#include "ProductInfo.h"
#include "ProductTestSupport.h"

namespace {

using producttest::CProductFixture;

// Adds writers for the two values these tests vary beyond the product key: the version string and
// the stored identifier. Each test starts from the private installation of the base fixture, which
// has neither of them.
class ProductInfoTest : public CProductFixture {
 protected:
  void SetVersion(const WCHAR* version) { SetString(m_silo, TEXT("PRODUCTVERSION"), version); }
  // The type can be changed so that the same bytes can be stored under a type the reader has to
  // refuse.
  void SetCat(const std::vector<BYTE>& bytes, DWORD type = REG_BINARY) {
    HKEY key = CreateKey(producttest::SiloRoot() + TEXT("\\Identifiers"));
    SetBinary(key, TEXT("CAT"), bytes, type);
    RegCloseKey(key);
  }
  // Byte i is i * 3 + 1, so the value starts with 1, 4, 7. The stamping test relies on the first
  // two, which appear as "0104".
  static std::vector<BYTE> Cat(size_t size) {
    std::vector<BYTE> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>(i * 3 + 1);
    return bytes;
  }
};

TEST_F(ProductInfoTest, LoadsNameAndIconFromTheBrandingModuleOfTheInstallation) {
  WriteProductKey(1);
  CProductInfo info;
  ASSERT_EQ(info.Load(), S_OK);
  EXPECT_EQ(info.GetProductName(), CStringW(TEXT("Quillon Password Safe")));
  EXPECT_NE(info.GetIcon(), nullptr);
  EXPECT_EQ(info.GetProductIdValue(), 1);
  // A second call on a loaded object must succeed again.
  EXPECT_EQ(info.Load(), S_OK);  // at once when loaded
}

TEST_F(ProductInfoTest, WithoutProductIdOrBrandingResourcesLoadFailsAndCodesAreEmpty) {
  // Only the version is written here, so the product id is missing altogether.
  SetVersion(TEXT("17.1.0.0"));
  {
    CProductInfo info;
    EXPECT_TRUE(FAILED(info.Load()));
    EXPECT_TRUE(info.GetProductCode().IsEmpty());
    EXPECT_TRUE(info.GetProductCodeShort().IsEmpty());
    CStringW layout;
    EXPECT_EQ(info.GetLayoutCode(layout), S_OK);
    EXPECT_EQ(layout, CStringW(TEXT("OTH")));
  }
  // Each pair breaks one resource id and leaves the other at its working default, 100 for the name
  // and 200 for the icon. Either fault fails the load. The id 2 is still reported, yet the codes
  // stay empty and the layout falls back to OTH instead of the KTRE that id 2 normally gives.
  for (auto ids : {std::pair<uint32_t, uint32_t>{999, 200}, {100, 999}}) {
    WriteProductKey(2, ids.first, ids.second);
    CProductInfo info;
    EXPECT_TRUE(FAILED(info.Load()));
    EXPECT_EQ(info.GetProductIdValue(), 2);
    EXPECT_TRUE(info.GetProductCode().IsEmpty());
    CStringW layout;
    info.GetLayoutCode(layout);
    EXPECT_EQ(layout, CStringW(TEXT("OTH")));
  }
}

TEST_F(ProductInfoTest, ProductAndLayoutCodesFollowIdAndMajorVersion) {
  // The id picks the short code and the layout, and the major version picks the year: 17 gives
  // 2010, 20 gives 2013 and 22 gives 2015. An empty version counts as 0 and gives 1993. The full
  // code is normally the short code followed by the year, but id 3 with version 22 puts a "v"
  // between them: "ktrcv22". Id 7 has no code and gets the layout OTH.
  struct Case {
    uint32_t id;
    const WCHAR* version;
    const WCHAR* code;
    const WCHAR* year;
    const WCHAR* full;
    const WCHAR* layout;
  } cases[] = {
      {1, TEXT("22.15.1.8.3"), TEXT("ktrd"), TEXT("2015"), TEXT("ktrd2015"), TEXT("KTRD")},
      {1, TEXT(""), TEXT("ktrd"), TEXT("1993"), TEXT("ktrd1993"), TEXT("KTRD")},
      {2, TEXT("16.0"), TEXT("ktre"), TEXT("1"), TEXT("ktre1"), TEXT("KTRE")},
      {2, TEXT("17.0"), TEXT("ktre"), TEXT("2010"), TEXT("ktre2010"), TEXT("KTRE")},
      {3, TEXT("3.0"), TEXT("ktrc"), TEXT(""), TEXT("ktrc"), TEXT("KTRH")},
      {3, TEXT("22"), TEXT("ktrc"), TEXT("22"), TEXT("ktrcv22"), TEXT("KTRH")},
      {4, TEXT("20.1"), TEXT("ktrf"), TEXT("2013"), TEXT("ktrf2013"), TEXT("KTRF")},
      {5, TEXT("20.1"), TEXT("ktrb"), TEXT("2013"), TEXT("ktrb2013"), TEXT("KTRB")},
      {6, TEXT("20.1"), TEXT("ktrg"), TEXT("2013"), TEXT("ktrg2013"), TEXT("KTRG")},
      {10, TEXT("8.2"), TEXT("ktri"), TEXT("v8"), TEXT("ktriv8"), TEXT("LKWS")},
      {7, TEXT("8.2"), TEXT(""), TEXT(""), TEXT(""), TEXT("OTH")},
  };
  for (const Case& c : cases) {
    WriteProductKey(c.id);
    SetVersion(c.version);
    // A new object for each row keeps values cached for the previous id or version out of this
    // one.
    CProductInfo info;
    EXPECT_EQ(info.GetProductCode(), CStringW(c.full)) << c.id << " " << CStringA(CStringW(c.version)).GetString();
    EXPECT_EQ(info.GetProductCodeShort(), CStringW(c.code));
    EXPECT_EQ(info.GetProductYear(), CStringW(c.year));
    CStringW layout;
    EXPECT_EQ(info.GetLayoutCode(layout), S_OK);
    EXPECT_EQ(layout, CStringW(c.layout));
  }
}

TEST_F(ProductInfoTest, LayoutOfProductTenPrefersKtrdThenTheInstallOption) {
  WriteProductKey(10);
  CStringW layout;
  // With only this option set to 11, the layout is LKWSLB. It stays set for the second half of the
  // test, which shows that the other product's key wins over it.
  SetDword(TEXT("Dynamic\\QEL\\Settings\\InstOps"), TEXT("LKWSLayout"), 11);
  CProductInfo().GetLayoutCode(layout);
  EXPECT_EQ(layout, CStringW(TEXT("LKWSLB")));
  HKEY tavrel = CreateKey(TEXT("SOFTWARE\\Tavrel\\{0C55C096-0F1D-4F28-AAA2-85EF591126E7}"));
  SetString(tavrel, TEXT("PRODUCTID"), TEXT("ktrd"));
  RegCloseKey(tavrel);
  CProductInfo().GetLayoutCode(layout);
  EXPECT_EQ(layout, CStringW(TEXT("LKWSKTRD")));
}

// The clock is passed as a plain function pointer, which cannot capture a local, so the time it
// returns is kept here for the test to move.
int64_t g_now = 1700000000;
int64_t TestClock() { return g_now; }

TEST_F(ProductInfoTest, CatIdIsStampedAnewButReadOnce) {
  SetCat(Cat(64));
  SetIdTokenClockForTest(&TestClock);
  CProductInfo info;
  CStringA first, second, third;
  ASSERT_EQ(info.GetCatId(first), S_OK);
  ASSERT_EQ(first.GetLength(), 128);
  EXPECT_EQ(first.Left(4), CStringA("0104"));  // the first two stored bytes
  // Each call starts from a fresh counter, so the two counter bytes do not tell one call from the
  // next.
  EXPECT_EQ(first.Mid(4, 4), CStringA("0100"));  // counter 1, every time
  ASSERT_EQ(info.GetCatId(third), S_OK);
  EXPECT_EQ(first, third);  // the same second
  // The stored value is not read again.
  SetCat(std::vector<BYTE>(64, 0xEE));
  // One second moves the time from 0x6553F100 to 0x6553F101. That changes the stamped time and,
  // because the time is hashed too, the digest.
  g_now += 1;
  ASSERT_EQ(info.GetCatId(second), S_OK);
  for (int i = 0; i < 64; ++i) {
    // Characters 8 to 15 are output bytes 4 to 7, the time. The rest of the first 32 bytes must
    // match, although the stored value has been replaced by 0xEE bytes in between.
    if (i >= 8 && i < 16) continue;
    EXPECT_EQ(first[i], second[i]) << i;
  }
  EXPECT_NE(first.Mid(8, 8), second.Mid(8, 8));
  EXPECT_NE(first.Mid(64), second.Mid(64));
  // The clock is shared by the process, so the default one is put back for later tests.
  SetIdTokenClockForTest(nullptr);
}

// The two refusals differ: a wrong registry type is reported as invalid data, while binary data of
// only 32 bytes gives a general failure and leaves the text empty.
TEST_F(ProductInfoTest, CatOfAnotherTypeOrTooShortIsRefused) {
  SetCat(Cat(64), REG_SZ);
  CStringA text;
  EXPECT_EQ(CProductInfo().GetCatId(text), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  SetCat(Cat(32));
  CProductInfo info;
  EXPECT_EQ(info.GetCatId(text), E_FAIL);
  EXPECT_TRUE(text.IsEmpty());
  // Not kept: a stored value of full length is read by the next call.
  SetCat(Cat(80));
  // The stored value now has 80 bytes, but the result is still 128 digits: only 64 bytes make up
  // the identifier.
  EXPECT_EQ(info.GetCatId(text), S_OK);
  EXPECT_EQ(text.GetLength(), 128);
}

TEST_F(ProductInfoTest, UiLanguageAndInstallCacheComeFromTheInstallation) {
  CProductInfo info;
  EXPECT_EQ(info.GetUILanguageCode(), CStringW(TEXT("0901")));
  EXPECT_EQ(info.GetInstallCacheName(), CStringW(TEXT("QEL-Install")));
}

TEST_F(ProductInfoTest, SearchPartnerInfoFromLocaleGeographyAndChannelFlags) {
  WriteProductKey(1);
  // Property 6 holds the channel flags and 68 the partner id. 576 gives "drl" and 128 gives "oem".
  // 16 takes the first eight characters of the partner id, so "partner1234" becomes "partner1",
  // and falls back to "retail" without one. With flags 0 the partner id is ignored.
  struct Case {
    const char* properties;
    const WCHAR* channel;
  } cases[] = {
      {R"("6": {"dword": 576})", TEXT("drl")},
      {R"("6": {"dword": 128})", TEXT("oem")},
      {R"("6": {"dword": 16}, "68": {"string": "partner1234"})", TEXT("partner1")},
      {R"("6": {"dword": 16})", TEXT("retail")},
      {R"("6": {"dword": 0}, "68": {"string": "x"})", TEXT("retail")},
  };
  for (const Case& c : cases) {
    // The helper waits after writing, because the product library checks the file only at
    // intervals and could still answer with the previous row's flags.
    WriteFeatureFile(
        std::string(R"({"features": {"{48203A20-2E0B-40DC-BF3E-2BB45512215F}": {"name": "ProductAttributes",
              "properties": {)") +
        c.properties + "}}}}");
    CProductInfo info;
    CStringW layout, cache, country, locale, channel;
    // 242 is the Windows geography id of the United Kingdom. The language part of the locale comes
    // from the user interface and the country part from this id, hence "en_GB".
    ASSERT_EQ(info.GetSearchPartnerInfo(242, layout, cache, country, locale, channel), S_OK);
    EXPECT_EQ(layout, CStringW(TEXT("KTRD")));
    EXPECT_EQ(cache, CStringW(TEXT("QEL-Install")));
    EXPECT_EQ(locale, CStringW(TEXT("en_GB")));
    EXPECT_EQ(country, CStringW(TEXT("GB")));
    EXPECT_EQ(channel, CStringW(c.channel));
  }
  CProductInfo info;
  CStringW layout, cache, country, locale, channel;
  ASSERT_EQ(info.GetSearchPartnerInfo(244, layout, cache, country, locale, channel), S_OK);
  EXPECT_EQ(locale, CStringW(TEXT("en_US")));
  CProductInfo other;
  // Geography 0 names no country, and the result falls back to US.
  ASSERT_EQ(other.GetSearchPartnerInfo(0, layout, cache, country, locale, channel), S_OK);
  EXPECT_EQ(country, CStringW(TEXT("US")));
}

TEST_F(ProductInfoTest, ThreeLetterLanguageKeepsTwoLetters) {
  ASSERT_TRUE(producttest::UseUiLanguages(0x0457, 0x0409));  // Konkani, "kok"
  CProductInfo info;
  CStringW layout, cache, country, locale, channel;
  // 94 is Germany. The language "kok" is cut to "ko" before the country is added, giving "ko_DE".
  info.GetSearchPartnerInfo(94, layout, cache, country, locale, channel);
  EXPECT_EQ(locale, CStringW(TEXT("ko_DE")));
}

TEST_F(ProductInfoTest, PartnerEditionNeedsTheLayoutFlagAndPartner1122) {
  // The partner id stays 1122 in all three files, so the changes in the answers come from property
  // 7 alone: its value first, then its type.
  auto write = [&](const char* properties) {
    WriteFeatureFile(
        std::string(R"({"features": {"{48203A20-2E0B-40DC-BF3E-2BB45512215F}": {"name": "ProductAttributes",
              "properties": {)") +
        properties + "}}}}");
  };
  write(R"("7": {"bool": false}, "68": {"string": "1122"})");
  EXPECT_FALSE(CProductInfo::IsPartnerEdition());
  EXPECT_FALSE(CProductInfo::IsDRLLayout());
  write(R"("7": {"bool": true}, "68": {"string": "1122"})");
  EXPECT_TRUE(CProductInfo::IsPartnerEdition());
  EXPECT_TRUE(CProductInfo::IsDRLLayout());
  write(R"("7": {"dword": 1}, "68": {"string": "1122"})");  // another type: not the flag
  EXPECT_FALSE(CProductInfo::IsPartnerEdition());
}

TEST_F(ProductInfoTest, LayoutCodeCacheIsFilledOnceUnderTheLockByManyThreads) {
  WriteProductKey(5);
  CProductInfo info;
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, so each thread writes its own element
  // and nothing is reallocated under them.
  std::vector<CStringW> layouts(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it. The object and the
    // vector are captured by reference, and both outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      CStringW cache, country, locale, channel;
      info.GetSearchPartnerInfo(94, layouts[i], cache, country, locale, channel);
    });
  }
  // All threads must have ended before the layouts are read. Every one of them has to see the
  // complete code for id 5, whichever thread filled the cache.
  for (auto& thread : threads) thread.join();
  for (const CStringW& layout : layouts) EXPECT_EQ(layout, CStringW(TEXT("KTRB")));
}

TEST_F(ProductInfoTest, ProductIdOfTheSiloRoot) {
  CStringW id;
  // The base fixture writes no PRODUCTID at the silo root, so the first query has to report
  // failure until the value is set.
  EXPECT_FALSE(CProductInfo::GetProductID(id));
  SetString(m_silo, TEXT("PRODUCTID"), TEXT("QEL"));
  EXPECT_TRUE(CProductInfo::GetProductID(id));
  EXPECT_EQ(id, CStringW(TEXT("QEL")));
}

}  // namespace
