// The code-signature verifier: trust lists of the tests' own, beside a copy of the library.
#include <sys/stat.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "SiblingLibrary.h"
#include "qvTrustVerifier.h"
#include "qvWString.h"

namespace {

using qv::CObjectPtr;
using qv::Result;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string Sha256Hex(const std::string& bytes) {
  hash_state state;
  sha256_init(&state);
  sha256_process(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  unsigned char digest[32];
  sha256_done(&state, digest);
  std::ostringstream text;
  for (unsigned char b : digest) text << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 0xF];
  return text.str();
}

qv::WString Wide(const std::string& text) { return qv::WString(text.begin(), text.end()); }

// A private install folder: a copy of the verifier, module files, and the trust list the test writes.
class TrustVerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_install.Path().empty());
    ASSERT_EQ(chmod(m_install.Path().c_str(), 0755), 0);
    m_verifierPath = m_install.Path() + "/qvVrTrst.so";
    WriteFile(m_verifierPath, ReadFile(QVVRTRST_PATH));
    m_library = std::make_unique<qvtest::CSiblingLibrary>(m_verifierPath);
    ASSERT_TRUE(m_library->IsLoaded()) << GetLastError();
    ASSERT_EQ(m_library->Create(qv::CLSID_TrustObject, qv::IID_ITrustObject, m_object), Result::Ok);
    ASSERT_EQ(m_verifier.QueryFrom(m_object, qv::IID_ITrustVerifier), Result::Ok);
  }

  // A module file with these bytes in the install folder (`name` may name a folder of it).
  std::string AddModule(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    std::string path = m_install.Path() + "/" + name;
    WriteFile(path, bytes);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  // A folder of the install folder.
  std::string AddFolder(const std::string& name, mode_t mode = 0755) {
    std::string path = m_install.Path() + "/" + name;
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  void WriteList(const std::string& text, mode_t mode = 0644) {
    std::string path = ListPath();
    WriteFile(path, text);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  std::string ListPath() const { return m_install.Path() + "/trust.lst"; }

  static std::string Line(const std::string& bytes, const std::string& name) {
    return Sha256Hex(bytes) + "  " + name + "\n";
  }

  uint32_t Verify(const std::string& path) {
    qv::WString wide = Wide(path);
    return m_verifier->VerifyFile(wide.c_str(), qv::TRUST_CHECK_MODULE);
  }

  qvtest::CTempFolder m_install;
  std::string m_verifierPath;
  std::unique_ptr<qvtest::CSiblingLibrary> m_library;
  CObjectPtr<qv::ITrustObject> m_object;
  CObjectPtr<qv::ITrustVerifier> m_verifier;
};

TEST_F(TrustVerifierTest, TrustsListedFilesOnly) {
  std::string plugin = AddModule("qvPlugin.so", "plugin code");
  std::string other = AddModule("qvOther.so", "other code");
  WriteList("# modules of this install\n" + Line("plugin code", "qvPlugin.so"));
  EXPECT_EQ(m_verifier->Ready(qv::TRUST_READY_QUERY), qv::TRUST_TRUSTED);
  EXPECT_EQ(Verify(plugin), qv::TRUST_TRUSTED);
  // The Windows form of the path names the same file, "name.dll" standing for "name.so" (outside
  // every drive it keeps its leading '/': "\tmp" would be rooted on the current drive).
  std::string windowsForm = plugin.substr(0, plugin.size() - 3) + ".DLL";
  for (size_t k = 1; k < windowsForm.size(); ++k) windowsForm[k] = windowsForm[k] == '/' ? '\\' : windowsForm[k];
  EXPECT_EQ(Verify(windowsForm), qv::TRUST_TRUSTED);

  EXPECT_EQ(Verify(other), qv::TRUST_NOT_TRUSTED);                               // not listed
  EXPECT_EQ(Verify(m_install.Path() + "/qvMissing.so"), qv::TRUST_NOT_TRUSTED);  // missing
  EXPECT_EQ(Verify(m_install.Path()), qv::TRUST_NOT_TRUSTED);                    // a folder
  EXPECT_EQ(m_verifier->VerifyFile(nullptr, qv::TRUST_CHECK_MODULE), qv::TRUST_NOT_TRUSTED);
  EXPECT_EQ(m_verifier->VerifyFile(Wide(plugin).c_str(), 2), qv::TRUST_NOT_TRUSTED);  // unknown check

  WriteFile(plugin, "plugin codE");  // tampered
  EXPECT_EQ(Verify(plugin), qv::TRUST_NOT_TRUSTED);
}

TEST_F(TrustVerifierTest, ADigestCountsUnderItsOwnNameUnlessTheOptionIsOff) {
  std::string renamed = AddModule("qvRenamed.so", "plugin code");
  WriteList(Line("plugin code", "qvPlugin.so"));
  EXPECT_EQ(Verify(renamed), qv::TRUST_NOT_TRUSTED);
  EXPECT_EQ(m_object->SetOption(false), Result::Ok);
  EXPECT_EQ(Verify(renamed), qv::TRUST_TRUSTED);
  EXPECT_EQ(m_object->SetOption(true), Result::Ok);
  EXPECT_EQ(Verify(renamed), qv::TRUST_NOT_TRUSTED);
}

TEST_F(TrustVerifierTest, AListOthersCouldWriteOrThatIsMalformedTrustsNothing) {
  std::string plugin = AddModule("qvPlugin.so", "plugin code");
  const std::string good = Line("plugin code", "qvPlugin.so");
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
  };
  const Case cases[] = {
      {"world-writable", good, 0646},
      {"group-writable", good, 0664},
      {"bad digest", "12345  qvPlugin.so\n" + good, 0644},
      {"one space", Sha256Hex("plugin code") + " qvPlugin.so\n", 0644},
      {"name with a folder", Sha256Hex("plugin code") + "  ../qvPlugin.so\n", 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteList(c.text, c.mode);
    EXPECT_EQ(Verify(plugin), qv::TRUST_NOT_TRUSTED);
  }
  WriteList(good);
  ASSERT_EQ(Verify(plugin), qv::TRUST_TRUSTED);

  // Replaceable by others: the folder is writable by them.
  ASSERT_EQ(chmod(m_install.Path().c_str(), 0777), 0);
  EXPECT_EQ(Verify(plugin), qv::TRUST_NOT_TRUSTED);
  ASSERT_EQ(chmod(m_install.Path().c_str(), 0755), 0);

  // A link in place of the list.
  std::string elsewhere = m_install.Path() + "/elsewhere.lst";
  ASSERT_EQ(rename(ListPath().c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), ListPath().c_str()), 0);
  EXPECT_EQ(Verify(plugin), qv::TRUST_NOT_TRUSTED);
  ASSERT_EQ(unlink(ListPath().c_str()), 0);
  EXPECT_EQ(Verify(plugin), qv::TRUST_NOT_TRUSTED);  // no list at all

  // Owned by another user (root can give it away).
  if (geteuid() == 0) {
    WriteList(good);
    ASSERT_EQ(chown(ListPath().c_str(), 54321, 54321), 0);
    EXPECT_EQ(Verify(plugin), qv::TRUST_NOT_TRUSTED);
  }
}

// "name.dll" is checked as the file the loader loads for it, "name.so": a listed "name.dll" beside
// that file does not vouch for it.
TEST_F(TrustVerifierTest, ANameIsCheckedAsTheFileTheLoaderLoads) {
  std::string listed = AddModule("qvSide.dll", "listed code");
  AddModule("qvSide.so", "unlisted code");
  WriteList(Line("listed code", "qvSide.dll"));
  EXPECT_EQ(Verify(listed), qv::TRUST_NOT_TRUSTED);
  WriteList(Line("unlisted code", "qvSide.so"));
  EXPECT_EQ(Verify(listed), qv::TRUST_TRUSTED);
}

// Whoever could change the module file, its folder or any folder above it, also through a link,
// could change the code: such a module is refused. A root-owned sticky folder (as /tmp, which holds
// the test's own folder) lets only an entry's owner replace it.
TEST_F(TrustVerifierTest, AModuleOtherUsersCouldChangeIsRefused) {
  const std::string code = "plugin code";
  WriteList(Line(code, "qvPlugin.so"));
  struct Case {
    const char* what;
    std::function<std::string()> make;  // the path to check
    uint32_t answer;
    bool rootOnly = false;
  };
  const Case cases[] = {
      {"own file and folders", [&] { return AddModule("qvPlugin.so", code); }, qv::TRUST_TRUSTED},
      {"group-writable file", [&] { return AddModule("qvPlugin.so", code, 0664); }, qv::TRUST_NOT_TRUSTED},
      {"world-writable file", [&] { return AddModule("qvPlugin.so", code, 0646); }, qv::TRUST_NOT_TRUSTED},
      {"group-writable folder",
       [&] {
         AddFolder("mods", 0775);
         return AddModule("mods/qvPlugin.so", code);
       },
       qv::TRUST_NOT_TRUSTED},
      {"world-writable folder two levels up",
       [&] {
         AddFolder("mods", 0757);
         AddFolder("mods/deep");
         return AddModule("mods/deep/qvPlugin.so", code);
       },
       qv::TRUST_NOT_TRUSTED},
      {"through a link to a world-writable folder",
       [&] {
         std::string open = AddFolder("open", 0777);
         AddModule("open/qvPlugin.so", code);
         EXPECT_EQ(symlink(open.c_str(), (m_install.Path() + "/mods").c_str()), 0);
         return m_install.Path() + "/mods/qvPlugin.so";
       },
       qv::TRUST_NOT_TRUSTED},
      {"a file link into a world-writable folder",
       [&] {
         AddFolder("open", 0777);
         std::string real = AddModule("open/qvPlugin.so", code);
         std::string link = m_install.Path() + "/qvPlugin.so";
         EXPECT_EQ(symlink(real.c_str(), link.c_str()), 0);
         return link;
       },
       qv::TRUST_NOT_TRUSTED},
      {"through a link to a safe folder",
       [&] {
         std::string safe = AddFolder("safe");
         AddModule("safe/qvPlugin.so", code);
         EXPECT_EQ(symlink(safe.c_str(), (m_install.Path() + "/mods").c_str()), 0);
         return m_install.Path() + "/mods/qvPlugin.so";
       },
       qv::TRUST_TRUSTED},
      {"root-owned sticky folder",
       [&] {
         AddFolder("shared", 01777);
         return AddModule("shared/qvPlugin.so", code);
       },
       qv::TRUST_TRUSTED, true},
      {"sticky folder of another user",
       [&] {
         std::string shared = AddFolder("shared", 01777);
         EXPECT_EQ(chown(shared.c_str(), 54321, 54321), 0);
         return AddModule("shared/qvPlugin.so", code);
       },
       qv::TRUST_NOT_TRUSTED, true},
      {"file of another user",
       [&] {
         std::string path = AddModule("qvPlugin.so", code);
         EXPECT_EQ(chown(path.c_str(), 54321, 54321), 0);
         return path;
       },
       qv::TRUST_NOT_TRUSTED, true},
      {"folder of another user",
       [&] {
         std::string mods = AddFolder("mods");
         std::string path = AddModule("mods/qvPlugin.so", code);
         EXPECT_EQ(chown(mods.c_str(), 54321, 54321), 0);
         return path;
       },
       qv::TRUST_NOT_TRUSTED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.rootOnly && geteuid() != 0) continue;  // only root can give a file away
    for (const char* name : {"qvPlugin.so", "mods", "open", "safe", "shared"}) {
      std::string command = "rm -rf '" + m_install.Path() + "/" + name + "'";
      ASSERT_EQ(system(command.c_str()), 0);
    }
    EXPECT_EQ(Verify(c.make()), c.answer);
  }
}

// The verifier reads the module file that the loader holds open on this thread, not what its path
// leads to by then; other threads read the path.
TEST_F(TrustVerifierTest, TheFileTheLoaderHoldsOpenIsTheFileChecked) {
  const std::string plugin = AddModule("qvPlugin.so", "plugin code");
  WriteList(Line("plugin code", "qvPlugin.so"));
  {
    qvp::CModuleFile file;
    ASSERT_TRUE(file.Open(Wide(plugin).c_str()));
    ASSERT_EQ(rename(AddModule("swap.so", "other code").c_str(), plugin.c_str()), 0);
    EXPECT_EQ(Verify(plugin), qv::TRUST_TRUSTED);
    uint32_t elsewhere = 0;
    std::thread([&] { elsewhere = Verify(plugin); }).join();
    EXPECT_EQ(elsewhere, qv::TRUST_NOT_TRUSTED);
  }
  EXPECT_EQ(Verify(plugin), qv::TRUST_NOT_TRUSTED);
  qvp::CModuleFile file;
  ASSERT_TRUE(file.Open(Wide(plugin).c_str()));
  ASSERT_EQ(rename(AddModule("swap.so", "plugin code").c_str(), plugin.c_str()), 0);
  EXPECT_EQ(Verify(plugin), qv::TRUST_NOT_TRUSTED);
}

TEST_F(TrustVerifierTest, AddressesAreCheckedThroughTheirModuleFile) {
  CObjectPtr<qv::IAddressTrustVerifier> addresses;
  ASSERT_EQ(m_library->Create(qv::CLSID_AddressTrustVerifier, qv::IID_IAddressTrustVerifier, addresses), Result::Ok);
  EXPECT_EQ(addresses->Ready(qv::TRUST_READY_QUERY), qv::TRUST_TRUSTED);
  EXPECT_EQ(addresses->Ready(2), 0u);

  void* inVerifier = m_library->CodeAddress();
  WriteList(Line(ReadFile(m_verifierPath), "qvVrTrst.so"));
  EXPECT_EQ(addresses->VerifyAddress(inVerifier, qv::TRUST_CHECK_MODULE), qv::TRUST_TRUSTED);
  // The test program is in no list; no module holds null.
  EXPECT_EQ(addresses->VerifyAddress(reinterpret_cast<void*>(&ReadFile), qv::TRUST_CHECK_MODULE),
            qv::TRUST_NOT_TRUSTED);
  EXPECT_EQ(addresses->VerifyAddress(nullptr, qv::TRUST_CHECK_MODULE), qv::TRUST_NOT_TRUSTED);
  WriteList(Line("something else", "qvVrTrst.so"));
  EXPECT_EQ(addresses->VerifyAddress(inVerifier, qv::TRUST_CHECK_MODULE), qv::TRUST_NOT_TRUSTED);
}

TEST_F(TrustVerifierTest, ObjectsAnswerTheirInterfacesAndAreCounted) {
  CObjectPtr<qv::ITrustObject> primary;
  EXPECT_EQ(primary.QueryFrom(m_verifier, qv::PRIMARY_INTERFACE_ID), Result::Ok);
  EXPECT_EQ(primary.Get(), m_object.Get());
  CObjectPtr<qv::IAddressTrustVerifier> none;
  EXPECT_EQ(none.QueryFrom(m_object, qv::IID_IAddressTrustVerifier), Result::NoInterface);
  qv::IObject* factory = nullptr;
  EXPECT_EQ(m_library->GetFactory(qv::IID_ITrustVerifier, &factory), Result::InvalidArgument);
  EXPECT_EQ(m_library->GetObjectCount(), 1u);
  primary.Release();
  m_verifier.Release();
  m_object.Release();
  EXPECT_EQ(m_library->GetObjectCount(), 0u);
}

// The build's own trust list covers the modules it built, beside them in the bin folder.
TEST(BuiltTrustList, CoversTheBuiltSiblings) {
  qvtest::CSiblingLibrary library(QVVRTRST_PATH);
  ASSERT_TRUE(library.IsLoaded()) << GetLastError();
  CObjectPtr<qv::ITrustVerifier> verifier;
  ASSERT_EQ(library.Create(qv::CLSID_TrustObject, qv::IID_ITrustVerifier, verifier), Result::Ok);
  for (const char* module : {QVSET_PATH, QVVRTRST_PATH}) {
    SCOPED_TRACE(module);
    qv::WString path = Wide(module);
    EXPECT_EQ(verifier->VerifyFile(path.c_str(), qv::TRUST_CHECK_MODULE), qv::TRUST_TRUSTED);
  }
  struct stat st {};
  std::string list = std::string(QVVRTRST_PATH).substr(0, std::string(QVVRTRST_PATH).find_last_of('/')) + "/trust.lst";
  ASSERT_EQ(stat(list.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
