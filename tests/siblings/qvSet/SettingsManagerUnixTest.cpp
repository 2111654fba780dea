// What only the Linux build's tests reach: file modes, other processes started with fork, a
// crash by SIGKILL, and one SQLite library shared by the test and the settings library.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "BlockingVfs.h"
#include "SettingsTestSupport.h"
#include "qvWString.h"

namespace {

using namespace settingstest;

// Runs `body` in a child process and gives its exit status (the child never returns).
template <class Body>
int InChild(Body body) {
  pid_t child = fork();
  if (child == 0) {
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

class UnixSettings : public SettingsManagerTest {};

TEST_F(UnixSettings, TheProductStoreSurvivesAReopenInAnotherProcessAndItsFolderIsChecked) {
  {
    CObjectPtr<ISettingsManager> manager = Product();
    WriteDword(manager, TEXT("Dynamic\\QEL\\Settings\\ChromeMigration"), TEXT("ChromeLockwellMigrationDone"), 1);
  }
  EXPECT_EQ(m_library.GetObjectCount(), 0u);
  std::string folder = m_data.Path() + "/qvSet";
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((folder + "/settings.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another process reads it from the store.
  int status = InChild([&] {
    CObjectPtr<ISettingsManager> manager = Product();
    CObjectPtr<ISettingsKey> key;
    uint32_t value = 0;
    if (qv::Failed(manager->OpenKey(TEXT("Dynamic\\QEL\\Settings\\ChromeMigration"), key.Receive()))) return 1;
    if (qv::Failed(key->GetDWORD(TEXT("ChromeLockwellMigrationDone"), &value))) return 2;
    return value == 1 ? 0 : 3;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  // A settings folder that other users may write is not used.
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  CObjectPtr<ISettingsKey> key;
  EXPECT_EQ(Product()->OpenKey(TEXT("Dynamic"), key.Receive()), Result::AccessDenied);
}

TEST_F(UnixSettings, ACrashLosesOnlyTheCrashedProcessesUncommittedWrites) {
  int status = InChild([&] {
    CObjectPtr<ISettingsManager> manager = Product();
    CObjectPtr<ISettingsKey> done = Create(manager, TEXT("Crash\\Committed"));
    done->SetDWORD(TEXT("v"), 1);
    if (qv::Failed(manager->CommitKey(done))) return 1;
    CObjectPtr<ISettingsKey> pending = Create(manager, TEXT("Crash\\Pending"));
    pending->SetDWORD(TEXT("v"), 2);
    kill(getpid(), SIGKILL);
    return 2;
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  CObjectPtr<ISettingsManager> manager = Product();
  CObjectPtr<ISettingsKey> key;
  ASSERT_EQ(manager->OpenKey(TEXT("Crash\\Committed"), key.Receive()), Result::Ok);
  EXPECT_EQ(manager->OpenKey(TEXT("Crash\\Pending"), key.Receive()), SR::NotFound);
  WriteDword(manager, TEXT("Crash\\After"), TEXT("v"), 3);  // the store is still writable
}

TEST_F(UnixSettings, ProcessesWritingDifferentKeysLoseNothing) {
  constexpr int PROCESSES = 4;
  constexpr int COMMITS = 40;
  // The store exists before the writers start; no connection is carried into a child.
  WriteDword(Product(), TEXT("Shared"), TEXT("created"), 1);
  std::vector<pid_t> children;
  for (int p = 0; p < PROCESSES; ++p) {
    pid_t child = fork();
    if (child == 0) {
      CObjectPtr<ISettingsManager> own = Product();
      qv::WString path = TEXT("Shared\\Writer") + qv::WString(1, static_cast<WCHAR>(TEXT('0') + p));
      for (int i = 0; i < COMMITS; ++i) {
        CObjectPtr<ISettingsKey> key;
        if (qv::Failed(own->CreateKey(path.c_str(), key.Receive()))) _exit(1);
        qv::WString name = TEXT("v") + qv::WString(1, static_cast<WCHAR>(TEXT('0') + i / 10)) +
                           qv::WString(1, static_cast<WCHAR>(TEXT('0') + i % 10));
        if (qv::Failed(key->SetDWORD(name.c_str(), static_cast<uint32_t>(i))) || qv::Failed(own->CommitKey(key)))
          _exit(2);
      }
      _exit(0);
    }
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  CObjectPtr<ISettingsManager> manager = Product();
  for (int p = 0; p < PROCESSES; ++p) {
    qv::WString path = TEXT("Shared\\Writer") + qv::WString(1, static_cast<WCHAR>(TEXT('0') + p));
    CObjectPtr<ISettingsKey> key;
    ASSERT_EQ(manager->OpenKeyForRead(path.c_str(), key.Receive()), Result::Ok);
    CObjectPtr<qv::ISettingsValueEnum> values;
    ASSERT_EQ(key->EnumValues(values.Receive()), Result::Ok);
    int32_t count = 0;
    values->GetCount(&count);
    EXPECT_EQ(count, COMMITS);
  }
}

// A value another process commits into an absent key is read at once, through the key object that
// read it as absent, and the key's parents are found; so is a value it changes.
TEST_F(UnixSettings, AKeyAnotherProcessCommitsIsReadAtOnce) {
  const WCHAR* const path = TEXT("Dynamic\\QEL\\Settings\\Extension");
  // The store exists before the child starts; no connection is carried into it.
  WriteDword(Product(), TEXT("Shared"), TEXT("created"), 1);
  int go[2] = {-1, -1};
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    close(go[1]);
    char byte = 0;
    if (read(go[0], &byte, 1) != 1) _exit(1);
    CObjectPtr<ISettingsManager> own = Product();
    CObjectPtr<ISettingsKey> key;
    if (qv::Failed(own->CreateKey(path, key.Receive())) || qv::Failed(key->SetDWORD(TEXT("Count"), 5)) ||
        qv::Failed(own->CommitKey(key)))
      _exit(2);
    WriteDword(own, TEXT("Shared"), TEXT("created"), 7);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  close(go[0]);
  CObjectPtr<ISettingsManager> manager = Product();
  CObjectPtr<ISettingsKey> key = Create(manager, path);
  CObjectPtr<ISettingsKey> parent;
  uint32_t value = 0;
  CObjectPtr<ISettingsKey> shared = Create(manager, TEXT("Shared"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(key->GetDWORD(TEXT("Count"), &value), SR::NotFound) << i;
    EXPECT_EQ(manager->OpenKeyForRead(TEXT("Dynamic\\QEL"), parent.Receive()), SR::NotFound) << i;
    EXPECT_EQ(shared->GetDWORD(TEXT("created"), &value), Result::Ok) << i;
    EXPECT_EQ(value, 1u) << i;
  }
  // Nothing above returns early, so the child is always let go.
  EXPECT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(key->GetDWORD(TEXT("Count"), &value), Result::Ok);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(manager->OpenKeyForRead(TEXT("Dynamic\\QEL"), parent.Receive()), Result::Ok);
  EXPECT_EQ(shared->GetDWORD(TEXT("created"), &value), Result::Ok);
  EXPECT_EQ(value, 7u);
}

// A commit in progress (held inside its log's sync) holds up no reader of the store: neither one
// through the committing key itself nor one through a key of its own.
TEST_F(UnixSettings, ReadsDoNotWaitForACommitInProgress) {
  qvtest::CBlockingVfs& vfs = qvtest::CBlockingVfs::Instance();
  CObjectPtr<ISettingsManager> manager = Product();
  WriteDword(manager, TEXT("Dynamic\\QEL\\Settings\\Read"), TEXT("v"), 1);
  CObjectPtr<ISettingsKey> writing = Create(manager, TEXT("Dynamic\\QEL\\Settings\\Write"));
  ASSERT_EQ(writing->SetDWORD(TEXT("w"), 2), Result::Ok);
  vfs.Arm();
  auto commit = std::async(std::launch::async, [&] { return manager->CommitKey(writing); });
  ASSERT_TRUE(vfs.WaitEntered(std::chrono::seconds(60)));
  auto read = std::async(std::launch::async, [&] {
    CObjectPtr<ISettingsKey> key;
    uint32_t value = 0, pending = 0;
    bool ok = qv::Succeeded(manager->OpenKeyForRead(TEXT("Dynamic\\QEL\\Settings\\Read"), key.Receive())) &&
              qv::Succeeded(key->GetDWORD(TEXT("v"), &value)) && value == 1 &&
              qv::Succeeded(writing->GetDWORD(TEXT("w"), &pending)) && pending == 2;
    return ok;
  });
  const bool readInTime = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  vfs.Release();
  EXPECT_TRUE(readInTime) << "a read waited for the commit";
  EXPECT_EQ(commit.get(), Result::Ok);
  EXPECT_TRUE(read.get());
  CObjectPtr<ISettingsKey> key;
  uint32_t value = 0;
  ASSERT_EQ(manager->OpenKeyForRead(TEXT("Dynamic\\QEL\\Settings\\Write"), key.Receive()), Result::Ok);
  EXPECT_EQ(key->GetDWORD(TEXT("w"), &value), Result::Ok);
  EXPECT_EQ(value, 2u);
}

}  // namespace
