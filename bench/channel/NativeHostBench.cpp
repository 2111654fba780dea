// Frames per second through the native-messaging host: 1 KB JSON frames written to qvNativeHost's
// standard input, relayed to an echo server channel in this process and back to its standard
// output. Baseline: the same driver through a program that copies frames from its standard input
// to its standard output (this benchmark itself, started with --copy-frames).
#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchChild.h"
#include "BenchFolder.h"
#include "qvIpc.h"
#include "qvKeyValueCollection.h"
#include "qvPrivilege.h"
#include "qvSiblingModule.h"
#include "qvStringObject.h"
#include "qvWString.h"

namespace {

using benchsupport::CChild;
using benchsupport::ReadAll;
using benchsupport::WriteAll;

constexpr GUID FROM_EXTENSION = {0xC9B19B88, 0xB5A2, 0x4725, {0x83, 0x47, 0xFE, 0xD6, 0x76, 0x51, 0x87, 0xD7}};
constexpr GUID TO_EXTENSION = {0xB63765DB, 0x5C65, 0x46A0, {0xAB, 0xF6, 0x20, 0x17, 0x78, 0xB5, 0x5A, 0x60}};
// One benchmark iteration is a whole batch, so the item count below is iterations times 2000.
constexpr int64_t BATCH = 2000;
std::string g_self;

// The filling stops at 1022 bytes and the closing two make the body 1024. The encoded frame is 4
// bytes longer for its length prefix, which Drive subtracts again.
std::string Frame() {
  std::string text = "{\"messageName\":\"bench\",\"windowId\":1,\"data\":\"";
  while (text.size() < 1022) text += 'x';
  text += "\"}";
  return benchsupport::EncodeFrame(text);
}

// The baseline program: frames from standard input to standard output, one at a time.
int CopyFrames() {
  // Kept outside the loop so that frames of equal size reuse one allocation.
  std::string body;
  for (;;) {
    uint32_t length = 0;
    // The end of the input is the normal way out: the parent closes the pipe and the program
    // returns 0.
    if (!ReadAll(0, reinterpret_cast<char*>(&length), 4)) return 0;
    body.resize(length);
    if (!ReadAll(0, body.data(), length)) return 0;
    if (!WriteAll(1, reinterpret_cast<char*>(&length), 4) || !WriteAll(1, body.data(), length)) return 0;
  }
}

// Writes BATCH frames on one thread while this one reads BATCH frames back.
bool Drive(CChild& child, const std::string& frame) {
  // Writing needs its own thread. A batch is about 2 MB, more than pipes usually hold, so a single
  // thread that wrote it all before reading could block while the child blocks on its full output.
  std::thread writer([&] {
    for (int64_t i = 0; i < BATCH; ++i) WriteAll(child.in, frame.data(), frame.size());
  });
  std::string back(frame.size() - 4, '\0');
  bool ok = true;
  for (int64_t i = 0; i < BATCH && ok; ++i) {
    uint32_t length = 0;
    // The length is compared before the body is read, so a longer frame cannot run past the
    // buffer.
    ok = ReadAll(child.out, reinterpret_cast<char*>(&length), 4) && length == back.size() &&
         ReadAll(child.out, back.data(), length);
  }
  // The writer uses child and frame by reference, and destroying a thread that was not joined
  // would end the process.
  writer.join();
  return ok;
}

// Answers the host's messages from within this process. The object lives on the stack of
// FramesOurs, so AddRef and Release count nothing, and the server must stop using it before that
// function returns.
class CEcho : public qv::IIpcMessageHandler {
 public:
  qv::IIpcServerChannel* server = nullptr;
  std::mutex lock;
  std::condition_variable greeted;
  bool hello = false;

  qv::Result QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint64_t AddRef() override { return 1; }
  uint64_t Release() override { return 1; }
  HRESULT OnMessage(void*, const WCHAR* sender, qv::IObject* message, qv::IObject**) override {
    qv::CObjectPtr<qv::IKeyValueCollection> kv;
    qv::CObjectPtr<qv::IObject> payload;
    qv::CObjectPtr<qv::IString> text;
    // The text is expected as a string object under key 2; a message of another shape is turned
    // down before anything is sent.
    if (qv::Failed(kv.QueryFrom(message, qv::IID_IKeyValueCollection)) || !kv->GetObject(2, payload.Receive()) ||
        qv::Failed(text.QueryFrom(payload, qv::IID_IString)))
      return E_INVALIDARG;
    const char* body = text->GetStringA();
    // Only the first 8 characters are compared, so whatever follows the greeting word does not
    // matter. The flag is set under the lock that WaitForGreeting holds while it tests it, so the
    // wake-up cannot be missed.
    if (std::strncmp(body, "nmhhello", 8) == 0) {
      std::lock_guard<std::mutex> guard(lock);
      hello = true;
      greeted.notify_all();
      return S_OK;
    }
    // Swallowed, since an echo would reach the host as one more frame.
    if (std::strncmp(body, "goodbye", 7) == 0) return S_OK;
    // The received object itself goes back to its sender, so the echo adds no building of a new
    // message.
    return server->Send(TO_EXTENSION, sender, message, nullptr);
  }
};

// The host's environment: this process's without the QV_ settings of whoever runs the benchmark,
// with the run folder and the host's errors traced to a file there.
std::vector<std::string> HostEnvironment(const std::string& folder) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "QV_", 3) != 0) env.emplace_back(*e);
  }
  // The same folder that FramesOurs sets for its own process, so that both ends use one place.
  env.push_back("QV_IPC_DIR=" + folder);
  env.push_back("QV_TRACE=error");
  env.push_back("QV_TRACE_FILE=" + folder + "/host.log");
  return env;
}

std::string LastLine(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  // A file that is absent or empty gives the fallback text too.
  return last.empty() ? "no error traced" : last;
}

// Until the echo server has the greeting; else why not.
bool WaitForGreeting(CEcho& echo, CChild& host, const std::string& folder, std::string& error) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::unique_lock<std::mutex> wait(echo.lock);
  // Waiting in slices of 100 ms lets the loop notice a host that has ended, instead of sitting out
  // the full 30 seconds.
  while (!echo.greeted.wait_for(wait, std::chrono::milliseconds(100), [&] { return echo.hello; })) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the host runs and its pid once it has ended, which
    // also reaps it. The pipes are then closed by hand and host is reset, so that StopChild at the
    // end does not get a pid that is no longer ours.
    if (waitpid(host.pid, &status, WNOHANG) == host.pid) {
      close(host.in);
      close(host.out);
      host = CChild();
      error = "the host ended before it connected (" +
              (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                 : "signal " + std::to_string(WTERMSIG(status))) +
              "): " + LastLine(folder + "/host.log");
      return false;
    }
    if (std::chrono::steady_clock::now() >= end) {
      error = "the host did not connect within 30 s: " + LastLine(folder + "/host.log");
      return false;
    }
  }
  return true;
}

void FramesOurs(benchmark::State& state) {
  const std::string folder = benchsupport::MakeRunFolder("qv_bench_native_host");
  if (folder.empty()) {
    state.SkipWithError("set-up: no run folder");
    return;
  }
  // Set before the library is loaded, so the value is in place whenever its code reads it.
  setenv("QV_IPC_DIR", folder.c_str(), 1);
  std::string path = std::string(QVIPC_PATH);
  // The last three characters give way to ".dll": a path ending in "name.so" becomes "name.dll".
  qv::WString dll(path.begin(), path.end() - 3);
  dll += TEXT(".dll");
  HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  auto getFactory = reinterpret_cast<qv::Result (*)(const GUID&, qv::IObject**)>(GetProcAddress(module, "GetFactory"));
  qv::CObjectPtr<qv::IObject> factory;
  qv::CObjectPtr<qv::IIpcManager> manager;
  qv::CObjectPtr<qv::IIpcServerChannel> server;
  CEcho echo;
  CChild host;
  std::string error;
  if (getFactory == nullptr || qv::Failed(getFactory(qv::IID_IIpcManager, factory.Receive())) ||
      qv::Failed(static_cast<qv::IObjectFactory*>(factory.Get())->CreateInstance(qv::IID_IIpcManager,
                                                                                   manager.ReceiveVoid()))) {
    error = "qvIPC cannot be loaded";
  } else {
    CStringW sid;
    qv::GetProcessUserSidString(sid);
    // The user's SID is part of the name, so the channel differs from user to user.
    qv::WString name = qv::WString(TEXT("IPCChannel_NativeHost_QVSvcUserSession")) + sid.GetString();
    if (FAILED(manager->CreateServerChannel(name.c_str(), server.Receive())) || !server) {
      error = "set-up: no server channel";
    } else {
      echo.server = server;
      // Registered before Open, so that no message can arrive while there is no handler for it.
      server->RegisterHandler(FROM_EXTENSION, &echo, nullptr);
      // Another server of the name (a running service host) would take the benchmark's traffic.
      if (FAILED(server->Open())) error = "set-up: the server channel cannot be offered (is its name taken?)";
    }
  }
  // An empty error means that the set-up has worked so far. Each later stage tests it, and a
  // failure falls through to the common clean-up instead of returning early.
  if (error.empty()) {
    host = benchsupport::StartChild(
        {QV_INSTALL_BIN "/qvNativeHost", "chrome-extension://bgiloekmnhdpcfajbgiokemnlhdpcjaf/"},
        HostEnvironment(folder));
    if (host.pid < 0) error = "the host could not be started";
  }
  // Waiting for the greeting keeps the host's start and connection out of the measured loop.
  if (error.empty() && WaitForGreeting(echo, host, folder, error)) {
    const std::string frame = Frame();
    for (auto _ : state) {
      if (!Drive(host, frame)) {
        error = "frames were lost";
        break;
      }
    }
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
  } else {
    state.SetItemsProcessed(state.iterations() * BATCH);
    // Each frame is checked once and relayed; the baseline only copies it.
    state.counters["goal"] = 1.5;
  }
  // The order matters: the host stops first, then the server closes while echo still exists. The
  // three interface pointers are released before FreeLibrary, because the code behind them is in
  // that module.
  benchsupport::StopChild(host);
  if (server) server->Close();
  server.Release();
  manager.Release();
  factory.Release();
  if (module != nullptr) FreeLibrary(module);
  std::error_code ignored;
  // The error_code overload does not report a failed removal by an exception, so leftovers do not
  // spoil the result.
  std::filesystem::remove_all(folder, ignored);
}

void FramesBaseline(benchmark::State& state) {
  CChild copier = benchsupport::StartChild({g_self, "--copy-frames"});
  const std::string frame = Frame();
  for (auto _ : state) {
    if (!Drive(copier, frame)) {
      state.SkipWithError("frames were lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
  benchsupport::StopChild(copier);
}

}  // namespace

// Much of the work is done by other threads and processes, which this thread's CPU time would not
// show, so wall time is used.
BENCHMARK(FramesOurs)->Name("native_host/frames/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FramesBaseline)->Name("native_host/frames/baseline")->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Tested before the benchmark library starts, because in this mode standard output carries
  // frames and other text would corrupt them.
  if (argc > 1 && std::strcmp(argv[1], "--copy-frames") == 0) return CopyFrames();
  char* self = realpath("/proc/self/exe", nullptr);
  // FramesBaseline starts this path as its child; argv[0] stands in if the link cannot be
  // resolved, and free accepts the null pointer.
  g_self = self != nullptr ? self : argv[0];
  free(self);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
