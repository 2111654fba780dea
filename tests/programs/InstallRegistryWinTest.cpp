// An installation on Windows writes into the system's registry: its silo's values naming its
// folders by their full paths, a silo of its own that it keeps when made again, and the host
// manifest registered where Chrome looks for it. Made in-process on a private registry.
#include <windows.h>

#include <gtest/gtest.h>

#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Installation.h"
#include "PrivateRegistryWin.h"
#include "qvSiloInfo.h"
#include "qvWString.h"

namespace {

namespace fs = std::filesystem;

// Makes installations in-process from a tiny source folder, then compares what they left in the
// registry, in isolate.ini and in the host manifest. Each test has a private registry and a
// temporary folder named after the process id and the test, so parallel runs do not meet.
// Install() remembers the silo root the installer reports, while Silo() reads the name from the
// file on disk, so that one can be checked against the other.
constexpr const char* kExtensionId = "abcdefghijklmnopabcdefghijklmnop";
constexpr const WCHAR* kHostKey = TEXT("Software\\Google\\Chrome\\NativeMessagingHosts\\com.korvane.qv_nmh");

std::string ReadWhole(const fs::path& path) {
  // Binary mode keeps line ends as they are written. A file that cannot be opened gives an empty
  // string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A string value, or "(none)".
qv::WString StringValue(HKEY root, const qv::WString& key, const WCHAR* name, REGSAM view = 0) {
  HKEY opened = nullptr;
  // The view flag goes into the access mask. With KEY_WOW64_32KEY a 64-bit test reads the 32-bit
  // view, where the installation's machine values are expected.
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS) return TEXT("(none)");
  WCHAR value[1024] = {};
  // The size offered is 2046 of the buffer's 2048 bytes. The last character stays zero, so the
  // text is terminated even if the stored value is not. A longer value makes the query fail and
  // gives "(none)".
  DWORD size = sizeof value - sizeof(WCHAR), type = 0;
  const LSTATUS status = RegQueryValueExW(opened, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(opened);
  return status == ERROR_SUCCESS && type == REG_SZ ? qv::WString(value) : qv::WString(TEXT("(none)"));
}

// Cuts each UTF-16 unit to one byte, so it suits ASCII text such as silo names and extension ids.
std::string Narrow(const qv::WString& text) { return std::string(text.begin(), text.end()); }

class InstallRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so nothing is installed unless
    // the private registry is ready.
    ASSERT_TRUE(m_registry.IsReady());
    m_dir = fs::temp_directory_path() / ("qv_install_" + std::to_string(GetCurrentProcessId()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id and test name may have left.
    fs::remove_all(m_dir);
    // The build's output folder in small: a content list, its files and the trust list.
    fs::create_directories(m_dir / "source");
    for (const char* file : {"qvSvcChromiumPlugin.dll", "qvNativeHost.exe"})
      std::ofstream(m_dir / "source" / file) << file;
    std::ofstream(m_dir / "source" / "install.lst") << "qvSvcChromiumPlugin.dll\nqvNativeHost.exe\n";
    std::ofstream(m_dir / "source" / "trust.lst") << "00  qvSvcChromiumPlugin.dll\n";
  }
  void TearDown() override { fs::remove_all(m_dir); }

  bool Install(const fs::path& root, const std::string& extensionId = {}) {
    qvinstall::CInstallOptions options;
    options.root = root;
    options.extensionId = extensionId;
    qvinstall::CInstallation installation(m_dir / "source", options);
    // Taken before Make(), so the root is known even when the installation fails.
    m_siloRoot = installation.SiloRoot();
    return installation.Make();
  }
  // The silo the installation at `root` names in its isolate.ini.
  static std::string Silo(const fs::path& root) {
    const std::string text = ReadWhole(root / "bin" / "isolate.ini");
    const size_t at = text.find("silo=");
    // Skips the 5 characters of "silo=" and takes a GUID in braces: 32 digits, 4 hyphens and 2
    // braces make 38. A file without the entry gives an empty string.
    return at == std::string::npos ? std::string() : text.substr(at + 5, 38);
  }

  programs::CPrivateRegistry m_registry;
  fs::path m_dir;
  // The root of the latest Install() call only. After first, second and first again, it is the
  // first installation's.
  qv::WString m_siloRoot;
};

TEST_F(InstallRegistry, WritesTheSilosValuesWithTheInstallationsFullPaths) {
  const fs::path root = m_dir / "install";
  ASSERT_TRUE(Install(root, kExtensionId));
  const std::string silo = Silo(root);
  ASSERT_EQ(silo.size(), 38u);
  EXPECT_EQ(Narrow(m_siloRoot), "Software\\Korvane\\Isolation\\" + silo);
  const qv::WString bin = root.wstring() + TEXT("\\bin");
  for (const WCHAR* name : {TEXT("QVROOTX64"), TEXT("INSTALLDIR64"), TEXT("CHROMEDIR")}) {
    EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, m_siloRoot + TEXT("\\Quillon\\PathExpansionMap"), name, KEY_WOW64_32KEY),
              bin)
        << Narrow(name);
  }
  const qv::WString chrome = m_siloRoot + TEXT("\\Browser Framework\\Chrome");
  EXPECT_EQ(Narrow(StringValue(HKEY_LOCAL_MACHINE, chrome, TEXT("EXTENSIONID"), KEY_WOW64_32KEY)), kExtensionId);
  EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, chrome, TEXT("SearchResultHost3"), KEY_WOW64_32KEY), TEXT("www.bing.com"));
}

// A module of the installation takes its silo from the installation's isolate.ini: the file's
// access (its user alone writes it, besides the system's own accounts) passes the silo's check.
TEST_F(InstallRegistry, TheInstallationsModulesFindItsSilo) {
  const fs::path root = m_dir / "install";
  ASSERT_TRUE(Install(root));
  const qv::WString module = (root / "bin" / "qvSvcChromiumPlugin.dll").wstring();
  // Drops a silo found earlier in this process. The path set next makes the lookup act for the
  // installed module instead of the test program.
  qv::CSiloInfo::ResetForTest();
  qv::CSiloInfo::SetModulePathForTest(module.c_str());
  const WCHAR* silo = qv::CSiloInfo::GetSiloName();
  // Copied into a string before the state is reset, so the comparison does not depend on the
  // pointer from GetSiloName.
  const std::string found = silo != nullptr ? Narrow(silo) : "(none)";
  qv::CSiloInfo::SetModulePathForTest(nullptr);
  qv::CSiloInfo::ResetForTest();
  EXPECT_EQ(found, Silo(root));
}

TEST_F(InstallRegistry, RegistersTheHostManifestWhereChromeLooksForIt) {
  const fs::path root = m_dir / "install";
  ASSERT_TRUE(Install(root));
  // A null name reads the key's default value, which is where Chrome expects the path of the host
  // manifest.
  const qv::WString manifestFile = StringValue(HKEY_CURRENT_USER, kHostKey, nullptr);
  EXPECT_EQ(fs::path(manifestFile), root / "NativeMessagingHosts" / "com.korvane.qv_nmh.json");
  Json::Value manifest;
  std::istringstream(ReadWhole(fs::path(manifestFile))) >> manifest;
  EXPECT_EQ(manifest["name"].asString(), "com.korvane.qv_nmh");
  EXPECT_EQ(fs::path(manifest["path"].asString()), root / "bin" / "qvNativeHost.exe");
  // The manifest's path must also lead to a real file, which shows that the host program was
  // copied to bin.
  EXPECT_TRUE(fs::is_regular_file(manifest["path"].asString()));
}

TEST_F(InstallRegistry, EachInstallationHasASiloOfItsOwnAndKeepsItWhenMadeAgain) {
  const fs::path first = m_dir / "first", second = m_dir / "second";
  ASSERT_TRUE(Install(first));
  ASSERT_TRUE(Install(second));
  const std::string silo = Silo(first);
  EXPECT_NE(silo, Silo(second));
  // Made again with a different option, the extension id, so the silo has to come from the
  // existing installation and not from equal arguments.
  ASSERT_TRUE(Install(first, kExtensionId));
  EXPECT_EQ(Silo(first), silo);
  // The second installation's values stand beside the first's.
  EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, m_siloRoot + TEXT("\\Quillon\\PathExpansionMap"), TEXT("QVROOTX64"),
                        KEY_WOW64_32KEY),
            first.wstring() + TEXT("\\bin"));
  // By now m_siloRoot belongs to the first installation again, so the second one's root is built
  // from its own isolate.ini.
  const std::string secondSilo = Silo(second);
  const qv::WString secondRoot =
      TEXT("Software\\Korvane\\Isolation\\") + qv::WString(secondSilo.begin(), secondSilo.end());
  EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, secondRoot + TEXT("\\Quillon\\PathExpansionMap"), TEXT("QVROOTX64"),
                        KEY_WOW64_32KEY),
            second.wstring() + TEXT("\\bin"));
}

}  // namespace
