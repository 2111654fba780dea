/*
 * Checks that CreateFileW on a pipe name connects to a Unix socket in the run folder. The fixture
 * points QV_IPC_DIR at a fresh temporary folder, Listen binds a socket where qvp::GetRunFilePath
 * puts the name, and Open acts as the client.
 */
#include <windows.h>
#include <qvplatform/runfolder.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

class PipeClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
    char pattern[] = "/tmp/qvpipeXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_folder = pattern;
    setenv("QV_IPC_DIR", (m_folder + "/run").c_str(), 1);
  }
  void TearDown() override {
    if (m_listener >= 0) close(m_listener);
    unsetenv("QV_IPC_DIR");
    std::filesystem::remove_all(m_folder);
  }
  void Listen(const std::basic_string<WCHAR>& name) {
    std::string path;
    // The fixture does not create the run folder, so this call has to, or bind below would fail.
    ASSERT_TRUE(qvp::GetRunFilePath(name, path));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    m_listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(m_listener, 0);
    ASSERT_EQ(bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Nothing calls accept; a client's connect completes from the backlog.
    ASSERT_EQ(listen(m_listener, 4), 0);
  }
  static HANDLE Open(const WCHAR* name) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
  }

  std::string m_folder;
  int m_listener = -1;
};

TEST_F(PipeClient, ConnectsToTheListenerOfItsNameInTheRunFolder) {
  Listen(TEXT("qvSet_{silo}"));
  // Pipe names compare without regard to case.
  HANDLE pipe = Open(TEXT("\\\\.\\QVSET_{SILO}"));
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_TRUE(CloseHandle(pipe));
}

TEST_F(PipeClient, NobodyListeningIsFileNotFound) {
  EXPECT_EQ(Open(TEXT("\\\\.\\qvSet_{silo}")), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  Listen(TEXT("qvSet_{silo}"));
  // Closing the socket leaves its file on disk. A name without a listener must still be reported
  // as not found.
  close(m_listener);
  // Keeps TearDown from closing the same descriptor twice.
  m_listener = -1;
  EXPECT_EQ(Open(TEXT("\\\\.\\qvSet_{silo}")), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(PipeClient, RefusedRunFolderIsAccessDenied) {
  std::filesystem::create_directories(m_folder + "/run");
  // A run folder that everyone may write to is refused, even though it exists.
  std::filesystem::permissions(m_folder + "/run", std::filesystem::perms::all);
  EXPECT_EQ(Open(TEXT("\\\\.\\qvSet_{silo}")), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
