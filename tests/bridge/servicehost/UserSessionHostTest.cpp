// qvUserSessionHost from a copy of a fresh installation with no folder variable but the run
// folder: it starts the plug-in, names the channel, ends cleanly on SIGTERM and refuses a module
// the installation does not trust.
#include <signal.h>

#include "ProgramTestSupport.h"

namespace {

using namespace programs;

constexpr const char* kOrigin = "chrome-extension://bgiloekmnhdpcfajbgiokemnlhdpcjaf/";

class UserSessionHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_folder = new CFolder;
    ASSERT_EQ(RunInstall(s_folder->Path() / "made"), 0);
    fs::copy(s_folder->Path() / "made", Root(), fs::copy_options::recursive);
  }
  static void TearDownTestSuite() {
    delete s_folder;
    s_folder = nullptr;
  }
  static fs::path Root() { return s_folder->Path() / "copy"; }

  std::unique_ptr<CChild> StartHost(const fs::path& root) {
    PrepareRunFolder();
    return std::make_unique<CChild>(root / "bin" / "qvUserSessionHost", std::vector<std::string>{},
                                    m_traces.Path() / "trace.txt",
                                    std::vector<std::string>{"QV_IPC_DIR=" + m_run.Path().string()});
  }
  // A native-messaging host of the installation as the browser starts it, on the same run folder.
  std::unique_ptr<CChild> StartNativeHost() {
    PrepareRunFolder();
    return std::make_unique<CChild>(Root() / "bin" / "qvNativeHost", std::vector<std::string>{kOrigin},
                                    m_traces.Path() / "native.txt",
                                    std::vector<std::string>{"QV_IPC_DIR=" + m_run.Path().string()});
  }
  void PrepareRunFolder() {
    fs::create_directories(m_run.Path());
    fs::permissions(m_run.Path(), fs::perms::owner_all, fs::perm_options::replace);
  }
  std::string Traces() { return ReadWhole(m_traces.Path() / "trace.txt"); }
  std::string NativeTraces() { return ReadWhole(m_traces.Path() / "native.txt"); }
  bool WaitForTrace(const std::string& file, const std::string& text) {
    for (int k = 0; k < kBoundMs / 10; ++k) {
      if (ReadWhole(m_traces.Path() / file).find(text) != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  }
  // The first line of standard output.
  static bool ReadLine(CChild& child, std::string& line) {
    line.clear();
    char c = 0;
    while (child.ReadExactly(&c, 1)) {
      if (c == '\n') return true;
      line += c;
    }
    return false;
  }

  static CFolder* s_folder;
  CFolder m_traces;
  CFolder m_run;
};

CFolder* UserSessionHost::s_folder = nullptr;

TEST_F(UserSessionHost, StartsNamesTheChannelAndEndsCleanlyOnSigterm) {
  auto host = StartHost(Root());
  ASSERT_TRUE(host->Started());
  std::string line;
  ASSERT_TRUE(ReadLine(*host, line)) << Traces();
  EXPECT_NE(line.find("channel IPCChannel_NativeHost_QVSvcUserSession"), std::string::npos) << line;
  host->Signal(SIGTERM);
  host->Signal(SIGTERM);  // a second signal while stopping changes nothing
  EXPECT_EQ(host->WaitForExit(60000), 0) << Traces();
  const std::string traces = Traces();
  EXPECT_NE(traces.find("user-session plug-in: stopped"), std::string::npos);
  EXPECT_NE(traces.find("qvUserSessionHost.cpp:6 stopped"), std::string::npos) << traces;
}

// The browser started its host before the service: the host connects when the service comes up,
// greets, and its window and tab messages reach the browser model; on
// SIGTERM the model's windows and tabs go and the module unloads with nothing left alive.
TEST_F(UserSessionHost, ANativeHostStartedBeforeItReachesTheBrowserModelAndEverythingEndsOnSigterm) {
  auto native = StartNativeHost();
  ASSERT_TRUE(native->Started());
  ASSERT_TRUE(WaitForTrace("native.txt", "is not there yet")) << NativeTraces();
  auto host = StartHost(Root());
  std::string line;
  ASSERT_TRUE(ReadLine(*host, line)) << Traces();
  // It keeps trying until the channel is there; what it sends once the pass is through is handled.
  ASSERT_TRUE(WaitForTrace("native.txt", "connected to IPCChannel_NativeHost_QVSvcUserSession")) << NativeTraces();
  ASSERT_TRUE(WaitForTrace("trace.txt", "start-up pass: initialised")) << Traces();
  for (const std::string& message : {
           std::string(R"({"messageName":"chromeSetId","windowId":7,"tabId":11,"incognito":false,"windowType":"normal"})"),
           std::string(R"({"messageName":"chromeSetId","windowId":7,"tabId":12,"incognito":false,"windowType":"normal"})"),
           std::string(R"({"messageName":"chromeSetId","windowId":8,"tabId":21,"incognito":true,"windowType":"popup"})"),
           std::string(R"({"messageName":"setActiveTab","windowId":7,"tabId":12})"),
           std::string(R"({"messageName":"tabRemoved","windowId":7,"tabId":11})"),
       }) {
    ASSERT_TRUE(native->WriteFrame(message));
  }
  ASSERT_TRUE(WaitForTrace("trace.txt", "chromeSetId: window 8, tab 21")) << Traces();
  ASSERT_TRUE(WaitForTrace("trace.txt", "chromeSetId: window 7, tab 12")) << Traces();
  host->Signal(SIGTERM);
  EXPECT_EQ(host->WaitForExit(60000), 0) << Traces();
  const std::string traces = Traces();
  EXPECT_NE(traces.find("qvUserSessionHost.cpp:6 stopped"), std::string::npos) << traces;
  EXPECT_EQ(traces.find("still alive"), std::string::npos);
  native->CloseInput();
  EXPECT_EQ(native->WaitForExit(), 0);
}

TEST_F(UserSessionHost, AModuleTheInstallationDoesNotTrustIsRefused) {
  const fs::path untrusted = m_traces.Path() / "untrusted";
  fs::create_directories(untrusted);
  for (const char* part : {"bin", "registry"}) fs::copy(Root() / part, untrusted / part, fs::copy_options::recursive);
  fs::create_directory(untrusted / "data");
  fs::permissions(untrusted / "data", fs::perms::owner_all, fs::perm_options::replace);
  std::string kept;
  std::istringstream lines(ReadWhole(untrusted / "bin" / "trust.lst"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("qvSvcChromiumPlugin.so") == std::string::npos) kept += line + "\n";
  }
  { std::ofstream(untrusted / "bin" / "trust.lst", std::ios::trunc) << kept; }
  auto host = StartHost(untrusted);
  EXPECT_NE(host->WaitForExit(), 0);
  EXPECT_NE(Traces().find("cannot be loaded"), std::string::npos);
}

}  // namespace
