// The default UI languages from the process locale.
#include <qvplatform/locale.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Language and territory as POSIX names them, with the Windows LANGID. The first entry of a
// language is its default when the territory is missing or unknown.
const struct {
  const char* name;
  // The full LANGID with its sublanguage, unlike the bare primary languages used for the ISO
  // names.
  LANGID id;
} kLanguages[] = {
    {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"en_IE", 0x1809}, {"de_DE", 0x0407},
    {"de_CH", 0x0807}, {"de_AT", 0x0C07}, {"fr_FR", 0x040C}, {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C},
    {"es_ES", 0x0C0A}, {"es_MX", 0x080A}, {"it_IT", 0x0410}, {"it_CH", 0x0810}, {"nl_NL", 0x0413}, {"nl_BE", 0x0813},
    {"pt_BR", 0x0416}, {"pt_PT", 0x0816}, {"ja_JP", 0x0411}, {"zh_CN", 0x0804}, {"zh_TW", 0x0404}, {"zh_HK", 0x0C04},
    {"ko_KR", 0x0412}, {"ru_RU", 0x0419}, {"pl_PL", 0x0415}, {"sv_SE", 0x041D}, {"da_DK", 0x0406}, {"fi_FI", 0x040B},
    {"nb_NO", 0x0414}, {"cs_CZ", 0x0405}, {"sk_SK", 0x041B}, {"hu_HU", 0x040E}, {"tr_TR", 0x041F}, {"el_GR", 0x0408},
    {"uk_UA", 0x0422}, {"ro_RO", 0x0418}, {"bg_BG", 0x0402}, {"hr_HR", 0x041A}, {"sl_SI", 0x0424}, {"he_IL", 0x040D},
    {"ar_SA", 0x0401}, {"th_TH", 0x041E}, {"vi_VN", 0x042A},
};

constexpr LANGID kEnglishUs = 0x0409;

std::atomic<uint32_t> g_override{0};  // user in the low half, system in the high half

// Reads the environment afresh on each call and caches nothing. A usable QV_UI_LANGUAGE wins over
// the locale variables.
LANGID FromEnvironment() {
  const char* override = getenv("QV_UI_LANGUAGE");
  if (override && *override) {
    char* end = nullptr;
    unsigned long id = strtoul(override, &end, 16);
    // The value is hexadecimal, with or without 0x. Trailing characters, zero or more than 16 bits
    // make it count as unset, and the locale variables are tried.
    if (end && *end == 0 && id > 0 && id <= 0xFFFF) return static_cast<LANGID>(id);
  }
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(variable);
    if (value && *value) return qvp::LangIdFromLocaleName(value);
  }
  return kEnglishUs;
}

// User and system share one atomic word, so a change of both becomes visible in a single step.
// Without an override they have the same answer.
LANGID Current(bool system) {
  uint32_t fixed = g_override.load(std::memory_order_acquire);
  if (fixed != 0) return static_cast<LANGID>(system ? fixed >> 16 : fixed & 0xFFFF);
  return FromEnvironment();
}

}  // namespace

namespace qvp {

// An exact name wins; otherwise the first entry of the same language is used. "de_LU.UTF-8" is cut
// to "de_LU", matches no entry and falls back to de_DE, 0x0407. An unknown language gives US
// English.
LANGID LangIdFromLocaleName(const char* name) {
  if (name == nullptr) return kEnglishUs;
  std::string text(name);
  text = text.substr(0, text.find_first_of(".@"));
  std::string language = text.substr(0, text.find('_'));
  if (language.empty() || text == "C" || text == "POSIX") return kEnglishUs;
  LANGID fallback = 0;
  for (const auto& entry : kLanguages) {
    if (text == entry.name) return entry.id;
    // The underscore check keeps a shorter code from matching the start of a longer one. Equal
    // prefixes also mean that the index is still inside the entry's name.
    if (fallback == 0 && strncmp(entry.name, language.c_str(), language.size()) == 0 &&
        entry.name[language.size()] == '_')
      fallback = entry.id;
  }
  return fallback ? fallback : kEnglishUs;
}

// User 0x0407 and system 0x0409 are stored as 0x04090407. Two zeros clear the override.
void SetUILanguagesForTest(LANGID user, LANGID system) {
  g_override.store(user == 0 && system == 0 ? 0 : (static_cast<uint32_t>(system) << 16) | user,
                   std::memory_order_release);
}

}  // namespace qvp

extern "C" {
LANGID WINAPI GetUserDefaultUILanguage(void) { return Current(false); }
LANGID WINAPI GetSystemDefaultUILanguage(void) { return Current(true); }
LANGID WINAPI GetUserDefaultLangID(void) { return Current(false); }
LANGID WINAPI GetSystemDefaultLangID(void) { return Current(true); }
}
