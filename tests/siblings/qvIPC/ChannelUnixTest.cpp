// What only the Unix-socket transport has: the run folder, socket files, other users and other
// processes started with fork and posix_spawn.
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <qvplatform/runfolder.h>

#include "IpcFrame.h"
#include "IpcTestSupport.h"
#include "qvTrace.h"
#include "qvWString.h"

// Plays the other side of the library's channels by hand and checks what the library does about
// it. The UnixChannel fixture adds the run folder and the path of a channel's socket file to the
// shared manager. Peers are raw sockets in this process, forked children, or this binary started
// again with a filter for one test. Results come back as HRESULTs, child exit codes, recorded
// deliveries and captured traces. Clients and servers have to be released before the shared
// TearDown, which expects the library to hold no object.
extern char** environ;

namespace {

using namespace ipctest;
using qv::CObjectPtr;

const WCHAR* const NAME = TEXT("IPCChannel_Test_S-1-22-1-1000");

class UnixChannel : public CChannelTest {
 protected:
  void SetUp() override {
    CChannelTest::SetUp();
    ASSERT_TRUE(qvp::GetRunFolder(m_runFolder));
  }
  std::string SocketPath(const qv::WString& name) { return m_runFolder + "/" + qvp::GetRunFileName(name); }

  // Read once in SetUp: a test that changes QV_IPC_DIR later has to build its paths itself, as
  // SocketPath stays with the first folder.
  std::string m_runFolder;
};

TEST_F(UnixChannel, AStaleSocketIsReplaced) {
  // A socket file that no server answers, left by a process that ended.
  std::string path = SocketPath(NAME);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field into a zeroed struct, so the terminator stays; a
  // longer path would be cut and name another file.
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Closing does not remove the file, so the next connect finds a socket with no listener behind
  // it.
  close(fd);
  CObjectPtr<qv::IIpcClient> client;
  EXPECT_EQ(m_manager->Connect(NAME, client.Receive()), qv::IPC_E_NO_SERVER);
  auto server = OpenServer(NAME, nullptr);
  EXPECT_EQ(m_manager->Connect(NAME, client.Receive()), S_OK);
  client.Release();
  server->Close();
}

TEST_F(UnixChannel, AnUnsafeRunFolderIsRefusedByEveryCallThatNamesAChannel) {
  auto server = OpenServer(NAME, nullptr);
  server->Close();
  // Lets every user write in the folder. CreateServerChannel has to refuse it too, before any
  // Open.
  ASSERT_EQ(chmod(m_runFolder.c_str(), 0777), 0);
  CObjectPtr<qv::IIpcClient> client;
  CObjectPtr<qv::IIpcClientChannel> channel;
  CObjectPtr<qv::IIpcServerChannel> other;
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  EXPECT_EQ(m_manager->Connect(NAME, client.Receive()), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(m_manager->OpenClientChannel(NAME, channel.Receive()), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(m_manager->CreateServerChannel(NAME, other.Receive()), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(capture.Contains("run folder refused"));
  ASSERT_EQ(chmod(m_runFolder.c_str(), 0700), 0);
}

// The other process of CommandFromAnotherProcess: reaches the server under the name it is given.
TEST(UnixChannelChild, SendsToTheNamedServer) {
  const char* name = getenv("QV_IPC_TEST_CHILD_NAME");
  // A skip also ends with exit code 0, so the parent needs the delivery count as well to know that
  // the message was sent.
  if (name == nullptr) GTEST_SKIP() << "run by another test only";
  qvtest::CSiblingLibrary library(QVIPC_PATH);
  ASSERT_TRUE(library.IsLoaded());
  CObjectPtr<qv::IIpcManager> manager;
  ASSERT_EQ(library.Create(qv::IID_IIpcManager, qv::IID_IIpcManager, manager), qv::Result::Ok);
  std::string narrow(name);
  qv::WString wide(narrow.begin(), narrow.end());
  CObjectPtr<qv::IIpcClient> client;
  ASSERT_EQ(manager->Connect(wide.c_str(), client.Receive()), S_OK);
  ASSERT_EQ(client->Send(TYPE_A, Message(static_cast<uint32_t>(getpid())), nullptr), S_OK);
}

TEST_F(UnixChannel, AnotherProcessReachesTheServerByNameInAnotherCase) {
  auto handler = NewHandler();
  auto server = OpenServer(TEXT("IPCChannel_NativeHost_QVSvcUserSession"), handler);
  std::string filter = "--gtest_filter=UnixChannelChild.SendsToTheNamedServer";
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};
  // Passed through environ to the child and removed right after the spawn, so that it reaches no
  // later child of this process.
  setenv("QV_IPC_TEST_CHILD_NAME", "ipcchannel_nativehost_qvsvcusersession", 1);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ), 0);
  unsetenv("QV_IPC_TEST_CHILD_NAME");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(handler->WaitForCount(1));
  EXPECT_EQ(handler->Deliveries()[0].value, static_cast<uint32_t>(child));
  server->Close();
}

TEST_F(UnixChannel, AChildOfAnotherUserIsCut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  auto handler = NewHandler();
  auto server = OpenServer(NAME, handler);
  std::string path = SocketPath(NAME);
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  // The child has only the forking thread, so it keeps to raw socket calls and leaves through
  // _exit, past the test framework and static destructors. Its exit code names the step that
  // failed: code 3, a failed connect, shows up in the parent as status 768.
  pid_t child = fork();
  if (child == 0) {
    // Another user's effective id, but root's file access, so that only the peer check stands.
    if (seteuid(65534) != 0 || setfsuid(0) < 0) _exit(2);
    // Straight to the socket: this user could not use the run folder.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) _exit(3);
    qvipc::COutFrame empty;
    qvipc::EncodeFrame(qvipc::FrameKind::Post, TYPE_A, 0, 0, nullptr, empty);
    // Handshake and a sound Post go out together: a server that read frames before it checked the
    // peer would deliver the message, and the empty list expected below would catch that.
    const std::string post = qvipc::HandshakeFrame() + std::string(empty.Bytes());
    // The server may cut the connection before the frames are all sent: that is the cut too.
    if (send(fd, post.data(), post.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(post.size()))
      _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 4);
    // Bounds the wait: if the server stays silent and keeps the connection open, recv times out
    // and the child exits with 5 instead of hanging the parent's waitpid.
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buffer[4096];
    ssize_t n = 0;
    while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) {
    }
    _exit(n == 0 || errno == ECONNRESET ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(handler->Deliveries().empty());
  EXPECT_TRUE(capture.Contains("not this user"));
  server->Close();

  // A server of another user is cut by the client.
  int ready[2];
  // Tells the parent when the child listens, so that Connect cannot come too early.
  ASSERT_EQ(pipe(ready), 0);
  pid_t other = fork();
  if (other == 0) {
    close(ready[0]);
    if (seteuid(65534) != 0 || setfsuid(0) < 0) _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 8) != 0) _exit(3);
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(4);
    // Keeps the listener alive until it is killed. It does not accept, and need not: connect
    // completes once the connection is in the backlog.
    pause();
    _exit(0);
  }
  // With this copy of the write end closed, a child that exits early makes the read return 0 at
  // once instead of blocking.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  CObjectPtr<qv::IIpcClient> client;
  EXPECT_EQ(m_manager->Connect(NAME, client.Receive()), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  kill(other, SIGKILL);
  waitpid(other, &status, 0);
}

TEST_F(UnixChannel, ARunFolderTooLongForASocketAddressStillWorks) {
  // The added part alone is 126 characters, more than the 108 bytes of sun_path on Linux. The test
  // makes none of these folders; the library has to.
  std::string deep = m_runFolder + "/" + std::string(60, 'd') + "/" + std::string(60, 'e') + "/run";
  setenv("QV_IPC_DIR", deep.c_str(), 1);
  auto handler = NewHandler();
  auto server = OpenServer(NAME, handler);
  CObjectPtr<qv::IIpcClient> client;
  ASSERT_EQ(m_manager->Connect(NAME, client.Receive()), S_OK);
  EXPECT_EQ(client->Send(TYPE_A, Message(4), nullptr), S_OK);
  struct stat st {};
  EXPECT_EQ(stat((deep + "/" + qvp::GetRunFileName(NAME)).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  client.Release();
  server->Close();
}

// A server out of descriptors cannot take a connection that waits, and the waiting one keeps its
// socket readable: it is taken and ended, so that the pump does not wake for it without end, and the
// server serves again once descriptors are free.
TEST_F(UnixChannel, AConnectionThatComesWhileTheServerHasNoDescriptorIsEnded) {
  auto server = OpenServer(NAME, nullptr);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = SocketPath(NAME);
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int next = dup(0);  // the lowest free number: the peer's socket takes it, and none is left
  ASSERT_GE(next, 0);
  close(next);
  rlimit tight = saved;
  // Descriptor numbers run up to one below the limit. If next is 12, the limit is 13: the peer's
  // socket takes 12, and the server, in this same process, has none left for its accept.
  tight.rlim_cur = static_cast<rlim_t>(next) + 1;
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // No ASSERT from here until the limit is restored, as an early return would leave the process
  // short of descriptors for later tests.
  const int peer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = peer >= 0 && connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  bool ended = false;
  if (connected) {
    timeval bound{10, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    char byte = 0;
    ended = recv(peer, &byte, 1, 0) == 0;  // no handshake: the end of the stream
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  if (peer >= 0) close(peer);
  ASSERT_TRUE(connected) << errno;
  EXPECT_TRUE(ended);
  EXPECT_TRUE(capture.Contains("out of descriptors"));
  CObjectPtr<qv::IIpcClient> client;
  EXPECT_EQ(m_manager->Connect(NAME, client.Receive()), S_OK);
  client.Release();
  server->Close();
}

// The client keeps the same rules towards a server: the handshake within 5 s, sound frames.
TEST_F(UnixChannel, AServerThatBreaksTheRulesIsLeft) {
  std::string path = SocketPath(NAME);
  mkdir(m_runFolder.c_str(), 0700);
  for (const ServerRuleBreak& c : ServerRuleBreaks()) {
    SCOPED_TRACE(c.what);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    unlink(path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
    CObjectPtr<qv::IIpcClientChannel> channel;
    // Has to return before the server has said anything, since this same thread accepts and sends
    // only afterwards.
    ASSERT_EQ(m_manager->OpenClientChannel(NAME, channel.Receive()), S_OK);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ASSERT_EQ(send(accepted, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    auto ended = NewHandler();
    // The bytes went out first, so the channel may have ended already; the notice has to reach the
    // handler in either order.
    ASSERT_EQ(channel->RegisterHandler(qv::IPC_MSG_DISCONNECTED, ended, nullptr), S_OK);
    EXPECT_TRUE(ended->WaitForCount(1));
    EXPECT_EQ(channel->Send(TYPE_A, Message(1), nullptr), HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED));
    EXPECT_TRUE(capture.Contains(c.trace));
    channel.Release();
    // Held open until now, so the client ended the channel by its own rules and not because the
    // server hung up.
    close(accepted);
    close(listener);
  }
}

}  // namespace
