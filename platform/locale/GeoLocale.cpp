// Locale facts and the user's nation: GetLocaleInfoW (ISO names), GetUserGeoID.
#include <qvplatform/locale.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Primary language, ISO 639 name, the country of its default locale.
const struct {
  // The LANGID without its sublanguage. Austrian German, 0x0C07, is reduced to 0x07 and therefore
  // answers "DE" as its country.
  WORD primary;
  const char* language;
  const char* country;
} kIsoNames[] = {
    {0x01, "ar", "SA"}, {0x02, "bg", "BG"}, {0x03, "ca", "ES"}, {0x04, "zh", "CN"},  {0x05, "cs", "CZ"},
    {0x06, "da", "DK"}, {0x07, "de", "DE"}, {0x08, "el", "GR"}, {0x09, "en", "US"},  {0x0A, "es", "ES"},
    {0x0B, "fi", "FI"}, {0x0C, "fr", "FR"}, {0x0D, "he", "IL"}, {0x0E, "hu", "HU"},  {0x0F, "is", "IS"},
    {0x10, "it", "IT"}, {0x11, "ja", "JP"}, {0x12, "ko", "KR"}, {0x13, "nl", "NL"},  {0x14, "nb", "NO"},
    {0x15, "pl", "PL"}, {0x16, "pt", "BR"}, {0x18, "ro", "RO"}, {0x19, "ru", "RU"},  {0x1A, "hr", "HR"},
    {0x1B, "sk", "SK"}, {0x1C, "sq", "AL"}, {0x1D, "sv", "SE"}, {0x1E, "th", "TH"},  {0x1F, "tr", "TR"},
    {0x20, "ur", "PK"}, {0x21, "id", "ID"}, {0x22, "uk", "UA"}, {0x23, "be", "BY"},  {0x24, "sl", "SI"},
    {0x25, "et", "EE"}, {0x26, "lv", "LV"}, {0x27, "lt", "LT"}, {0x29, "fa", "IR"},  {0x2A, "vi", "VN"},
    {0x2B, "hy", "AM"}, {0x2D, "eu", "ES"}, {0x2F, "mk", "MK"}, {0x36, "af", "ZA"},  {0x37, "ka", "GE"},
    {0x39, "hi", "IN"}, {0x3E, "ms", "MY"}, {0x41, "sw", "KE"}, {0x56, "gl", "ES"},  {0x57, "kok", "IN"},
    {0x5A, "syr", "SY"}, {0x6B, "quz", "BO"},
};

// ISO 3166 country and the nation's geographical id.
const struct {
  // Compared exactly and in upper case with the territory of a POSIX locale name.
  const char* country;
  GEOID id;
} kNations[] = {
    {"AT", 14},  {"AU", 12},  {"BE", 21},  {"BR", 32},  {"CA", 39},  {"CH", 223}, {"CN", 45},  {"CZ", 75},
    {"DE", 94},  {"DK", 61},  {"ES", 217}, {"FI", 77},  {"FR", 84},  {"GB", 242}, {"GR", 98},  {"HU", 109},
    {"IE", 68},  {"IN", 113}, {"IT", 118}, {"JP", 122}, {"KR", 134}, {"MX", 166}, {"NL", 176}, {"NO", 177},
    {"NZ", 183}, {"PL", 191}, {"PT", 193}, {"RU", 203}, {"SE", 221}, {"TR", 235}, {"UA", 241}, {"US", 244},
};

// Zero means that no override is set, so zero itself can't be forced as an answer.
std::atomic<GEOID> g_geoOverride{0};

// The locale's primary language; the user's or the system's for the two defaults.
WORD PrimaryOf(LCID locale) {
  // Both default locales have primary language 0, which is in no table entry, so they have to be
  // swapped for a real language before the primary part is taken. A locale of 0 is treated as the
  // user's.
  LANGID language = LANGIDFROMLCID(locale);
  if (locale == LOCALE_USER_DEFAULT || language == 0) language = GetUserDefaultLangID();
  if (locale == LOCALE_SYSTEM_DEFAULT) language = GetSystemDefaultLangID();
  return PRIMARYLANGID(language);
}

// Takes the territory between the underscore and any encoding or modifier: "de_AT.UTF-8" is cut to
// "de_AT", then to "AT", and gives 14. Names without a territory, such as "C", and countries
// outside the table give GEOID_NOT_AVAILABLE.
GEOID NationOfLocaleName(const char* name) {
  if (name == nullptr) return GEOID_NOT_AVAILABLE;
  std::string text(name);
  text = text.substr(0, text.find_first_of(".@"));
  size_t underscore = text.find('_');
  if (underscore == std::string::npos) return GEOID_NOT_AVAILABLE;
  std::string country = text.substr(underscore + 1);
  for (const auto& nation : kNations) {
    if (country == nation.country) return nation.id;
  }
  return GEOID_NOT_AVAILABLE;
}

}  // namespace

namespace qvp {

// Passing 0 removes the override and lets the environment decide again.
void SetUserGeoIdForTest(GEOID id) { g_geoOverride.store(id, std::memory_order_release); }

}  // namespace qvp

extern "C" {

// Follows the usual two-step use: cchData 0 returns the size needed with the terminator, and a
// second call fills the buffer. "kok" needs 4. Nothing is written when the buffer is too small.
int WINAPI GetLocaleInfoW(LCID Locale, LCTYPE LCType, LPWSTR lpLCData, int cchData) {
  if (cchData < 0 || (cchData > 0 && lpLCData == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WORD primary = PrimaryOf(Locale);
  const char* text = nullptr;
  for (const auto& entry : kIsoNames) {
    if (entry.primary == primary) {
      // The type is compared as a whole, so a value with extra flag bits matches neither name.
      if (LCType == LOCALE_SISO639LANGNAME) text = entry.language;
      if (LCType == LOCALE_SISO3166CTRYNAME) text = entry.country;
      break;
    }
  }
  // Covers both an unknown language and a type other than the two names.
  if (text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int needed = static_cast<int>(strlen(text)) + 1;
  if (cchData == 0) return needed;
  if (cchData < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (int i = 0; i < needed; ++i) lpLCData[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
  return needed;
}

// Asks the test override, then QV_USER_GEOID, then the locale variables. The first source that is
// set decides, even when its value is of no use.
GEOID WINAPI GetUserGeoID(GEOCLASS GeoClass) {
  if (GeoClass != GEOCLASS_NATION) return GEOID_NOT_AVAILABLE;
  GEOID fixed = g_geoOverride.load(std::memory_order_acquire);
  if (fixed != 0) return fixed;
  const char* configured = getenv("QV_USER_GEOID");
  if (configured != nullptr && *configured != 0) {
    char* end = nullptr;
    long id = strtol(configured, &end, 10);
    // The whole text must be a decimal number, so "94x" is refused. A malformed value ends the
    // search here and doesn't fall back to the locale variables.
    if (end != nullptr && *end == 0 && id > 0 && id <= 0x7FFFFFFF) return static_cast<GEOID>(id);
    return GEOID_NOT_AVAILABLE;
  }
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(variable);
    // The first variable with a value wins: LC_ALL=C hides LANG=de_DE and the nation is not
    // available.
    if (value != nullptr && *value != 0) return NationOfLocaleName(value);
  }
  return GEOID_NOT_AVAILABLE;
}

}  // extern "C"
