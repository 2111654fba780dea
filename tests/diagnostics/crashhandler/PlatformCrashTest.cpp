// What only the platform layer's crash path has: a system folder that a test points elsewhere, a
// dump file made with the file modes, and faults that are signals.
#include "CrashTestSupport.h"

#include <qvplatform/config.h>

#include <csignal>
#include <fstream>

namespace {

using namespace crashtest;

class CSystemFolder {
 public:
  explicit CSystemFolder(const std::string& folder) : m_saved(qvp::GetConfigFolder(qvp::ConfigKey::SystemDir)) {
    qvp::SetConfigFolder(qvp::ConfigKey::SystemDir, folder);
  }
  ~CSystemFolder() { qvp::SetConfigFolder(qvp::ConfigKey::SystemDir, m_saved); }

 private:
  std::string m_saved;
};

using DbgHelpLibrary = Folder;

TEST_F(DbgHelpLibrary, MissingExportLeavesItsPointerNullButTheLoadStands) {
  CSystemFolder system(QV_PARTIAL_SYSTEM_DIR);
  qv::CDbgHelpLibrary lib;
  ASSERT_TRUE(lib.LoadFromSystemDirectory());
  ExpectPointers(lib, true, true, true, false, true, true);

  qv::CDbgHelpLibrary direct;
  EXPECT_FALSE(direct.Load(U16(std::string(QV_PARTIAL_SYSTEM_DIR) + "/DBGHELP.DLL").c_str()));
  EXPECT_TRUE(direct.IsLoaded());
}

TEST_F(DbgHelpLibrary, NoLibraryInTheSystemFolderTriesNoOtherFolder) {
  CSystemFolder system(m_dir.string());
  qv::CDbgHelpLibrary lib;
  EXPECT_FALSE(lib.LoadFromSystemDirectory());
  EXPECT_FALSE(lib.IsLoaded());
  ExpectPointers(lib, false, false, false, false, false, false);
}

TEST_F(DbgHelpLibrary, WritesADumpHereIntoAFileOnlyTheUserCanRead) {
  qv::CDbgHelpLibrary lib;
  ASSERT_TRUE(lib.LoadFromSystemDirectory());
  const fs::path path = m_dir / "here.dmp";
  std::ofstream(path) << "old";
  fs::permissions(path,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(lib.WriteDumpHere(U16(path.string()).c_str(), MiniDumpNormal));
  const qvtest::CMiniDump dump = ReadDump(path);
  ASSERT_EQ(dump.threads.size(), 1u);  // the platform's writer holds the calling thread alone
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

LONG WINAPI FaultingFilter(EXCEPTION_POINTERS*) {
  *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(0x60)) = 1;
  return EXCEPTION_EXECUTE_HANDLER;
}

// A fault while the crash path runs is not reported again: the process ends by the signal.
TEST(FaultFilter, AFaultInsideTheFilterTakesTheDefaultAction) {
  EXPECT_EXIT(
      {
        SetUnhandledExceptionFilter(FaultingFilter);
        *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(0x20)) = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
