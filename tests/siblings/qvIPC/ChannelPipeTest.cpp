// What only the named-pipe transport has: the server pipe's security descriptor, the peer check
// on either end, the first instance that keeps the name, a server that breaks the rules, and
// another process.
#include <windows.h>
#include <aclapi.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "IpcFrame.h"
#include "IpcTestSupport.h"
#include "IpcTransport.h"
#include "qvPrivateSecurityWin.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace {

using namespace ipctest;
using qv::CObjectPtr;

class CHandleGuard {
 public:
  explicit CHandleGuard(HANDLE handle = INVALID_HANDLE_VALUE) : m_handle(handle) {}
  ~CHandleGuard() { Reset(); }
  CHandleGuard(const CHandleGuard&) = delete;
  CHandleGuard& operator=(const CHandleGuard&) = delete;
  HANDLE Get() const { return m_handle; }
  bool IsValid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
  void Reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (IsValid()) CloseHandle(m_handle);
    m_handle = handle;
  }

 private:
  HANDLE m_handle;
};

class PipeChannel : public CChannelTest {
 protected:
  const qv::WString m_name = Own(TEXT("IPCChannel_Pipe"));
  const qv::WString m_path = qv::WString(TEXT("\\\\.\\pipe\\")) + m_name;

  HANDLE OpenClientEnd(DWORD extraAccess = 0) {
    return CreateFileW(m_path.c_str(), GENERIC_READ | GENERIC_WRITE | extraAccess, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
  }
};

// Wine (8) creates a pipe with FILE_FLAG_FIRST_PIPE_INSTANCE while other instances of its name
// exist, where Windows refuses it with ERROR_ACCESS_DENIED; the checks of that refusal are left
// out under Wine (the channel's own name lock still keeps a second server out there).
bool WineIgnoresFirstInstance() {
  return GetProcAddress(GetModuleHandleW(TEXT("ntdll.dll")), "wine_get_version") != nullptr;
}

bool SidIs(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE known[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(known);
  return CreateWellKnownSid(type, nullptr, known, &size) && EqualSid(sid, known);
}

// The SIDs the object's DACL allows anything, with their rights; false without a DACL.
bool ReadAllowed(HANDLE object, std::vector<std::pair<std::vector<BYTE>, ACCESS_MASK>>& allowed, bool& otherAces) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                      &descriptor) != ERROR_SUCCESS)
    return false;
  otherAces = false;
  bool ok = dacl != nullptr;
  for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) {
      ok = false;
    } else if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
      const BYTE* sid = reinterpret_cast<const BYTE*>(&ace->SidStart);
      allowed.emplace_back(std::vector<BYTE>(sid, sid + GetLengthSid(const_cast<BYTE*>(sid))), ace->Mask);
    } else {
      otherAces = true;
    }
  }
  LocalFree(descriptor);
  return ok;
}

void ExpectOnlyUserAndSystem(HANDLE pipe) {
  std::vector<BYTE> user;
  ASSERT_TRUE(qvsib::GetProcessUser(GetCurrentProcess(), user));
  std::vector<std::pair<std::vector<BYTE>, ACCESS_MASK>> allowed;
  bool otherAces = true;
  ASSERT_TRUE(ReadAllowed(pipe, allowed, otherAces)) << GetLastError();
  EXPECT_FALSE(otherAces);
  ASSERT_EQ(allowed.size(), 2u);
  EXPECT_TRUE(EqualSid(allowed[0].first.data(), user.data()));
  EXPECT_TRUE(SidIs(allowed[1].first.data(), WinLocalSystemSid));
  for (const auto& entry : allowed) EXPECT_EQ(entry.second, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
}

TEST_F(PipeChannel, TheServerPipeGrantsThisUserAndTheSystemAloneAndKeepsItsName) {
  CHandleGuard first(qvipc::CreateServerPipe(m_path, true));
  ASSERT_TRUE(first.IsValid()) << GetLastError();
  ExpectOnlyUserAndSystem(first.Get());
  // While an instance lives nobody gets the first one again; further instances carry the same
  // descriptor.
  if (!WineIgnoresFirstInstance()) {
    CHandleGuard again(qvipc::CreateServerPipe(m_path, true));
    EXPECT_FALSE(again.IsValid());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  CHandleGuard next(qvipc::CreateServerPipe(m_path, false));
  ASSERT_TRUE(next.IsValid()) << GetLastError();
  ExpectOnlyUserAndSystem(next.Get());
}

TEST_F(PipeChannel, AChannelsPipeSeenFromItsClientGrantsThisUserAndTheSystemAlone) {
  auto server = OpenServer(m_name.c_str(), nullptr);
  CHandleGuard client(OpenClientEnd(READ_CONTROL));
  ASSERT_TRUE(client.IsValid()) << GetLastError();
  ExpectOnlyUserAndSystem(client.Get());
  server->Close();
}

// A pipe put up under the name before the server, by anyone, keeps the server from offering it:
// no client of the name could tell the two apart.
TEST_F(PipeChannel, ANameAlreadyHeldByAnotherPipeIsRefused) {
  if (WineIgnoresFirstInstance()) GTEST_SKIP() << "Wine does not refuse a first instance that is not the first";
  CHandleGuard squatter(CreateNamedPipeW(m_path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES,
                                         4096, 4096, 0, nullptr));
  ASSERT_TRUE(squatter.IsValid()) << GetLastError();
  CObjectPtr<qv::IIpcServerChannel> server;
  ASSERT_EQ(m_manager->CreateServerChannel(m_name.c_str(), server.Receive()), S_OK);
  EXPECT_EQ(server->Open(), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  squatter.Reset();
  EXPECT_EQ(server->Open(), S_OK);
  server->Close();
}

TEST_F(PipeChannel, ThePeerCheckReadsTheUserAtEitherEndAndFailsClosed) {
  CHandleGuard serverEnd(qvipc::CreateServerPipe(m_path, true));
  ASSERT_TRUE(serverEnd.IsValid()) << GetLastError();
  CHandleGuard clientEnd(OpenClientEnd());
  ASSERT_TRUE(clientEnd.IsValid()) << GetLastError();
  EXPECT_TRUE(qvipc::PeerIsSameUser(serverEnd.Get(), "server"));
  EXPECT_TRUE(qvipc::PeerIsSameUser(clientEnd.Get(), "client"));
  // What is not a connected pipe has no peer to vouch for.
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  CHandleGuard event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_FALSE(qvipc::PeerIsSameUser(event.Get(), "test"));
  CHandleGuard lonely(qvipc::CreateServerPipe(m_path + TEXT("_lonely"), true));
  EXPECT_FALSE(qvipc::PeerIsSameUser(lonely.Get(), "test"));
  EXPECT_TRUE(capture.Contains("the peer's user cannot be read"));
}

// A pending connect is cancelled when the thread that started it exits, and the instance still
// waits: a client that comes to it then is taken, on its own good pipe, by the next Accept.
TEST_F(PipeChannel, AConnectCancelledWithItsThreadStillTakesTheClientThatComes) {
  qvipc::CListener listener;
  ASSERT_EQ(listener.Listen(m_name.c_str()), S_OK);
  CHandleGuard firstClient(OpenClientEnd());
  ASSERT_TRUE(firstClient.IsValid()) << GetLastError();
  // This thread takes the first client and starts the connect of the next instance.
  HANDLE taken = INVALID_HANDLE_VALUE;
  std::thread([&] {
    if (WaitForSingleObject(listener.Fd(), 20000) == WAIT_OBJECT_0) listener.Accept(taken);
  }).join();
  CHandleGuard firstServer(taken);
  ASSERT_TRUE(firstServer.IsValid());
  // The end of that thread cancelled the connect, which sets its event.
  ASSERT_EQ(WaitForSingleObject(listener.Fd(), 20000), static_cast<DWORD>(WAIT_OBJECT_0));
  CHandleGuard secondClient(OpenClientEnd());
  ASSERT_TRUE(secondClient.IsValid()) << GetLastError();
  HANDLE next = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(listener.Accept(next));
  CHandleGuard secondServer(next);
  // The second client's pipe is the one taken, and it is still connected.
  ULONG pid = 0;
  ASSERT_TRUE(GetNamedPipeClientProcessId(secondServer.Get(), &pid)) << GetLastError();
  EXPECT_EQ(pid, GetCurrentProcessId());
  OVERLAPPED io{};
  CHandleGuard done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  io.hEvent = done.Get();
  DWORD bytes = 0;
  BOOL wrote = WriteFile(secondClient.Get(), "x", 1, nullptr, &io);
  ASSERT_TRUE(wrote || GetLastError() == ERROR_IO_PENDING) << GetLastError();
  ASSERT_TRUE(GetOverlappedResult(secondClient.Get(), &io, &bytes, TRUE)) << GetLastError();
  char byte = 0;
  io = OVERLAPPED{};
  io.hEvent = done.Get();
  BOOL read = ReadFile(secondServer.Get(), &byte, 1, nullptr, &io);
  ASSERT_TRUE(read || GetLastError() == ERROR_IO_PENDING) << GetLastError();
  ASSERT_TRUE(GetOverlappedResult(secondServer.Get(), &io, &bytes, TRUE)) << GetLastError();
  EXPECT_EQ(byte, 'x');
  listener.Close();
}

// How many of the next server instances are refused, as the system refuses them when it runs short.
std::atomic<int> g_refusedInstances{0};
HANDLE RefusingPipe(const qv::WString& pipeName, bool first) {
  if (g_refusedInstances.fetch_sub(1) > 0) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return INVALID_HANDLE_VALUE;
  }
  g_refusedInstances = 0;
  return qvipc::CreateServerPipe(pipeName, first);
}

// When no next instance can be made after an accept, the listener signals its wait again later
// and tries once more, as often as it takes: a client that comes meanwhile is served, where
// nothing would wake the pump again otherwise.
TEST_F(PipeChannel, AListenerThatCannotMakeItsNextInstanceTriesAgainUntilItCan) {
  qvipc::CListener listener(&RefusingPipe);
  ASSERT_EQ(listener.Listen(m_name.c_str()), S_OK);
  CHandleGuard firstClient(OpenClientEnd());
  ASSERT_TRUE(firstClient.IsValid()) << GetLastError();
  ASSERT_EQ(WaitForSingleObject(listener.Fd(), 20000), static_cast<DWORD>(WAIT_OBJECT_0));
  g_refusedInstances = 3;  // the instance after this accept and the next two tries
  HANDLE taken = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(listener.Accept(taken));
  CHandleGuard firstServer(taken);
  // The second client waits for a free instance meanwhile.
  HRESULT connected = E_FAIL;
  HANDLE secondClient = INVALID_HANDLE_VALUE;
  std::thread client([&] { connected = qvipc::ConnectByName(m_name.c_str(), secondClient); });
  // Only as the pump does: Accept when the listener's wait is signalled.
  HANDLE next = INVALID_HANDLE_VALUE;
  int rounds = 0;
  for (; rounds < 50 && !listener.Accept(next); ++rounds) {
    if (WaitForSingleObject(listener.Fd(), 20000) != WAIT_OBJECT_0) break;
  }
  client.join();
  CHandleGuard secondServer(next);
  CHandleGuard secondEnd(secondClient);
  EXPECT_EQ(connected, S_OK);
  ASSERT_TRUE(secondServer.IsValid()) << "no instance after " << rounds << " rounds";
  EXPECT_EQ(g_refusedInstances.load(), 0);
  ULONG pid = 0;
  EXPECT_TRUE(GetNamedPipeClientProcessId(secondServer.Get(), &pid)) << GetLastError();
  listener.Close();
}

// The client keeps the same rules towards a server: the handshake within 5 s, sound frames.
TEST_F(PipeChannel, AServerThatBreaksTheRulesIsLeft) {
  for (const ServerRuleBreak& c : ServerRuleBreaks()) {
    SCOPED_TRACE(c.what);
    CHandleGuard listener(
        CreateNamedPipeW(m_path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr));
    ASSERT_TRUE(listener.IsValid()) << GetLastError();
    qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
    CObjectPtr<qv::IIpcClientChannel> channel;
    ASSERT_EQ(m_manager->OpenClientChannel(m_name.c_str(), channel.Receive()), S_OK);
    ASSERT_TRUE(ConnectNamedPipe(listener.Get(), nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
    DWORD written = 0;
    if (!c.bytes.empty()) {
      ASSERT_TRUE(WriteFile(listener.Get(), c.bytes.data(), static_cast<DWORD>(c.bytes.size()), &written, nullptr));
    }
    auto ended = NewHandler();
    ASSERT_EQ(channel->RegisterHandler(qv::IPC_MSG_DISCONNECTED, ended, nullptr), S_OK);
    EXPECT_TRUE(ended->WaitForCount(1));
    EXPECT_EQ(channel->Send(TYPE_A, Message(1), nullptr), HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED));
    EXPECT_TRUE(capture.Contains(c.trace));
    channel.Release();
  }
}

// How many handles the process holds. Wine (8) answers 0 to GetProcessHandleCount; there the
// handles are counted one by one, every value that names an open handle.
DWORD HandlesHeld() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) return count;
  DWORD flags = 0;
  for (uintptr_t value = 4; value < (uintptr_t(1) << 18); value += 4)
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
  return count;
}

// Close ends the reads under way at both ends and every pipe, event and thread goes with its
// channel: after some rounds the process holds no more handles than after the first ones.
TEST_F(PipeChannel, ClosedChannelsLeaveNoHandleBehind) {
  auto round = [&] {
    auto handler = NewHandler();
    auto server = OpenServer(m_name.c_str(), handler);
    CObjectPtr<qv::IIpcClientChannel> channel;
    ASSERT_EQ(m_manager->OpenClientChannel(m_name.c_str(), channel.Receive()), S_OK);
    CObjectPtr<qv::IIpcClient> client;
    ASSERT_EQ(m_manager->Connect(m_name.c_str(), client.Receive()), S_OK);
    ASSERT_EQ(channel->Post(TYPE_A, Message(1)), S_OK);
    ASSERT_EQ(client->Send(TYPE_A, Message(2), nullptr), S_OK);
    ASSERT_TRUE(handler->WaitForCount(2));
    // Both blocked in their reads now: the client's ends by its Close, the server's by its own.
    ASSERT_EQ(channel->Close(), S_OK);
    client.Release();
    ASSERT_EQ(server->Close(), S_OK);
  };
  // What the system makes once stays: a lock gets its wait object when it first meets contention,
  // which may be in any round. A leak of the channels' own would add some in every round.
  round();
  round();
  const DWORD before = HandlesHeld();
  for (int i = 0; i < 10; ++i) round();
  EXPECT_LT(HandlesHeld(), before + 5);
}

// The other process of AnotherProcessReachesTheServerByNameInAnotherCase.
TEST(PipeChannelChild, SendsToTheNamedServer) {
  WCHAR name[256] = {};
  if (GetEnvironmentVariableW(TEXT("QV_IPC_TEST_CHILD_NAME"), name, 256) == 0)
    GTEST_SKIP() << "run by another test only";
  qvtest::CSiblingLibrary library(QVIPC_PATH);
  ASSERT_TRUE(library.IsLoaded());
  CObjectPtr<qv::IIpcManager> manager;
  ASSERT_EQ(library.Create(qv::IID_IIpcManager, qv::IID_IIpcManager, manager), qv::Result::Ok);
  CObjectPtr<qv::IIpcClient> client;
  ASSERT_EQ(manager->Connect(name, client.Receive()), S_OK);
  ASSERT_EQ(client->Send(TYPE_A, Message(static_cast<uint32_t>(GetCurrentProcessId())), nullptr), S_OK);
}

TEST_F(PipeChannel, AnotherProcessReachesTheServerByNameInAnotherCase) {
  auto handler = NewHandler();
  qv::WString name = Own(TEXT("IPCChannel_NativeHost_QVSvcUserSession"));
  auto server = OpenServer(name.c_str(), handler);
  qv::WString lower = Own(TEXT("ipcchannel_nativehost_qvsvcusersession"));
  ASSERT_TRUE(SetEnvironmentVariableW(TEXT("QV_IPC_TEST_CHILD_NAME"), lower.c_str()));
  WCHAR self[MAX_PATH] = {};
  ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  qv::WString command =
      qv::WString(TEXT("\"")) + self + TEXT("\" --gtest_filter=PipeChannelChild.SendsToTheNamedServer");
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
      << GetLastError();
  SetEnvironmentVariableW(TEXT("QV_IPC_TEST_CHILD_NAME"), nullptr);
  CloseHandle(process.hThread);
  CHandleGuard child(process.hProcess);
  ASSERT_EQ(WaitForSingleObject(child.Get(), 60000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(child.Get(), &code);
  EXPECT_EQ(code, 0u);
  ASSERT_TRUE(handler->WaitForCount(1));
  EXPECT_EQ(handler->Deliveries()[0].value, process.dwProcessId);
  server->Close();
}

}  // namespace
