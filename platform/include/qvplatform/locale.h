// User and system UI languages: GetUserDefaultUILanguage, GetSystemDefaultUILanguage (locale area).
//
// Both come from the process locale (LC_ALL, else LC_MESSAGES, else LANG: "de_DE.UTF-8" gives
// 0x0407) through a table of LANGIDs; a language the table lacks, or the "C" locale, gives
// English (United States), 0x0409. QV_UI_LANGUAGE (a hexadecimal LANGID) overrides both, and
// tests may override them with SetUILanguagesForTest.
#pragma once

#include <qvplatform/base.h>

#define MAKELANGID(primary, sub) ((((WORD)(sub)) << 10) | (WORD)(primary))
#define PRIMARYLANGID(lang) ((WORD)(lang)&0x3ff)
#define SUBLANGID(lang) ((WORD)(lang) >> 10)
#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_ENGLISH_US 0x01

typedef DWORD LCTYPE;
typedef LONG GEOID;
typedef DWORD GEOCLASS;
#define MAKELCID(lang, sort) ((((DWORD)((WORD)(sort))) << 16) | ((DWORD)((WORD)(lang))))
#define LANGIDFROMLCID(lcid) ((WORD)(lcid))
#define LOCALE_USER_DEFAULT 0x0400u
#define LOCALE_SYSTEM_DEFAULT 0x0800u
#define LOCALE_SISO639LANGNAME 0x00000059u
#define LOCALE_SISO3166CTRYNAME 0x0000005Au
#define GEOCLASS_NATION 16u
#define GEOCLASS_REGION 14u
#define GEOID_NOT_AVAILABLE (-1)

extern "C" {
QVP_API LANGID WINAPI GetUserDefaultUILanguage(void);
QVP_API LANGID WINAPI GetSystemDefaultUILanguage(void);
QVP_API LANGID WINAPI GetUserDefaultLangID(void);
QVP_API LANGID WINAPI GetSystemDefaultLangID(void);

// Locale facts. LOCALE_SISO639LANGNAME gives the ISO 639 name of the locale's language ("en",
// "kok"), LOCALE_SISO3166CTRYNAME the ISO 3166 name of its country (the language's default one
// for a neutral locale). cchData 0 asks for the size with the terminator; too small a buffer
// gives 0 with ERROR_INSUFFICIENT_BUFFER, an unknown locale or type ERROR_INVALID_PARAMETER.
QVP_API int WINAPI GetLocaleInfoW(LCID Locale, LCTYPE LCType, LPWSTR lpLCData, int cchData);

// The user's nation (GEOCLASS_NATION): QV_USER_GEOID (decimal), else the territory of the
// process locale ("de_DE" gives 94), else GEOID_NOT_AVAILABLE; other classes give
// GEOID_NOT_AVAILABLE too.
QVP_API GEOID WINAPI GetUserGeoID(GEOCLASS GeoClass);
}

namespace qvp {

// The LANGID of a POSIX locale name ("pt_BR.UTF-8@euro", "fr"), 0x0409 when unknown.
QVP_API LANGID LangIdFromLocaleName(const char* name);
// Test seam: fixes the user's and the system's UI language; 0 and 0 return to the process locale.
QVP_API void SetUILanguagesForTest(LANGID user, LANGID system);
// Test seam: fixes the user's nation; 0 returns to QV_USER_GEOID and the process locale.
QVP_API void SetUserGeoIdForTest(GEOID id);

}  // namespace qvp
