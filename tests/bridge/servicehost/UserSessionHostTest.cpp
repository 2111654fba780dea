// qvUserSessionHost from a copy of a fresh installation with no folder variable but the run
// folder: it starts the plug-in, names the channel once it is open, ends cleanly when stopped
// (SIGTERM; Ctrl+C on Windows), and refuses a module the installation does not trust or a channel
// it cannot have.
#include <signal.h>

#include <json/json.h>

#include <chrono>
#include <thread>

#include "ProgramTestSupport.h"
#include "../../support/InstallationCopy.h"

namespace {

using namespace programs;

constexpr const char* kOrigin = "chrome-extension://bgiloekmnhdpcfajbgiokemnlhdpcjaf/";

class UserSessionHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_folder = new CFolder;
    ASSERT_TRUE(testsupport::InstallCopy(s_folder->Path() / "made", Root()));
  }
  static void TearDownTestSuite() {
    delete s_folder;
    s_folder = nullptr;
  }
  static fs::path Root() { return s_folder->Path() / "copy"; }

  std::unique_ptr<CChild> StartHost(const fs::path& root) {
    PrepareRunFolder();
    return std::make_unique<CChild>(ProgramFile(root / "bin", "qvUserSessionHost"), std::vector<std::string>{},
                                    m_traces.Path() / "trace.txt",
                                    std::vector<std::string>{"QV_IPC_DIR=" + m_run.Path().string()});
  }
  // A native-messaging host of the installation as the browser starts it, on the same run folder.
  std::unique_ptr<CChild> StartNativeHost() {
    PrepareRunFolder();
    return std::make_unique<CChild>(ProgramFile(Root() / "bin", "qvNativeHost"), std::vector<std::string>{kOrigin},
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
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

  // The next frame to the browser that answers `name`; others (the reconnect notice) are skipped.
  static Json::Value NextReply(CChild& native, const std::string& name) {
    std::string frame;
    while (native.ReadFrame(frame)) {
      Json::Value value;
      std::istringstream in(frame);
      if (Json::parseFromStream(Json::CharReaderBuilder(), in, &value, nullptr) && value.isObject() &&
          value["messageName"] == name) {
        return value;
      }
    }
    ADD_FAILURE() << "no answer to " << name;
    return Json::Value();
  }

  static void DropFromTrustList(const fs::path& root, const std::string& file) {
    std::string kept;
    std::istringstream lines(ReadWhole(root / "bin" / "trust.lst"));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(file) == std::string::npos) kept += line + "\n";
    }
    std::ofstream(root / "bin" / "trust.lst", std::ios::trunc) << kept;
  }
  // A host from a copy of the installation (without `untrusted` in its trust list) that gets no
  // channel: it says why, announces nothing and ends with 6.
  void ExpectNoChannel(const std::string& name, const std::string& untrusted, const std::string& trace) {
    SCOPED_TRACE(name);
    const fs::path copy = m_traces.Path() / name;
    ASSERT_TRUE(testsupport::CopyInstallation(Root(), copy));
    if (!untrusted.empty()) DropFromTrustList(copy, untrusted);
    CChild host(ProgramFile(copy / "bin", "qvUserSessionHost"), {}, m_traces.Path() / "second.txt",
                {"QV_IPC_DIR=" + m_run.Path().string()});
    EXPECT_TRUE(host.OutputEnds());
    EXPECT_EQ(host.WaitForExit(60000), 6);
    const std::string traces = ReadWhole(m_traces.Path() / "second.txt");
    EXPECT_NE(traces.find(trace), std::string::npos) << traces;
    EXPECT_EQ(traces.find("start-up pass"), std::string::npos) << traces;
    fs::remove(m_traces.Path() / "second.txt");
  }
  // Stops a host as its user does: SIGTERM, which is Ctrl+C on Windows.
  static void Stop(CChild& host) { host.Signal(SIGTERM); }

  static CFolder* s_folder;
  CFolder m_traces;
  CFolder m_run;
};

CFolder* UserSessionHost::s_folder = nullptr;

TEST_F(UserSessionHost, StartsNamesTheChannelAndEndsCleanlyWhenStopped) {
  auto host = StartHost(Root());
  ASSERT_TRUE(host->Started());
  std::string line;
  ASSERT_TRUE(ReadLine(*host, line)) << Traces();
  EXPECT_NE(line.find("channel IPCChannel_NativeHost_QVSvcUserSession"), std::string::npos) << line;
  // It names what runs and where its traces go.
  EXPECT_NE(line.find("traces (information) go to " + (m_traces.Path() / "trace.txt").string()), std::string::npos)
      << line;
  Stop(*host);
  Stop(*host);  // a second one while stopping changes nothing
  EXPECT_EQ(host->WaitForExit(60000), 0) << Traces();
  const std::string traces = Traces();
  EXPECT_NE(traces.find("user-session plug-in: stopped"), std::string::npos);
  EXPECT_NE(traces.find("qvUserSessionHost.cpp:6 stopped"), std::string::npos) << traces;
}

// The browser started its host before the service: the host connects when the service comes up,
// greets, and its window and tab messages reach the browser model; when the service host is
// stopped the model's windows and tabs go and the module unloads with nothing left alive.
TEST_F(UserSessionHost, ANativeHostStartedBeforeItReachesTheBrowserModelAndEverythingEndsWhenStopped) {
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
       }) {
    ASSERT_TRUE(native->WriteFrame(message));
  }
  // Messages run side by side on the pool: the tabs stand before they are changed.
  for (const char* made : {"chromeSetId: window 7, tab 11", "chromeSetId: window 7, tab 12",
                           "chromeSetId: window 8, tab 21"}) {
    ASSERT_TRUE(WaitForTrace("trace.txt", made)) << Traces();
  }
  ASSERT_TRUE(native->WriteFrame(R"({"messageName":"setActiveTab","windowId":7,"tabId":12})"));
  ASSERT_TRUE(native->WriteFrame(R"({"messageName":"tabRemoved","windowId":7,"tabId":11})"));

  // A settings write and read back through the module's store, answered along window 7's route.
  ASSERT_TRUE(native->WriteFrame(
      R"({"messageName":"qvSettingsSet","windowId":7,"tabId":12,"key":"Dynamic\\QEL\\Settings\\Ext",)"
      R"("values":[{"name":"Seen","value":"yes"}]})"));
  Json::Value reply = NextReply(*native, "qvSettingsSet");
  EXPECT_EQ(reply["error_code"], true) << reply;
  ASSERT_TRUE(native->WriteFrame(
      R"({"messageName":"qvSettingsGet","windowId":7,"tabId":12,"key":"Dynamic\\QEL\\Settings\\Ext",)"
      R"("values":[{"name":"Seen","value":""}]})"));
  reply = NextReply(*native, "qvSettingsGet");
  EXPECT_EQ(reply["error_code"], true) << reply;
  EXPECT_EQ(reply["result"]["Seen"], "yes") << reply;

  Stop(*host);
  EXPECT_EQ(host->WaitForExit(60000), 0) << Traces();
  const std::string traces = Traces();
  EXPECT_NE(traces.find("qvUserSessionHost.cpp:6 stopped"), std::string::npos) << traces;
  EXPECT_EQ(traces.find("still alive"), std::string::npos);
  native->CloseInput();
  EXPECT_EQ(native->WaitForExit(), 0);
}

// Without its channel the service host announces nothing: it says why and ends with 6, leaving
// nothing of the module behind; a host that already serves the user keeps serving.
TEST_F(UserSessionHost, ANoChannelIsSaidAndEndsTheHostWithoutAnAnnouncement) {
  auto first = StartHost(Root());
  std::string line;
  ASSERT_TRUE(ReadLine(*first, line)) << Traces();
  ExpectNoChannel("second", "", "the guard channel IPCChannel_QVUserSessionHost");
  ExpectNoChannel("ipc", "qvIPC" QV_MODULE_SUFFIX, "the inter-process library cannot be loaded");
  // The first one still serves its channel, and ends as ever.
  auto native = StartNativeHost();
  ASSERT_TRUE(WaitForTrace("native.txt", "connected to IPCChannel_NativeHost_QVSvcUserSession")) << NativeTraces();
  Stop(*first);
  EXPECT_EQ(first->WaitForExit(60000), 0) << Traces();
}

// A run folder that others may write is no place for the user's channels.
TEST_F(UserSessionHost, ARunFolderOthersMayWriteGivesNoChannel) {
  PrepareRunFolder();
  fs::permissions(m_run.Path(), fs::perms::all, fs::perm_options::replace);
  ExpectNoChannel("folder", "", "the guard channel IPCChannel_QVUserSessionHost");
}

TEST_F(UserSessionHost, AModuleTheInstallationDoesNotTrustIsRefused) {
  const fs::path untrusted = m_traces.Path() / "untrusted";
  ASSERT_TRUE(testsupport::CopyInstallation(Root(), untrusted));
  DropFromTrustList(untrusted, "qvSvcChromiumPlugin" QV_MODULE_SUFFIX);
  auto host = StartHost(untrusted);
  EXPECT_NE(host->WaitForExit(), 0);
  EXPECT_NE(Traces().find("cannot be loaded"), std::string::npos);
}

}  // namespace
