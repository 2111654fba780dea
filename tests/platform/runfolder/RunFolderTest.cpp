// The run folder: where it is, how it is made and which folders are refused; socket file names.
#include <qvplatform/config.h>
#include <qvplatform/runfolder.h>
#include <qvplatform/trace.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives each test a new directory under /tmp and an unset QV_IPC_DIR, so neither the caller's
// environment nor an earlier test decides which folder is used.
class RunFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qv_runfolder_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_root = pattern;
    unsetenv("QV_IPC_DIR");
  }
  void TearDown() override {
    unsetenv("QV_IPC_DIR");
    // The owner gets full rights back first, because rm cannot empty a folder that its owner may
    // not write or search.
    std::string command = "chmod -R u+rwx '" + m_root + "' && rm -rf '" + m_root + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  // lstat describes a symbolic link itself instead of its target. The mask 07777 keeps the set-id
  // and sticky bits, so a comparison with 0700 also fails when one of those is set.
  static mode_t Mode(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::string m_root;
};

TEST_F(RunFolderTest, IpcDirWinsAndIsCreatedPrivate) {
  std::string wanted = m_root + "/a/b/run";
  // Neither a nor b exists yet, so the parents must be created too. The added slash must not show
  // up in the returned path.
  setenv("QV_IPC_DIR", (wanted + "/").c_str(), 1);
  std::string folder;
  ASSERT_TRUE(qvp::GetRunFolder(folder));
  EXPECT_EQ(folder, wanted);
  EXPECT_EQ(Mode(wanted), 0700u);
}

TEST_F(RunFolderTest, DefaultIsRunInTheDataFolder) {
  std::string saved = qvp::GetConfigFolder(qvp::ConfigKey::DataDir);
  qvp::SetConfigFolder(qvp::ConfigKey::DataDir, m_root + "/data");
  std::string folder;
  BOOL ok = qvp::GetRunFolder(folder);
  // The data folder is a process-wide setting. It is put back before the first ASSERT, since a
  // failing ASSERT leaves the test at once.
  qvp::SetConfigFolder(qvp::ConfigKey::DataDir, saved);
  ASSERT_TRUE(ok);
  EXPECT_EQ(folder, m_root + "/data/run");
  EXPECT_EQ(Mode(folder), 0700u);
}

// Read access for others is repaired, 0755 becoming 0700, whereas write access for others makes
// the folder refused in the next test.
TEST_F(RunFolderTest, OwnFolderReadableByOthersIsClosedToThem) {
  std::string wanted = m_root + "/run";
  ASSERT_EQ(mkdir(wanted.c_str(), 0755), 0);
  // mkdir's mode is reduced by the umask; chmod sets exactly 0755.
  ASSERT_EQ(chmod(wanted.c_str(), 0755), 0);
  setenv("QV_IPC_DIR", wanted.c_str(), 1);
  std::string folder;
  ASSERT_TRUE(qvp::GetRunFolder(folder));
  EXPECT_EQ(Mode(wanted), 0700u);
}

TEST_F(RunFolderTest, RefusedFoldersFailWithAccessDeniedAndATrace) {
  // make builds one kind of refused path. It is a plain function pointer, so the lambdas cannot
  // capture and get the root as an argument.
  struct Case {
    const char* what;
    void (*make)(const std::string& root, const std::string& path);
  };
  const Case cases[] = {
      {"symbolic link",
       [](const std::string& root, const std::string& path) {
         std::string target = root + "/target";
         ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
         ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
       }},
      {"writable by the group",
       [](const std::string&, const std::string& path) {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         ASSERT_EQ(chmod(path.c_str(), 0770), 0);
       }},
      {"writable by others",
       [](const std::string&, const std::string& path) {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         ASSERT_EQ(chmod(path.c_str(), 01777), 0);
       }},
      {"not a folder",
       [](const std::string&, const std::string& path) {
         FILE* file = fopen(path.c_str(), "w");
         ASSERT_NE(file, nullptr);
         fclose(file);
       }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The running index gives the cases separate paths, /run0, /run1 and so on, so what one leaves
    // behind does not disturb the next.
    std::string path = m_root + "/run" + std::to_string(index++);
    c.make(m_root, path);
    setenv("QV_IPC_DIR", path.c_str(), 1);
    qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
    std::string folder = "untouched", file;
    SetLastError(0);
    EXPECT_FALSE(qvp::GetRunFolder(folder));
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // A plain file may fail with any nonzero error; the other three cases must report
    // ERROR_ACCESS_DENIED.
    if (std::string(c.what) != "not a folder") {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    // On failure the output string keeps its former value.
    EXPECT_EQ(folder, "untouched");
    EXPECT_FALSE(qvp::GetRunFilePath(TEXT("name"), file));
    EXPECT_TRUE(capture.Contains("run folder refused"));
  }
}

TEST_F(RunFolderTest, FolderOfAnotherUserIsRefused) {
  // Giving a file to another user takes root. With mode 0700 the owner is the only thing left to
  // object to.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  std::string path = m_root + "/run";
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  setenv("QV_IPC_DIR", path.c_str(), 1);
  std::string folder;
  EXPECT_FALSE(qvp::GetRunFolder(folder));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(RunFileNameTest, NamesThatWindowsTakesForOneObjectShareAFile) {
  struct Case {
    std::basic_string<WCHAR> a, b;
    bool same;
  };
  const Case cases[] = {
      {TEXT("IPCChannel_NativeHost"), TEXT("ipcchannel_nativehost"), true},
      {TEXT("\\\\.\\pipe\\Name"), TEXT("\\\\.\\PIPE\\NAME"), true},
      {TEXT("\u00e9t\u00e9"), TEXT("\u00c9T\u00c9"), true},  // Latin-1
      {TEXT("\u03b1\u03b2"), TEXT("\u0391\u0392"), true},    // Greek
      {TEXT("\u0434\u0430"), TEXT("\u0414\u0410"), true},    // Cyrillic
      {TEXT("channel"), TEXT("channel2"), false},
      {TEXT("channel"), TEXT("channe1"), false},
      {TEXT(""), TEXT("a"), false},
  };
  for (const Case& c : cases) {
    // The label is cut to one byte per character; the comparison below uses the full names.
    SCOPED_TRACE(std::string(c.a.begin(), c.a.end()));
    EXPECT_EQ(qvp::GetRunFileName(c.a) == qvp::GetRunFileName(c.b), c.same);
  }
}

TEST(RunFileNameTest, AnyNameGivesAShortPlainFileName) {
  std::basic_string<WCHAR> longName(5000, TEXT('x'));
  longName += TEXT("/../\\:*");
  for (const std::basic_string<WCHAR>& name :
       {std::basic_string<WCHAR>(), longName, std::basic_string<WCHAR>(TEXT("a/b"))}) {
    std::string file = qvp::GetRunFileName(name);
    // The length is the same for an empty name and for one of over 5000 characters: 35, which is 3
    // for "qv-" plus 32. The next check admits only the characters of that prefix and lower-case
    // hex digits, so no separator can get through.
    EXPECT_EQ(file.size(), 35u);
    EXPECT_EQ(file.find_first_not_of("qv-0123456789abcdef"), std::string::npos) << file;
  }
}

}  // namespace
