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

extern "C" {
QVP_API LANGID WINAPI GetUserDefaultUILanguage(void);
QVP_API LANGID WINAPI GetSystemDefaultUILanguage(void);
QVP_API LANGID WINAPI GetUserDefaultLangID(void);
QVP_API LANGID WINAPI GetSystemDefaultLangID(void);
}

namespace qvp {

// The LANGID of a POSIX locale name ("pt_BR.UTF-8@euro", "fr"), 0x0409 when unknown.
QVP_API LANGID LangIdFromLocaleName(const char* name);
// Test seam: fixes the user's and the system's UI language; 0 and 0 return to the process locale.
QVP_API void SetUILanguagesForTest(LANGID user, LANGID system);

}  // namespace qvp
