// Finds the translated copy of a module below a base folder: one folder per language, named by the
// LANGID in hexadecimal, steered by "Langver.map", "maplngid.dat" and "fallback.dat".
#pragma once

#include <atlstr.h>
#include <windows.h>

#include <map>
#include <vector>

namespace qv {

class CResourceModuleLocatorBase {
 public:
  static bool FindResourceModule(const WCHAR* baseFolder, const WCHAR* moduleName, CStringW& path, LANGID* language);
  static bool FindByDefaultLanguages(const WCHAR* baseFolder, const WCHAR* moduleName, CStringW& path,
                                     LANGID* language);
  static bool TryLanguage(const WCHAR* baseFolder, const WCHAR* moduleName, LANGID language, CStringW& path);
  static LANGID MapLanguage(LANGID language, const WCHAR* baseFolder);
  static void LoadLanguageIdMap(const WCHAR* baseFolder);
  static void LoadLanguageVersionMap(const WCHAR* baseFolder);
  static bool GetLanguageVersionFolder(LANGID language, const WCHAR* baseFolder, CStringW& subfolder);
  static bool IsFolderLoaded(const WCHAR* baseFolder);
  static bool IsFolderLoadedLocked(const WCHAR* baseFolder);
  static bool BuildLanguagePath(const WCHAR* folder, const WCHAR* moduleName, LANGID language, CStringW& path);
  static bool BuildSubLanguagePath(const WCHAR* folder, const WCHAR* moduleName, LANGID language, CStringW& path);
  static bool FileExists(const WCHAR* path);

  // The three file formats, from the bytes read of each file.
  struct Redirection {
    LANGID language;
    CStringW subfolder;
  };
  // "Langver.map": the file's first bytes (up to 4000).
  static void ParseLanguageVersionMap(const BYTE* data, size_t size, std::vector<Redirection>& out);
  // "maplngid.dat": the whole file; the last pair for a language wins.
  static void ParseLanguageIdMap(const BYTE* data, size_t size, std::map<LANGID, LANGID>& out);
  // "fallback.dat": the whole file; 0 when it names no language.
  static LANGID ParseFallbackLanguage(const BYTE* data, size_t size);

  // Test seam: forgets every cache of the process.
  static void ResetForTest();
};

}  // namespace qv
