// One hive shared by processes: a second, real process changes it while this one uses it.
#include "RegistryTestSupport.h"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

// Runs the writer program as a child process. It starts in the constructor, so it works alongside
// the test until Wait collects its exit code.
class CWriter {
 public:
  CWriter(const std::string& folder, std::vector<std::string> ops) {
    std::vector<std::string> args{QV_HIVE_WRITER, folder};
    args.insert(args.end(), ops.begin(), ops.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until posix_spawn
    // returns.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&m_pid, QV_HIVE_WRITER, nullptr, nullptr, argv.data(), environ), 0);
  }
  // Collects a child that the test did not wait for, for example after a failed ASSERT, before
  // TearDown removes the folder it writes to.
  ~CWriter() {
    if (m_pid > 0) Wait();
  }
  // The writer's exit code; a writer that does not end within a generous bound is killed (-1).
  int Wait() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running.
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(m_pid, SIGKILL);
        // A killed child still has to be collected, or it would remain as a zombie.
        waitpid(m_pid, &status, 0);
        m_pid = 0;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Tells the destructor that the child has been collected.
    m_pid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t m_pid = 0;
};

HKEY CreateKey(LPCWSTR path, DWORD options = 0) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  return key;
}

LSTATUS QueryNumber(HKEY key, LPCWSTR name, DWORD* number) {
  DWORD size = sizeof *number;
  return RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(number), &size);
}

// Any error ends the loop, so a failed enumeration shows up as absent names in the caller's
// checks.
std::set<std::basic_string<WCHAR>> ValueNames(HKEY key) {
  std::set<std::basic_string<WCHAR>> names;
  WCHAR name[256];
  for (DWORD index = 0;; ++index) {
    DWORD length = 256;
    if (RegEnumValueW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.insert(name);
  }
  return names;
}

DWORD SubKeyCount(HKEY key) {
  DWORD count = 0;
  EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  return count;
}

}  // namespace

using SharedHive = CRegistryFolder;

TEST_F(SharedHive, TwoProcessesWritingOneHiveKeepEachOthersChanges) {
  constexpr int kEach = 80;
  HKEY key = CreateKey(TEXT("Software\\Shared"));  // this process has read the hive before the other writes
  // The writer splits this at the colons and sets child0_0 to child0_79, plus a sub-key for each
  // tenth.
  CWriter writer(m_folder, {"many:Software\\Shared:child0_:" + std::to_string(kEach)});
  // Both processes rewrite the same hive in this loop. Saving from a stale copy would lose the
  // other's values.
  for (int i = 0; i < kEach; ++i) {
    std::basic_string<WCHAR> name = TEXT("parent_") + Wide(std::to_string(i));
    DWORD number = static_cast<DWORD>(i);
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&number), 4), ERROR_SUCCESS);
    if (i % 10 == 0) RegCloseKey(CreateKey((TEXT("Software\\Shared\\") + name).c_str()));
  }
  ASSERT_EQ(writer.Wait(), 0);

  auto check = [&](HKEY shared) {
    std::set<std::basic_string<WCHAR>> names = ValueNames(shared);
    // 80 values from each process make 160, and the 8 sub-keys from each make 16.
    EXPECT_EQ(names.size(), 2u * kEach);
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(names.count(TEXT("parent_") + Wide(std::to_string(i))), 1u) << i;
      EXPECT_EQ(names.count(TEXT("child0_") + Wide(std::to_string(i))), 1u) << i;
    }
    EXPECT_EQ(SubKeyCount(shared), 2u * kEach / 10);
  };
  check(key);  // the other process's changes are seen without opening anything again
  RegCloseKey(key);
  qvp::ResetRegistry();  // and they are in the file
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, TEXT("Software\\Shared"), 0, KEY_READ, &key), ERROR_SUCCESS);
  check(key);
  RegCloseKey(key);
}

TEST_F(SharedHive, ReadersSeeCommittedChangesAndKeepTheirVolatileKeys) {
  HKEY shared = CreateKey(TEXT("Software\\Shared"));
  HKEY doomed = CreateKey(TEXT("Software\\Doomed"));
  HKEY session = CreateKey(TEXT("Software\\Session"), REG_OPTION_VOLATILE);
  DWORD number = 7;
  ASSERT_EQ(RegSetValueExW(session, TEXT("Pid"), 0, REG_DWORD, reinterpret_cast<BYTE*>(&number), 4), ERROR_SUCCESS);
  // This lookup before the writer starts shows that the value is not there yet, so the later
  // success must come from noticing the other process's change.
  EXPECT_EQ(QueryNumber(shared, TEXT("FromChild"), &number), ERROR_FILE_NOT_FOUND);

  CWriter writer(m_folder, {"set:Software\\Shared:FromChild:42", "delete:Software\\Doomed"});
  ASSERT_EQ(writer.Wait(), 0);

  ASSERT_EQ(QueryNumber(shared, TEXT("FromChild"), &number), ERROR_SUCCESS);
  EXPECT_EQ(number, 42u);
  // The open handle learns that its key was deleted elsewhere, while a new open by path just finds
  // nothing.
  EXPECT_EQ(QueryNumber(doomed, TEXT("x"), &number), ERROR_KEY_DELETED);
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, TEXT("Software\\Doomed"), 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(QueryNumber(session, TEXT("Pid"), &number), ERROR_SUCCESS);  // volatile keys are this process's own
  EXPECT_EQ(number, 7u);

  // A change here keeps the other process's value and stores no volatile key.
  number = 1;
  ASSERT_EQ(RegSetValueExW(shared, TEXT("FromParent"), 0, REG_DWORD, reinterpret_cast<BYTE*>(&number), 4),
            ERROR_SUCCESS);
  std::string text = ReadHiveText("HKEY_CURRENT_USER");
  // 42 is written as hexadecimal 2a. Its presence shows that this process's own write kept the
  // other's value.
  EXPECT_NE(text.find("\"FromChild\"=dword:0000002a"), std::string::npos);
  EXPECT_NE(text.find("\"FromParent\"=dword:00000001"), std::string::npos);
  EXPECT_EQ(text.find("Doomed"), std::string::npos);
  EXPECT_EQ(text.find("Session"), std::string::npos);
  // The handle to the deleted key needs closing like the others.
  for (HKEY key : {shared, doomed, session}) RegCloseKey(key);
}
