// The version record and files on the platform layer: the Windows version its seam configures,
// and ELF images with a version block of the test's making.
#include "qvVersionInfo.h"

#include "../../platform/loader/ImageWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include "qvWString.h"

namespace {

// The cases lie on either side of the borders: 5.1 is XP, 5.2 is neither XP nor as new as 6.0, and
// 6.0 itself counts as 6.0 or greater. The server answer follows the product type, not the number.
TEST(UnixWindowsVersion, ComparisonsFollowTheConfiguredVersion) {
  ASSERT_TRUE(qv::CWindowsVersion::Load());
  EXPECT_EQ(qv::CWindowsVersion::Get()->dwMajorVersion, 10u) << "10.0 unless configured";
  struct Case {
    DWORD major, minor;
    BYTE type;
    bool vista, xp, server;
  } cases[] = {{5, 1, VER_NT_WORKSTATION, false, true, false},
               {5, 2, VER_NT_SERVER, false, false, true},
               {6, 0, VER_NT_WORKSTATION, true, false, false}};
  for (const Case& c : cases) {
    // The version is changed after Load, so the comparisons have to follow the new one without
    // another Load.
    qvp::SetWindowsVersion(c.major, c.minor, 0, 0, c.type);
    EXPECT_EQ(qv::CWindowsVersion::IsVersionOrGreater(6, 0), c.vista) << c.major << "." << c.minor;
    EXPECT_EQ(qv::CWindowsVersion::IsWindowsXP(), c.xp) << c.major << "." << c.minor;
    EXPECT_EQ(qv::CWindowsVersion::IsServer(), c.server) << c.major << "." << c.minor;
  }
  // The configured version outlives this test, so it is set back to 10.0 for those that run later
  // in the same process.
  qvp::SetWindowsVersion(10, 0, 19045, 0, VER_NT_WORKSTATION);
}

}  // namespace

namespace {

// A module file whose version block has the given string tables and translations.
class VersionFileTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove(m_path); }

  // Builds the nested version block, wraps it in an ELF image and returns the path of the file.
  // Each table gets its key and one CompanyName. What is written between an Open and its Close
  // lies inside that block, so inner blocks are closed before outer ones and the root last. The
  // file name holds only the process id, so a second call replaces the first file.
  qv::WString Write(const std::vector<std::pair<qv::WString, qv::WString>>& tables,
                    const std::vector<uint32_t>& translations, bool withVarFileInfo) {
    qvtest::CBlockWriter w;
    std::vector<uint8_t> fixed(sizeof(VS_FIXEDFILEINFO), 0);
    VS_FIXEDFILEINFO info{};
    info.dwSignature = VS_FFI_SIGNATURE;
    // Version 7.8 is a mark by which a test can tell that the fixed information was read.
    info.dwFileVersionMS = 0x00070008;
    memcpy(fixed.data(), &info, sizeof(info));
    size_t root = w.Open(TEXT("VS_VERSION_INFO"), 0, sizeof(VS_FIXEDFILEINFO), fixed);
    size_t sfi = w.Open(TEXT("StringFileInfo"), 1, 0);
    for (const auto& [key, company] : tables) {
      size_t table = w.Open(key, 1, 0);
      w.String(TEXT("CompanyName"), company);
      w.Close(table);
    }
    w.Close(sfi);
    if (withVarFileInfo) {
      size_t vfi = w.Open(TEXT("VarFileInfo"), 1, 0);
      // Each translation takes four bytes. The copy is skipped for an empty list, whose data
      // pointer may be null.
      std::vector<uint8_t> pairs(translations.size() * 4);
      if (!pairs.empty()) memcpy(pairs.data(), translations.data(), pairs.size());
      // Closed at once, since Translation has a value but no blocks inside it.
      w.Close(w.Open(TEXT("Translation"), 0, static_cast<uint16_t>(pairs.size()), pairs));
      w.Close(vfi);
    }
    w.Close(root);
    std::vector<uint8_t> table = qvtest::VersionTable(w.Bytes());
    std::vector<uint8_t> image = qvtest::ImageWithResourceTable(table.data(), table.size());
    m_path = std::filesystem::temp_directory_path() / ("qvversion-" + std::to_string(GetCurrentProcessId()) + ".so");
    std::ofstream(m_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    const std::string narrow = m_path.string();
    return qv::WString(narrow.begin(), narrow.end());
  }
  std::filesystem::path m_path;
};

TEST_F(VersionFileTest, StringsComeFromTheFirstTranslationOnly) {
  // A translation has the language in its low half and the code page in its high half, while a
  // table's key has the language first: 0x04b00407 belongs to "040704b0". The English table comes
  // first in the file but German is the first translation, so "Deutsch" shows that the
  // translations decide and not the order of the tables.
  qv::WString file =
      Write({{TEXT("040904b0"), TEXT("English")}, {TEXT("040704b0"), TEXT("Deutsch")}}, {0x04b00407, 0x04b00409}, true);
  qv::CVersionInfo info;
  ASSERT_TRUE(info.Load(file.c_str()));
  EXPECT_EQ(qv::WString(info.GetString(qv::CVersionInfo::CompanyName)), TEXT("Deutsch"));
}

// The fixed information is read before the translations are looked for, so it stays available
// although the load reports failure. A missing Translation block and an empty one differ: only the
// missing one makes the load fail.
TEST_F(VersionFileTest, WithoutTranslationTableTheLoadFailsAfterTheFixedInformation) {
  qv::WString file = Write({{TEXT("040904b0"), TEXT("English")}}, {}, false);
  qv::CVersionInfo info;
  EXPECT_FALSE(info.Load(file.c_str()));
  EXPECT_EQ(info.GetFixedInfo().dwFileVersionMS, 0x00070008u);
  EXPECT_TRUE(info.GetString(qv::CVersionInfo::CompanyName).IsEmpty());

  file = Write({{TEXT("040904b0"), TEXT("English")}}, {}, true);  // an empty table: no strings, but loaded
  EXPECT_TRUE(info.Load(file.c_str()));
  EXPECT_TRUE(info.GetString(qv::CVersionInfo::CompanyName).IsEmpty());
}

}  // namespace
