/*
 * Tests the search for a language's resource module, and the settings and map files that steer it.
 * The fixture points the silo at a temp folder and drops the cached silo and locator state; a case
 * then writes its files and registry values and calls Find, which searches from the top of that
 * folder. The order expected is the product's own language, the user's, the system's, the default
 * one and last the one in the fallback file. A language becomes folders by its parts: 0x0C0A is
 * primary 0a and sub-language 03, so 0a/03. The parsers of the map files are also called directly
 * on bytes in memory.
 */
#include "LanguageTestSupport.h"
#include "SiloFolders.h"
#include "qvKorLanguageInfoBase.h"
#include "qvKorResourceModuleLocatorBase.h"
#include "qvPathExpansion.h"
#include "qvSiloInfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include "qvWString.h"
#include "../../support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using qv::CLanguageInfoBase;
using Locator = qv::CResourceModuleLocatorBase;

qv::WString Wide(const std::string& s) { return qv::WString(s.begin(), s.end()); }

// Needs a resolved silo, since the value goes below the silo's registry root; subKey starts with a
// backslash because it is joined straight to that root. A failed ASSERT returns from this helper
// only, so the calling test goes on without the value.
void SetLanguageValue(HKEY hive, const WCHAR* subKey, const WCHAR* name, const WCHAR* text) {
  ASSERT_NE(qv::CSiloInfo::GetRegistryRoot(), nullptr);
  qv::WString path = qv::WString(qv::CSiloInfo::GetRegistryRoot()) + subKey;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | qv::CSiloInfo::GetRegistryView(),
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  qv::WString value(text);
  // The size is in bytes and takes in the terminating null: "410" is four characters long here.
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
}

class LanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep the folders of test programs that run side by side
    // apart.
    m_base = fs::temp_directory_path() / ("qvlang-" + std::to_string(GetCurrentProcessId()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_base);
    fs::create_directories(m_base);
    m_wideBase = Wide(m_base.string());
    // The product silo on the base folder, with an isolate.ini above the module.
    qvtest::UseSiloFolders(m_base.string());
    Put("Program Files/Korvane/isolate.ini", "[isolation]\r\nsilo={0A1B2C3D-4E5F-6a7b-8c9d-0e1f2a3b4c5d}\r\n");
    fs::permissions(m_base / "Program Files/Korvane/isolate.ini", fs::perms::owner_read | fs::perms::owner_write);
    // The resets come after the folders and isolate.ini are in place, so that the first lookup of
    // the test reads these and not what an earlier test left cached.
    qv::CSiloInfo::ResetForTest();
    Locator::ResetForTest();
    langtest::UseUILanguages(0x040C, 0x0407);  // French user, German system
  }
  void TearDown() override {
    langtest::UseUILanguages(0, 0);
    qv::CSiloInfo::SetModulePathForTest(nullptr);
    qv::CSiloInfo::ResetForTest();
    qvp::ResetRegistry();
    // Last: a fresh private registry on Windows makes the known folders in the data folder again.
    testsupport::RemoveTempFolder(m_base);
  }
  // Makes the missing parent folders and replaces a file that is already there. Binary mode keeps
  // the bytes as given; text mode on Windows would turn "\n" into "\r\n" and so change the sizes
  // some cases depend on.
  void Put(const std::string& relative, const std::string& bytes) {
    fs::path p = m_base / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // The language found for "mod.loc" and the path below the base folder, "" when none.
  std::pair<LANGID, std::string> Find(const WCHAR* module = TEXT("mod.loc")) {
    CStringW path;
    // Starts at a value that no case expects, so a search that leaves it unset cannot pass for one
    // that found nothing, which gives 0.
    LANGID language = 0xFFFF;
    bool found = Locator::FindResourceModule(m_wideBase.c_str(), module, path, &language);
    qv::WString text(path.GetString());
    EXPECT_EQ(found, !text.empty());
    std::string relative(text.begin(), text.end());
    // Cuts off the base folder and the one separator after it, which leaves for example
    // 07\01\mod.loc.
    if (found) relative = relative.substr(m_base.string().size() + 1);
    return {language, relative};
  }
  fs::path m_base;
  qv::WString m_wideBase;
};

// The low ten bits of a language are its primary language and the bits above are the sub-language,
// each written in hex with at least two digits. 0x0523 splits into 0x123 and 1, which gives
// B\123\01\m. A primary language of 0 has no folder, so 0x0400 and 0 must both fail.
TEST_F(LanguageTest, FolderNamesFollowPrimaryAndSubLanguage) {
  struct Case {
    LANGID language;
    qv::WString path;
  } cases[] = {{0x0409, TEXT("B\\09\\01\\m")},
               {0x0009, TEXT("B\\09\\m")},
               {0x0404, TEXT("B\\04\\01\\m")},
               {0x0523, TEXT("B\\123\\01\\m")},
               {0x0123, TEXT("B\\123\\m")},
               {0x0400, TEXT("")},
               {0, TEXT("")}};
  for (const Case& c : cases) {
    CStringW path;
    // Below 0x400 the sub-language is 0, so those values go to the builder that makes the primary
    // folder alone.
    bool built = c.language < 0x400 ? Locator::BuildLanguagePath(TEXT("B"), TEXT("m"), c.language, path)
                                    : Locator::BuildSubLanguagePath(TEXT("B"), TEXT("m"), c.language, path);
    EXPECT_EQ(built, !c.path.empty()) << std::hex << c.language;
    if (built) {
      EXPECT_EQ(qv::WString(path.GetString()), c.path) << std::hex << c.language;
    }
  }
}

// The modules are added from the last place in the order to the first, so each new file has to win
// over all those before it. Nothing is reset between the searches: a found module must not be
// remembered in a way that hides a better one added later.
TEST_F(LanguageTest, SearchOrderIsProductThenUserSystemAndDefaultLanguage) {
  SetLanguageValue(HKEY_CURRENT_USER, TEXT("\\ResourceConfig"), TEXT("Current UI Language"), TEXT("410"));
  SetLanguageValue(HKEY_LOCAL_MACHINE, TEXT("\\LanguageConfig"), TEXT("Default Language"), TEXT("0c0a"));
  Put("0a/03/mod.loc", "spanish");
  // No folder exists yet for 0x0410, 0x040C or 0x0407, so the search gets as far as the default
  // language.
  EXPECT_EQ(Find(), std::make_pair(LANGID(0x0C0A), std::string("0a\\03\\mod.loc")));
  Put("07/01/mod.loc", "german");
  EXPECT_EQ(Find().first, 0x0407);
  Put("0c/01/mod.loc", "french");
  EXPECT_EQ(Find().first, 0x040C);
  Put("10/01/mod.loc", "italian");
  EXPECT_EQ(Find().first, 0x0410) << "the product's own language comes first";
  EXPECT_EQ(CLanguageInfoBase::GetCurrentUILanguage(), 0x0410);
  EXPECT_EQ(Find(TEXT("other.loc")), std::make_pair(LANGID(0), std::string()));
}

// The texts are read as hex. A leading blank or "0x" is accepted but counts towards the four
// characters, and "04090" with five gives 0, not a shortened 0x409.
TEST_F(LanguageTest, SettingTextsOfMoreThanFourCharactersCountAsAbsent) {
  struct Case {
    const WCHAR* text;
    LANGID language;
  } cases[] = {{TEXT("409"), 0x409}, {TEXT(" 409"), 0x409}, {TEXT("0x9"), 9},
               {TEXT("04090"), 0},   {TEXT("zz"), 0},       {TEXT(""), 0}};
  for (const Case& c : cases) EXPECT_EQ(CLanguageInfoBase::LanguageFromText(c.text), c.language);
  SetLanguageValue(HKEY_CURRENT_USER, TEXT("\\ResourceConfig"), TEXT("Current UI Language"), TEXT("04090"));
  EXPECT_EQ(CLanguageInfoBase::GetCurrentUILanguage(), 0);
  SetLanguageValue(HKEY_LOCAL_MACHINE, TEXT("\\LanguageConfig"), TEXT("Default Language"), TEXT("409"));
  EXPECT_EQ(CLanguageInfoBase::GetDefaultLanguage(), 0x409);
  // The registry value is still there; without isolate.ini, and with the cached silo dropped,
  // there is no silo root to find it under.
  fs::remove(m_base / "Program Files/Korvane/isolate.ini");
  qv::CSiloInfo::ResetForTest();
  EXPECT_EQ(CLanguageInfoBase::GetDefaultLanguage(), 0) << "no silo, no setting";
}

// The product's own language comes first whatever the system's are.
void UseProductLanguage(const WCHAR* text) {
  SetLanguageValue(HKEY_CURRENT_USER, TEXT("\\ResourceConfig"), TEXT("Current UI Language"), text);
}

TEST_F(LanguageTest, VersionMapRedirectsALanguageToASubfolderInBothEncodings) {
  UseProductLanguage(TEXT("40c"));
  // The first line for 40c wins over the later 40c=second, and blanks round the parts are dropped.
  // If the redirection were ignored, the German module in 07/01 could be found for the system's
  // language instead.
  Put("Langver.map", "\r\n  40c = alt\r\nnot a line\r\nzz=bad\r\n40c=second\r\n");
  Put("alt/0c/01/mod.loc", "x");
  Put("07/01/mod.loc", "x");
  EXPECT_EQ(Find().second, "alt\\0c\\01\\mod.loc");
  std::vector<Locator::Redirection> lines;
  std::string utf16("\xFF\xFE", 2);
  // A zero byte after each ASCII character makes little-endian UTF-16, as the two leading bytes
  // announce: '4' becomes 34 00. The last line has no line break and must still count.
  for (char c : std::string("407=de\r\n9=en")) utf16 += std::string(1, c) + std::string(1, '\0');
  Locator::ParseLanguageVersionMap(reinterpret_cast<const BYTE*>(utf16.data()), utf16.size(), lines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].language, 0x407);
  EXPECT_EQ(qv::WString(lines[0].subfolder.GetString()), TEXT("de"));
  EXPECT_EQ(lines[1].language, 9);
}

// Neither UI language has a module of its own, so only the pair 0c0a 0409 can lead the search to
// 09/01.
TEST_F(LanguageTest, LanguageIdMapSubstitutesALanguageWithoutModule) {
  langtest::UseUILanguages(0x0C0A, 0x0C0A);
  Put("maplngid.dat", "0c0a 0409,0407 0410");
  Put("09/01/mod.loc", "english");
  EXPECT_EQ(Find().first, 0x0409);
}

TEST_F(LanguageTest, LanguageIdMapOfTheSiloDataFolderComesFirst) {
  langtest::UseUILanguages(0x0C0A, 0x0C0A);
  Put("maplngid.dat", "0c0a 0409,");
  Put("09/01/mod.loc", "english");
  Put("07/01/mod.loc", "german");
  // The maps in the two folders send 0c0a to different languages, 0409 and 0407, and both modules
  // exist, so the language found tells which map was used.
  SetLanguageValue(HKEY_LOCAL_MACHINE, TEXT("\\Quillon\\PathExpansionMap"), TEXT("unused"),
                   TEXT(""));  // the map must exist
  qv::CSiloInfo::ResetForTest();
  const qv::WString siloData(qv::CSiloInfo::GetSiloDataFolder());
  ASSERT_FALSE(siloData.empty());
  // The silo's folder is a path as the code under test sees it; HostPath gives the one under which
  // the test can write the file.
  const fs::path folder = langtest::HostPath(siloData.c_str());
  fs::create_directories(folder);
  std::ofstream(folder / "maplngid.dat") << "0c0a 0407,";
  EXPECT_EQ(Find().first, 0x0407);
}

// A pair that ends with the text counts without a comma, as in the first case. A source that is
// not hex costs only its own pair, so 9 7 still follows zz, while a blank after a comma or a fifth
// character ends the parsing and keeps the pairs read so far.
TEST_F(LanguageTest, LanguageIdMapParsingKeepsItsQuirks) {
  struct Case {
    std::string text;
    std::map<LANGID, LANGID> table;
  } cases[] = {{"0c0a 0409", {{0x0C0A, 0x0409}}},
               {"0c0a 0409,0c0a 0407", {{0x0C0A, 0x0407}}},       // the last pair wins
               {"0c0a 0409,01234 0407", {{0x0C0A, 0x0409}}},      // five characters stop it
               {"0c0a 0409, 0407 0410,9 7", {{0x0C0A, 0x0409}}},  // a blank after ',' spoils the rest
               {"0c0a 0409,0407 0410\r\n", {{0x0C0A, 0x0409}}},   // the unterminated last pair is lost
               {"zz 0409,9 7", {{9, 7}}}};
  for (const Case& c : cases) {
    std::map<LANGID, LANGID> table;
    Locator::ParseLanguageIdMap(reinterpret_cast<const BYTE*>(c.text.data()), c.text.size(), table);
    EXPECT_EQ(table, c.table) << c.text;
  }
}

// The 8-byte map is a well-formed pair, so only its size can make it fail. The other two differ by
// one padding comma: 9 + 892 = 901 bytes are refused, 9 + 891 = 900 are read.
TEST_F(LanguageTest, LanguageIdMapOutsideItsSizeBoundsIsIgnored) {
  langtest::UseUILanguages(0x0C0A, 0x0C0A);
  Put("09/01/mod.loc", "english");
  Put("maplngid.dat", "c0a 409,");  // 8 bytes
  EXPECT_EQ(Find().first, 0);
  // Without the reset the next search could go on with what it kept of the map before.
  Locator::ResetForTest();
  Put("maplngid.dat", "0c0a 0409" + std::string(892, ','));  // 901 bytes
  EXPECT_EQ(Find().first, 0);
  Locator::ResetForTest();
  Put("maplngid.dat", "0c0a 0409" + std::string(891, ','));  // 900 bytes
  EXPECT_EQ(Find().first, 0x0409);
}

// 0x0816 is primary 16 and sub-language 2, hence 16/02; no other language in the search has a
// module. The UTF-16 text is split into pieces because "\xFE8" would be read as one hex escape and
// "\01" as one octal one, and it needs its length of 8 because of the zeros in it.
TEST_F(LanguageTest, FallbackFileNamesTheLastLanguage) {
  Put("16/02/mod.loc", "portuguese");
  struct Case {
    std::string content;
    LANGID found;
  } cases[] = {{"816\r\n", 0x0816},
               {std::string("\xFF\xFE"
                            "8\0"
                            "1\0"
                            "6\0",
                            8),
                0x0816},
               {"0", 0},
               {"816" + std::string(12, ' '), 0} /* 15 bytes */,
               {"", 0}};
  for (const Case& c : cases) {
    // There is no reset between the cases, so each search has to read the file anew.
    Put("fallback.dat", c.content);
    EXPECT_EQ(Find().first, c.found) << c.content;
  }
}

// Only a name without an extension is open to others: "mod" finds mod.dll, but "mod.exe" does not.
TEST_F(LanguageTest, ModuleNameWithoutExtensionMatchesAnyExtension) {
  UseProductLanguage(TEXT("40c"));
  Put("0c/01/mod.dll", "x");
  EXPECT_EQ(Find(TEXT("mod")).first, 0x040C);
  EXPECT_EQ(Find(TEXT("mod.exe")).first, 0);
  CStringW path;
  // A search that finds nothing sets the language to 0, but a null base folder is refused before
  // the outputs are written, so the 7 must stay.
  LANGID language = 7;
  EXPECT_FALSE(Locator::FindResourceModule(nullptr, TEXT("mod"), path, &language));
  EXPECT_EQ(language, 7) << "outputs untouched";
}

}  // namespace
