// One message out and one back over a channel, driven from the handlers: the client posts a
// collection with 256 bytes of JSON, the server's handler sends it back to the endpoint, the
// client's handler posts the next. Baseline: a length-prefixed ping-pong of the same bytes over a
// plain Unix socket between two threads.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "BenchFolder.h"
#include "qvIpc.h"
#include "qvKeyValueCollection.h"
#include "qvSiblingModule.h"
#include "qvStringObject.h"
#include "qvWString.h"

namespace {

// The two directions carry different message types because handlers are registered per type: the
// server's relay is registered for this one and the client's for TYPE_BACK. Both values must
// differ from each other and stay in step with the RegisterHandler calls in RoundTripOurs.
constexpr GUID TYPE_OUT = {0xC9B19B88, 0xB5A2, 0x4725, {0x83, 0x47, 0xFE, 0xD6, 0x76, 0x51, 0x87, 0xD7}};
constexpr GUID TYPE_BACK = {0xB63765DB, 0x5C65, 0x46A0, {0xA2, 0x01, 0x20, 0x17, 0x78, 0xB5, 0x5A, 0x60}};

const std::string& Json() {
  static const std::string json = [] {
    // The padding stops at 254 characters, and the closing quote and brace added below bring the
    // text to exactly 256 bytes. A longer prefix only shortens the run of x, as long as it stays
    // under 254.
    std::string text = "{\"callerId\":\"bench\",\"windowId\":1,\"data\":\"";
    while (text.size() < 254) text += 'x';
    return text + "\"}";
  }();
  return json;
}

class CRelay : public qv::IIpcMessageHandler {
 public:
  // Must be set before the relay can receive a message, because OnMessage calls it without a check
  // and an empty std::function throws.
  std::function<void(const WCHAR*, qv::IObject*)> body;
  qv::Result QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  // The count is fixed at 1 and Release never deletes, because the relays live on the stack of
  // RoundTripOurs. The function's scope, not the channel's references, decides how long they
  // exist.
  uint64_t AddRef() override { return 1; }
  uint64_t Release() override { return 1; }
  HRESULT OnMessage(void*, const WCHAR* sender, qv::IObject* message, qv::IObject**) override {
    body(sender, message);
    return S_OK;
  }
};

void RoundTripOurs(benchmark::State& state) {
  const std::string folder = benchsupport::MakeRunFolder("qv_bench_channel");
  if (folder.empty()) {
    state.SkipWithError("set-up: no run folder");
    return;
  }
  // Set before the module is loaded and any channel is created, so that the run's own folder is
  // already in place whenever the variable is read.
  setenv("QV_IPC_DIR", folder.c_str(), 1);
  std::string path = std::string(QVIPC_PATH);
  // Swaps the last three characters of QVIPC_PATH for ".dll", so the macro must end in a
  // three-character suffix.
  qv::WString dll(path.begin(), path.end() - 3);
  dll += TEXT(".dll");
  HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  auto getFactory = reinterpret_cast<qv::Result (*)(const GUID&, qv::IObject**)>(GetProcAddress(module, "GetFactory"));
  qv::CObjectPtr<qv::IObject> factory;
  if (getFactory == nullptr || qv::Failed(getFactory(qv::IID_IIpcManager, factory.Receive()))) {
    state.SkipWithError("qvIPC cannot be loaded");
    return;
  }
  qv::CObjectPtr<qv::IIpcManager> manager;
  static_cast<qv::IObjectFactory*>(factory.Get())->CreateInstance(qv::IID_IIpcManager, manager.ReceiveVoid());

  qv::CObjectPtr<qv::IIpcServerChannel> server;
  if (FAILED(manager->CreateServerChannel(TEXT("bench_round_trip"), server.Receive())) || !server) {
    state.SkipWithError("set-up: no server channel");
    return;
  }
  CRelay echo, back;
  // Captures the smart pointer by reference, so the server pointer must stay set for as long as
  // messages can arrive. The incoming collection itself is sent back to the endpoint named by
  // sender, without a copy being made here.
  echo.body = [&server](const WCHAR* sender, qv::IObject* message) {
    server->Send(TYPE_BACK, sender, message, nullptr);
  };
  server->RegisterHandler(TYPE_OUT, &echo, nullptr);
  // Another server of the name (a running service host) would take the benchmark's traffic.
  if (FAILED(server->Open())) {
    state.SkipWithError("set-up: the server channel cannot be offered (is its name taken?)");
    return;
  }
  qv::CObjectPtr<qv::IIpcClientChannel> client;
  manager->OpenClientChannel(TEXT("bench_round_trip"), client.Receive());

  qv::CObjectPtr<qv::IKeyValueCollection> message;
  message.Attach(qv::CKeyValueCollectionImpl::Create());
  qv::CObjectPtr<qv::IString> text;
  text.Attach(qv::CStringImpl::CreateA(Json().c_str()));
  message->SetObject(2, text);
  message->SetDWORD(4, 3);

  std::mutex lock;
  std::condition_variable done;
  std::atomic<int64_t> left{0};
  // Each reply lowers the counter and, unless it was the last, sends the next request, so one
  // message is under way at a time. With a batch of 1000, the first 999 replies leave 999 down to
  // 1 and post again; the 1000th leaves 0 and wakes the benchmark thread.
  back.body = [&](const WCHAR*, qv::IObject* reply) {
    if (--left > 0) {
      client->Post(TYPE_OUT, reply);
    } else {
      std::lock_guard<std::mutex> guard(lock);
      done.notify_all();
    }
  };
  client->RegisterHandler(TYPE_BACK, &back, nullptr);

  constexpr int64_t BATCH = 1000;
  for (auto _ : state) {
    left = BATCH;
    // Taken before the first post, so the last reply cannot notify between the check of the
    // counter and the start of the wait. The predicate covers both an early finish and a spurious
    // wake-up.
    std::unique_lock<std::mutex> wait(lock);
    client->Post(TYPE_OUT, message);
    done.wait(wait, [&] { return left.load() <= 0; });
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
  // The channel's framing and delivery on top of the same socket traffic.
  state.counters["goal"] = 1.5;
  client->Close();
  server->Close();
  // Every object obtained from the module is released before FreeLibrary, since its code,
  // including its Release, lives there.
  client.Release();
  server.Release();
  manager.Release();
  factory.Release();
  FreeLibrary(module);
  std::string command = "rm -rf '" + folder + "'";
  (void)!system(command.c_str());
}

// A stream socket may accept only part of the data, so this repeats from where the last write
// stopped: if 100 of 256 bytes go out, the next call offers the remaining 156. A size of zero
// succeeds without a call.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Fills the whole buffer or fails. A read of zero bytes means the other end has closed, and it is
// reported like an error.
bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads one length-prefixed message and writes it back, until the socket closes.
void PingPong(int fd) {
  std::string buffer;
  for (;;) {
    // The prefix travels in the machine's own byte order, which is enough because both ends are in
    // one process.
    uint32_t length = 0;
    if (!ReadAll(fd, reinterpret_cast<char*>(&length), 4)) return;
    buffer.resize(length);
    if (!ReadAll(fd, buffer.data(), length)) return;
    if (!WriteAll(fd, reinterpret_cast<char*>(&length), 4) || !WriteAll(fd, buffer.data(), length)) return;
  }
}

void RoundTripBaseline(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  std::thread server([fd = fds[1]] { PingPong(fd); });
  const std::string& json = Json();
  uint32_t length = static_cast<uint32_t>(json.size());
  std::string buffer(json.size(), '\0');
  constexpr int64_t BATCH = 1000;
  for (auto _ : state) {
    // The echo is read in full before the next message is written, which keeps one message under
    // way, as in RoundTripOurs.
    for (int64_t i = 0; i < BATCH; ++i) {
      WriteAll(fds[0], reinterpret_cast<char*>(&length), 4);
      WriteAll(fds[0], json.data(), json.size());
      uint32_t back = 0;
      ReadAll(fds[0], reinterpret_cast<char*>(&back), 4);
      ReadAll(fds[0], buffer.data(), back);
    }
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
  // Ends the blocked read in PingPong, which then returns; without it the join would wait forever.
  // The descriptors are closed only after the join, when the thread no longer uses them.
  shutdown(fds[0], SHUT_RDWR);
  server.join();
  close(fds[0]);
  close(fds[1]);
}

}  // namespace

// Wall-clock time is used because much of the work happens while the benchmark thread waits. One
// iteration is a batch of 1000 round trips, so 5 ms here means 5 microseconds per trip.
BENCHMARK(RoundTripOurs)->Name("channel/round_trip/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RoundTripBaseline)->Name("channel/round_trip/baseline")->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
