// What only the Linux build's verifier has: file modes, owners and links that let other users
// change a module or its list, and the platform loader's own mapping of Windows paths.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include <qvplatform/loader.h>

#include "TrustTestSupport.h"

namespace {

using namespace trusttest;

class UnixTrustVerifierTest : public TrustVerifierTest {
 protected:
  void SetUp() override {
    TrustVerifierTest::SetUp();
    ASSERT_EQ(chmod(m_install.Path().c_str(), 0755), 0);
  }
  std::string AddModule(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    std::string path = TrustVerifierTest::AddModule(name, bytes);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string AddFolder(const std::string& name, mode_t mode = 0755) {
    std::string path = TrustVerifierTest::AddFolder(name);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  void WriteList(const std::string& text, mode_t mode = 0644) {
    TrustVerifierTest::WriteList(text);
    ASSERT_EQ(chmod(ListPath().c_str(), mode), 0);
  }
};

TEST_F(UnixTrustVerifierTest, TheWindowsFormOfAPathNamesTheSameFile) {
  std::string plugin = AddModule("qvPlugin.so", "plugin code");
  WriteList(Line("plugin code", "qvPlugin.so"));
  // The Windows form of the path names the same file, "name.dll" standing for "name.so" (outside
  // every drive it keeps its leading '/': "\tmp" would be rooted on the current drive).
  std::string windowsForm = plugin.substr(0, plugin.size() - 3) + ".DLL";
  for (size_t k = 1; k < windowsForm.size(); ++k) windowsForm[k] = windowsForm[k] == '/' ? '\\' : windowsForm[k];
  EXPECT_EQ(Verify(windowsForm), qv::TRUST_TRUSTED);
}

TEST_F(UnixTrustVerifierTest, AListOthersCouldWriteTrustsNothing) {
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
TEST_F(UnixTrustVerifierTest, ANameIsCheckedAsTheFileTheLoaderLoads) {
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
TEST_F(UnixTrustVerifierTest, AModuleOtherUsersCouldChangeIsRefused) {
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
TEST_F(UnixTrustVerifierTest, TheFileTheLoaderHoldsOpenIsTheFileChecked) {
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

// The build's own trust list can be changed by its owner alone.
TEST(UnixBuiltTrustList, IsWritableByItsOwnerOnly) {
  struct stat st {};
  std::string list = std::string(QVVRTRST_PATH).substr(0, std::string(QVVRTRST_PATH).find_last_of('/')) + "/trust.lst";
  ASSERT_EQ(stat(list.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
