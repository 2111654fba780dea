/*
 * Checks how a POSIX locale name becomes a Windows language id, and which source wins for the UI
 * language: test override, then QV_UI_LANGUAGE, LC_ALL, LC_MESSAGES, LANG, and 0x0409 when none is
 * set.
 */
#include <qvplatform/locale.h>

#include <gtest/gtest.h>

#include <cstdlib>

TEST(Locale, LocaleNamesMapToLanguageIds) {
  struct Case {
    const char* name;
    LANGID id;
  } cases[] = {
      {"de_DE.UTF-8", 0x0407}, {"de_AT", 0x0C07}, {"pt_BR.UTF-8@x", 0x0416}, {"fr", 0x040C}, {"fr_LU", 0x040C},
      {"C", 0x0409},           {"POSIX", 0x0409}, {"xx_YY", 0x0409},         {"", 0x0409},
  };
  for (const Case& c : cases) EXPECT_EQ(qvp::LangIdFromLocaleName(c.name), c.id) << c.name;
}

TEST(Locale, DefaultsFollowTheEnvironmentUnlessOverridden) {
  // An empty LC_ALL counts as unset, so LC_MESSAGES decides here.
  setenv("LC_ALL", "", 1);
  setenv("LC_MESSAGES", "ja_JP.UTF-8", 1);
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(GetUserDefaultUILanguage(), 0x0411);
  setenv("LC_ALL", "ko_KR.UTF-8", 1);
  EXPECT_EQ(GetSystemDefaultUILanguage(), 0x0412);
  // The value is read as hexadecimal: "40c" gives 0x040C.
  setenv("QV_UI_LANGUAGE", "40c", 1);
  EXPECT_EQ(GetUserDefaultUILanguage(), 0x040C);
  qvp::SetUILanguagesForTest(0x0C0A, 0x0407);
  EXPECT_EQ(GetUserDefaultUILanguage(), 0x0C0A);
  EXPECT_EQ(GetSystemDefaultUILanguage(), 0x0407);
  // Zero removes the override.
  qvp::SetUILanguagesForTest(0, 0);
  EXPECT_EQ(GetUserDefaultLangID(), 0x040C);
  unsetenv("QV_UI_LANGUAGE");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  unsetenv("LANG");
  EXPECT_EQ(GetSystemDefaultUILanguage(), 0x0409);
}
