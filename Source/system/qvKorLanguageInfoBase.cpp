/*
 * Turns short hexadecimal texts into LANGIDs, either from the registry or from a caller. Both
 * getters go through ReadSiloLanguage, which opens a key below the silo root and hands the string
 * to LanguageFromText; 0 means no usable setting. AddUILanguage applies the same text check but
 * appends the result to a list shared by the module, under that list's lock.
 */
#include "qvKorLanguageInfoBase.h"

#include "qvCriticalSection.h"
#include "qvExceptionInfo.h"
#include "qvLockGuard.h"
#include "qvRegistry.h"
#include "qvSiloInfo.h"
#include "qvStringConvert.h"
#include "qvTrace.h"

namespace qv {

namespace {

// `lock` guards both other fields; `additions` grows with each successful append.
struct AddedLanguages {
  CCriticalSection lock;
  std::vector<LANGID> languages;
  UINT additions = 0;
};

// Destroyed with the module's other static objects, so that an unloaded module leaves none of it.
AddedLanguages& Added() {
  static AddedLanguages added;
  return added;
}

}  // namespace

// "%x" as swscanf reads it: blanks, a sign, an optional 0x, at least one hexadecimal digit.
bool CLanguageInfoBase::ScanHex(const WCHAR* text, unsigned& value) {
  const WCHAR* p = text;
  while (*p == TEXT(' ') || (*p >= TEXT('\t') && *p <= TEXT('\r'))) ++p;
  bool negative = false;
  if (*p == TEXT('+') || *p == TEXT('-')) negative = *p++ == TEXT('-');
  // The prefix is skipped only when a digit follows. "0xg" therefore parses as the single digit 0,
  // and "0x1F" as 0x1F.
  if (p[0] == TEXT('0') && (p[1] == TEXT('x') || p[1] == TEXT('X'))) {
    const WCHAR c = p[2];
    if ((c >= TEXT('0') && c <= TEXT('9')) || (c >= TEXT('a') && c <= TEXT('f')) || (c >= TEXT('A') && c <= TEXT('F')))
      p += 2;
  }
  unsigned v = 0;
  const WCHAR* digits = p;
  for (;; ++p) {
    unsigned d;
    if (*p >= TEXT('0') && *p <= TEXT('9'))
      d = *p - TEXT('0');
    else if (*p >= TEXT('a') && *p <= TEXT('f'))
      d = *p - TEXT('a') + 10;
    else if (*p >= TEXT('A') && *p <= TEXT('F'))
      d = *p - TEXT('A') + 10;
    else
      break;
    // Unsigned arithmetic wraps, so of more than eight digits the last eight count. Text after the
    // digits is ignored: "12zz" gives 0x12.
    v = v * 16 + d;
  }
  if (p == digits) return false;
  // `value` is written only on success; "-1" gives 0xFFFFFFFF.
  value = negative ? 0u - v : v;
  return true;
}

namespace {
// A hexadecimal text of at most 4 characters.
bool ShortHexText(const WCHAR* text, unsigned& value) {
  if (text == nullptr) return false;
  // Counting stops at five, so a long text is not walked to its end. Blanks, sign and prefix count
  // too: "0409" passes, "0x409" does not.
  size_t length = 0;
  while (text[length] != 0 && length <= 4) ++length;
  return length <= 4 && CLanguageInfoBase::ScanHex(text, value);
}
}  // namespace

LANGID CLanguageInfoBase::LanguageFromText(const WCHAR* text) {
  unsigned value = 0;
  return ShortHexText(text, value) ? static_cast<LANGID>(value & 0xFFFF) : 0;
}

namespace {

// The setting `value` of <silo root>`subKey` in `hive`; 0 when absent or not a language.
LANGID ReadSiloLanguage(HKEY hive, const WCHAR* subKey, const WCHAR* value) {
  CExceptionInfo info;
  try {
    const WCHAR* root = CSiloInfo::GetRegistryRoot();
    if (root == nullptr) {
      QV_TRACE_ERROR(1, TEXT("no silo registry root for %s"), value);
      return 0;
    }
    CStringW path(root);
    path += subKey;
    CRegistry key;
    if (!key.Open(hive, path.GetString(), KEY_READ | CSiloInfo::GetRegistryView())) return 0;
    WCHAR buffer[130] = {};  // 260 bytes
    DWORD size = sizeof(buffer);
    if (!key.QueryStringValue(value, buffer, &size)) return 0;
    return CLanguageInfoBase::LanguageFromText(buffer);
  }
  // An exception ends like an absent setting, with 0.
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return 0;
}

}  // namespace

LANGID CLanguageInfoBase::GetCurrentUILanguage() {
  return ReadSiloLanguage(HKEY_CURRENT_USER, TEXT("\\ResourceConfig"), TEXT("Current UI Language"));
}

LANGID CLanguageInfoBase::GetDefaultLanguage() {
  return ReadSiloLanguage(HKEY_LOCAL_MACHINE, TEXT("\\LanguageConfig"), TEXT("Default Language"));
}

BOOL CLanguageInfoBase::AddUILanguage(const WCHAR* hexText) {
  unsigned value = 0;
  if (!ShortHexText(hexText, value)) return FALSE;
  AddedLanguages& added = Added();
  CLockGuard guard(added.lock);
  CExceptionInfo info;
  try {
    // Duplicates and the value 0 are accepted. If the append throws, `additions` stays unchanged
    // and the caller gets FALSE.
    added.languages.push_back(static_cast<LANGID>(value));
    ++added.additions;
    return TRUE;
  }
  QV_CATCH_ALLOC(info)
  QV_TRACE_EXCEPTION(info);
  return FALSE;
}

}  // namespace qv
