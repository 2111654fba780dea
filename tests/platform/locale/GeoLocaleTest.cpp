// ISO names of locales and the user's nation.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Asks for the size first, then fills a buffer of exactly that size; both calls must agree. The
// size includes the terminator, which the last resize removes.
std::basic_string<WCHAR> Info(LCID locale, LCTYPE type) {
  int size = GetLocaleInfoW(locale, type, nullptr, 0);
  if (size <= 0) return TEXT("<none>");
  std::basic_string<WCHAR> text(static_cast<size_t>(size), TEXT('\0'));
  EXPECT_EQ(GetLocaleInfoW(locale, type, text.data(), size), size);
  text.resize(static_cast<size_t>(size) - 1);
  return text;
}

TEST(LocaleInfo, GivesIsoLanguageAndCountryNames) {
  EXPECT_EQ(Info(0x09, LOCALE_SISO639LANGNAME), TEXT("en"));
  EXPECT_EQ(Info(0x0407, LOCALE_SISO639LANGNAME), TEXT("de"));
  EXPECT_EQ(Info(0x0457, LOCALE_SISO639LANGNAME), TEXT("kok"));
  // 0x0C names a language without a country, and the language's default country is given.
  EXPECT_EQ(Info(0x0C, LOCALE_SISO3166CTRYNAME), TEXT("FR"));
  EXPECT_EQ(Info(0x7F, LOCALE_SISO639LANGNAME), TEXT("<none>"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // "en" needs three characters with its terminator, so two are too few.
  WCHAR small[2];
  EXPECT_EQ(GetLocaleInfoW(0x09, LOCALE_SISO639LANGNAME, small, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  qvp::SetUILanguagesForTest(0x0410, 0x0410);
  unsetenv("LC_ALL");
  setenv("LANG", "it_IT.UTF-8", 1);
  EXPECT_EQ(Info(LOCALE_USER_DEFAULT, LOCALE_SISO639LANGNAME), TEXT("it"));
  qvp::SetUILanguagesForTest(0, 0);
}

TEST(UserGeo, FromTheSettingTheLocaleOrNone) {
  unsetenv("QV_USER_GEOID");
  // LC_ALL and LC_MESSAGES rank above LANG and would hide the values set here.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), 94);
  // The country part decides, not the language: de_DE gives 94, de_AT 14.
  setenv("LANG", "de_AT.UTF-8", 1);
  EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), 14);
  setenv("LANG", "C", 1);
  EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), GEOID_NOT_AVAILABLE);
  setenv("QV_USER_GEOID", "242", 1);
  EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), 242);
  // A setting that is not a number gives no nation.
  setenv("QV_USER_GEOID", "x", 1);
  EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), GEOID_NOT_AVAILABLE);
  EXPECT_EQ(GetUserGeoID(GEOCLASS_REGION), GEOID_NOT_AVAILABLE);
  // The test value outranks the environment, which still holds "x"; setting 0 afterwards withdraws
  // it for later tests.
  qvp::SetUserGeoIdForTest(61);
  EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), 61);
  qvp::SetUserGeoIdForTest(0);
  unsetenv("QV_USER_GEOID");
}

}  // namespace
