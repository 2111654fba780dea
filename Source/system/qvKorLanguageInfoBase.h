// The product's two language settings in the registry below the product silo.
#pragma once

#include <atlstr.h>
#include <windows.h>

#include <vector>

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
  // The setting `value` of `root`\`subKey` in `hive`, opened with KEY_READ | `view`; 0 when absent.
  static LANGID ReadLanguageValue(HKEY hive, const WCHAR* root, REGSAM view, const WCHAR* subKey, const WCHAR* value);

  // Where the silo's registry root and data folder are taken from; set by the silo settings or,
  // in tests, directly. Without a silo the settings read as 0.
  struct SiloAccess {
    bool (*getRegistryRoot)(CStringW& root) = nullptr;
    REGSAM (*getRegistryView)() = nullptr;
    bool (*getSiloDataFolder)(CStringW& folder) = nullptr;
  };
  static void SetSiloAccess(const SiloAccess& access);
  static SiloAccess GetSiloAccess();
};

}  // namespace qv
