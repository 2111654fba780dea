// qvInstall on the platform layer: a fresh installation with everything the programs need and its
// registry files, made again from a copy of itself elsewhere.
#include <sys/stat.h>

#include <json/json.h>

#include <qvplatform/config.h>
#include <qvplatform/registry.h>

#include "ProgramTestSupport.h"
#include "UrlClassifier.h"
#include "qvSiloInfo.h"

namespace {

using namespace programs;

// Runs qvInstall as a program of its own and checks what it leaves on disk: the modules, the trust
// list, the registry file and the host manifest. Each test installs into a fresh folder, and the
// helpers read the files anew on every call, so they show the latest run. The last test also
// points this process's registry and silo lookup at such an installation, and has to put both back
// afterwards.
constexpr const char* kExtensionId = "abcdefghijklmnopabcdefghijklmnop";

// The registry file's text without its UTF-16 zero bytes: enough to look for names and values.
std::string RegistryText(const fs::path& root) {
  std::string bytes = ReadWhole(root / "registry" / "HKEY_LOCAL_MACHINE.reg");
  std::string narrow;
  for (char c : bytes) {
    // An ASCII character is stored as its own byte and a zero, so dropping the zeros leaves plain
    // text. Other characters, and a byte order mark, leave bytes that do not matter to a search
    // for ASCII names.
    if (c != '\0') narrow += c;
  }
  return narrow;
}

Json::Value Manifest(const fs::path& root) {
  Json::Value manifest;
  // A missing manifest gives empty text, on which the JSON reader throws, so the test fails here
  // and not at a later comparison.
  std::istringstream in(ReadWhole(root / "NativeMessagingHosts" / "com.korvane.qv_nmh.json"));
  in >> manifest;
  return manifest;
}

}  // namespace

TEST(Install, MakesAnInstallationWhoseCopyRunsAndInstallsAgain) {
  CFolder folder;
  const fs::path first = folder.Path() / "first";
  const fs::path extra = folder.Path() / "qvExtraModule.so";
  { std::ofstream(extra) << "a module of another part of the product"; }
  // The block above closes the stream, so the module's contents are on disk before qvInstall reads
  // them. The file lies outside the build's folder and gets in only through --module.
  ASSERT_EQ(RunInstall(first, {"--extension-id", kExtensionId, "--module", extra.string()}), 0);

  for (const char* file : {"bin/qvSvcChromiumPlugin.so", "bin/qvIPC.so", "bin/qvSet.so", "bin/qvVrTrst.so",
                           "bin/libqvplatform.so", "bin/qvNativeHost", "bin/qvInstall", "bin/trust.lst",
                           "bin/isolate.ini", "bin/install.lst", "bin/system/kernel32.so", "bin/system/advapi32.so",
                           "bin/qvExtraModule.so", "registry/HKEY_LOCAL_MACHINE.reg"}) {
    EXPECT_TRUE(fs::is_regular_file(first / file)) << file;
  }
  struct stat data {};
  ASSERT_EQ(stat((first / "data").c_str(), &data), 0);
  // The mask removes the file type bits from st_mode and leaves the permissions: 0700 is full
  // access for the owner and none for the others.
  EXPECT_EQ(data.st_mode & 0777, 0700u);  // per-user data: its user's alone

  const std::string trust = ReadWhole(first / "bin" / "trust.lst");
  // The spaces before the name and the newline after it make this match a whole name at the end of
  // a line, not part of a longer one.
  EXPECT_NE(trust.find("  qvIPC.so\n"), std::string::npos);
  EXPECT_NE(trust.find("  qvSvcChromiumPlugin.so\n"), std::string::npos);
  EXPECT_NE(trust.find("  qvExtraModule.so\n"), std::string::npos);
  EXPECT_NE(ReadWhole(first / "bin" / "isolate.ini").find("silo={"), std::string::npos);

  const std::string registry = RegistryText(first);
  // A .reg file doubles each backslash and the C++ literal doubles it again, so the value meant is
  // C:\bin. It names no folder of the host system, so it also holds for the copy made below.
  for (const char* value : {"\"QVROOTX64\"=\"C:\\\\bin\"", "\"INSTALLDIR64\"=\"C:\\\\bin\"", "\"CHROMEDIR\"=\"C:\\\\bin\"",
                            "\"EXTENSIONID\"=\"abcdefghijklmnopabcdefghijklmnop\""}) {
    EXPECT_NE(registry.find(value), std::string::npos) << value;
  }
  EXPECT_NE(registry.find("\\Quillon\\PathExpansionMap]"), std::string::npos);
  EXPECT_NE(registry.find("\\Browser Framework\\Chrome]"), std::string::npos);

  Json::Value manifest = Manifest(first);
  EXPECT_EQ(manifest["name"].asString(), "com.korvane.qv_nmh");
  EXPECT_EQ(manifest["type"].asString(), "stdio");
  EXPECT_FALSE(manifest["description"].asString().empty());
  EXPECT_EQ(manifest["path"].asString(), (first / "bin" / "qvNativeHost").string());
  ASSERT_EQ(manifest["allowed_origins"].size(), 1u);
  // Chrome writes an extension's origin with a closing slash, so the slash is part of the
  // comparison.
  EXPECT_EQ(manifest["allowed_origins"][0].asString(), std::string("chrome-extension://") + kExtensionId + "/");

  // A copy elsewhere runs on its own libraries: its qvInstall makes a third installation.
  const fs::path copy = folder.Path() / "copy";
  fs::copy(first, copy, fs::copy_options::recursive);
  const fs::path third = folder.Path() / "third";
  ASSERT_EQ(RunInstall(third, {}, copy / "bin" / "qvInstall"), 0);
  EXPECT_TRUE(fs::is_regular_file(third / "bin" / "qvSvcChromiumPlugin.so"));
  // A module added by --module belongs to that one installation. The copy has the file in its bin
  // folder, but an installation made from the copy does not list it.
  EXPECT_EQ(ReadWhole(third / "bin" / "trust.lst").find("qvExtraModule"), std::string::npos);
  Json::Value again = Manifest(third);
  EXPECT_EQ(again["path"].asString(), (third / "bin" / "qvNativeHost").string());
  // Without an extension id of its own: the default one, and none in the registry.
  EXPECT_EQ(again["allowed_origins"][0].asString(), "chrome-extension://bgiloekmnhdpcfajbgiokemnlhdpcjaf/");
  EXPECT_EQ(RegistryText(third).find("EXTENSIONID"), std::string::npos);
}

TEST(Install, InstallingOverAnInstallationKeepsItsData) {
  CFolder folder;
  const fs::path root = folder.Path() / "install";
  ASSERT_EQ(RunInstall(root), 0);
  { std::ofstream(root / "data" / "kept.txt") << "user data"; }
  // The second run uses another extension id. The manifest then proves that it really wrote the
  // installation again, while the data file stayed.
  ASSERT_EQ(RunInstall(root, {"--extension-id", kExtensionId}), 0);
  EXPECT_EQ(ReadWhole(root / "data" / "kept.txt"), "user data");
  EXPECT_EQ(Manifest(root)["allowed_origins"][0].asString(), std::string("chrome-extension://") + kExtensionId + "/");
}

// The browser model reads the search engines' host fragments from what the installation wrote, so
// that an in-page navigation of a result page runs; a fragment without its marker is no result.
TEST(Install, TheBrowserModelFindsTheSearchResultHostsOfAnInstallation) {
  CFolder folder;
  const fs::path root = folder.Path() / "install";
  ASSERT_EQ(RunInstall(root), 0);
  qvp::SetConfigFolder(qvp::ConfigKey::RegistryDir, (root / "registry").string());
  // Follows the change of folder, so that what was loaded from the earlier place is dropped and
  // the next read uses the installation's files.
  qvp::ResetRegistry();
  const std::string module = (root / "bin" / "qvSvcChromiumPlugin.dll").string();
  qv::CSiloInfo::ResetForTest();
  qv::CSiloInfo::SetModulePathForTest(qv::WString(module.begin(), module.end()).c_str());
  const UrlClassifier::SearchHosts hosts = UrlClassifier::ReadSearchHosts();
  qv::CSiloInfo::SetModulePathForTest(nullptr);
  qv::CSiloInfo::ResetForTest();
  // Goes back to the in-memory registry before the expectations, so later tests in this process do
  // not read this folder. The hosts are already held in a local variable.
  qvp::SetConfigFolder(qvp::ConfigKey::RegistryDir, ":memory:");
  qvp::ResetRegistry();

  for (const qv::WString& host : hosts) EXPECT_FALSE(host.empty());
  // Google and Bing each appear with a result page and with another page on the same host, so the
  // host alone must not be enough. Two of the addresses carry a # part, as an in-page navigation
  // leaves it.
  const struct {
    const WCHAR* url;
    bool result;
  } cases[] = {{TEXT("https://www.google.com/search?q=a#q=b"), true},
               {TEXT("https://www.google.com/maps"), false},
               {TEXT("https://search.yahoo.com/search?p=a#b"), true},
               {TEXT("https://www.bing.com/search?q=a"), true},
               {TEXT("https://www.bing.com/images"), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(UrlClassifier::IsSearchResultPage(c.url, hosts), c.result) << std::string(c.url, c.url + 30);
  }
}
