// The product's two language settings in the registry below the product silo.
#pragma once

#include <atlstr.h>
#include <windows.h>

namespace qv {

class CLanguageInfoBase {
 public:
  // "Current UI Language" of <silo root>\ResourceConfig (HKEY_CURRENT_USER), or 0.
  static LANGID GetCurrentUILanguage();
  // "Default Language" of <silo root>\LanguageConfig (HKEY_LOCAL_MACHINE), or 0.
  static LANGID GetDefaultLanguage();
  // A text of at most 4 characters that converts as hexadecimal joins the added languages.
  static BOOL AddUILanguage(const WCHAR* hexText);

  // "%x" as swscanf reads it: blanks, a sign, an optional 0x, at least one hexadecimal digit.
  static bool ScanHex(const WCHAR* text, unsigned& value);
  // The LANGID a setting's text carries: at most 4 characters, hexadecimal; else 0.
  static LANGID LanguageFromText(const WCHAR* text);
};

}  // namespace qv
