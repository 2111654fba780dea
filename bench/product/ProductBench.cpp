// The product's hot paths beside their baselines: the identifier stamp against a bare SHA-256 of
// the same 55 bytes, a feature property read against the read of the cached collection (by one
// reader and by eight at once), a statistics write (client made, connected and ended per write)
// against a send on a kept client, and the creation of a product object that nobody installed (the
// object repository reads its sources again) against those two reads through a settings library
// loaded once.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "IdToken.h"
#include "ProductInfo.h"
#include "StatsServerClient.h"
#include "TLK_FeatureManager.h"
#include "qvCompanionServices.h"
#include "qvKeyValueCollection.h"
#include "qvStringObject.h"
#include "qvPathExpansion.h"
#include "qvSiloInfo.h"
#include "qvTrustedModuleLoader.h"
#include "qvWString.h"
#include "../../tests/support/ProgramText.h"

extern char** environ;

namespace {

void IdTokenStampOurs(benchmark::State& state) {
  uint8_t input[64];
  for (int i = 0; i < 64; ++i) input[i] = static_cast<uint8_t>(i);
  uint8_t output[64];
  uint32_t time = 1700000000;
  for (auto _ : state) {
    IdTokenState token;
    InitIdTokenState(&token);
    StampIdToken(&token, input, &time, output);
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(IdTokenStampOurs)->Name("IdTokenStamp/ours");

void IdTokenStampBaseline(benchmark::State& state) {
  unsigned char message[55];
  for (int i = 0; i < 55; ++i) message[i] = static_cast<unsigned char>(i);
  unsigned char digest[32];
  for (auto _ : state) {
    hash_state hash;
    sha256_init(&hash);
    sha256_process(&hash, message, sizeof(message));
    sha256_done(&hash, digest);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(IdTokenStampBaseline)->Name("IdTokenStamp/baseline");

// A private installation with the product library, its trust list and the features file.
class CBenchInstall {
 public:
  CBenchInstall() {
    char pattern[] = "/tmp/qvbenchXXXXXX";
    m_root = mkdtemp(pattern);
    std::string bin = m_root + "/Program Files/Korvane/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(m_root + "/run");
    chmod((m_root + "/run").c_str(), 0700);
    for (const char* file : {"qvProduct.so", "qvSet.so", "qvVrTrst.so", "qvIPC.so", "trust.lst"})
      std::filesystem::copy_file(std::string(QV_BIN_DIR) + "/" + file, bin + "/" + file);
    std::filesystem::copy_file(std::string(QV_BIN_DIR) + "/product/features.json", bin + "/features.json");
    std::ofstream(m_root + "/Program Files/Korvane/isolate.ini") << "[isolation]\r\nsilo={5B1D2C3E-4F50-4617-8293-A4B5C6D7E8F9}\r\n";
    chmod((m_root + "/Program Files/Korvane/isolate.ini").c_str(), 0600);
    setenv("QV_IPC_DIR", (m_root + "/run").c_str(), 1);
    setenv("QV_DATA_DIR", (m_root + "/data").c_str(), 1);
    qvp::SetDriveFolder('C', m_root);
    qvp::SetConfigFolder(qvp::ConfigKey::Root, m_root);
    qvp::SetConfigFolder(qvp::ConfigKey::DataDir, m_root + "/data");
    qvp::SetConfigFolder(qvp::ConfigKey::RegistryDir, ":memory:");
    qvp::ResetRegistry();
    qv::CSiloInfo::SetModulePathForTest(TEXT("C:\\Program Files\\Korvane\\bin\\module.dll"));
    qv::WString root = TEXT("Software\\Korvane\\Isolation\\{5B1D2C3E-4F50-4617-8293-A4B5C6D7E8F9}");
    Set(root + TEXT("\\Quillon\\PathExpansionMap"), TEXT("QVROOTX64"), TEXT("C:\\Program Files\\Korvane\\bin"));
    Set(root + TEXT("\\OBJID\\{CA8F610F-7F4C-4C40-B435-5A925875B2F9}"), TEXT("InProc64"),
        TEXT("C:\\Program Files\\Korvane\\bin\\qvProduct.dll"));
  }
  ~CBenchInstall() {
    StopCompanion();
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
  }
 // Starts the companion stand-in's statistics server once; false when it does not get ready.
  bool StartCompanion() {
    if (m_companion != 0) return true;
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = std::string(QV_BIN_DIR) + "/qvCompanion";
    std::string option = "--stats";
    char* argv[] = {program.data(), option.data(), nullptr};
    int spawned = posix_spawn(&m_companion, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
      close(out[0]);
      m_companion = 0;
      return false;
    }
    std::string text;
    pollfd wait{out[0], POLLIN, 0};
    while (text.find("ready\n") == std::string::npos && poll(&wait, 1, 30000) > 0) {
      char buffer[256];
      ssize_t n = read(out[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      testsupport::AppendProgramText(text, buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    return text.find("ready\n") != std::string::npos;
  }
  void StopCompanion() {
    if (m_companion == 0) return;
    kill(m_companion, SIGTERM);
    int status = 0;
    waitpid(m_companion, &status, 0);
    m_companion = 0;
  }

 private:
  static void Set(const qv::WString& path, const WCHAR* name, const qv::WString& value) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key,
                    nullptr);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * 2));
    RegCloseKey(key);
  }
  std::string m_root;
  pid_t m_companion = 0;
};

CBenchInstall& Install() {
  static CBenchInstall install;
  return install;
}

void FeaturePropertyReadOurs(benchmark::State& state) {
  Install();
  tlk::CFeatureManager manager;
  tlk::CFeatureWrapper wrapper;
  if (FAILED(manager.GetFeature(tlk::FeatureId_ProductAttributes, wrapper))) {
    state.SkipWithError("no product attributes");
    return;
  }
  DWORD flags = 0;
  for (auto _ : state) {
    GetFeaturePropertyDword(wrapper, 6, &flags);
    benchmark::DoNotOptimize(flags);
  }
  // The feature's state query (its clock read, the query's call and the release of what it gave)
  // on top of the one read.
  state.counters["goal"] = 3.0;
}
BENCHMARK(FeaturePropertyReadOurs)->Name("FeaturePropertyRead/ours");

void FeaturePropertyReadBaseline(benchmark::State& state) {
  Install();
  tlk::CFeatureManager manager;
  tlk::CFeatureWrapper wrapper;
  qv::CObjectPtr<qv::IKeyValueCollection> properties;
  if (FAILED(manager.GetFeature(tlk::FeatureId_ProductAttributes, wrapper)) ||
      FAILED(wrapper.GetProperties(properties.Receive()))) {
    state.SkipWithError("no product attributes");
    return;
  }
  uint32_t flags = 0;
  for (auto _ : state) {
    properties->GetDWORD(6, &flags);
    benchmark::DoNotOptimize(flags);
  }
}
BENCHMARK(FeaturePropertyReadBaseline)->Name("FeaturePropertyRead/baseline");

// One wrapper of the product attributes read by eight threads at once, made by the first of them.
struct SharedAttributes {
  SharedAttributes() {
    Install();
    attached = SUCCEEDED(manager.GetFeature(tlk::FeatureId_ProductAttributes, wrapper)) &&
               SUCCEEDED(wrapper.GetProperties(properties.Receive()));
  }
  tlk::CFeatureManager manager;
  tlk::CFeatureWrapper wrapper;
  qv::CObjectPtr<qv::IKeyValueCollection> properties;
  bool attached = false;
};

SharedAttributes& Shared() {
  static SharedAttributes shared;
  return shared;
}

// A write that every read makes to memory the readers share (a count, a lock) slows each reader
// when many read at once; the baseline's read takes the collection's own lock, as ours does too.
void FeaturePropertyReadThreadsOurs(benchmark::State& state) {
  SharedAttributes& shared = Shared();
  if (!shared.attached) {
    state.SkipWithError("no product attributes");
    return;
  }
  DWORD flags = 0;
  for (auto _ : state) {
    GetFeaturePropertyDword(shared.wrapper, 6, &flags);
    benchmark::DoNotOptimize(flags);
  }
}
BENCHMARK(FeaturePropertyReadThreadsOurs)->Name("FeaturePropertyRead8Threads/ours")->Threads(8)->UseRealTime();

void FeaturePropertyReadThreadsBaseline(benchmark::State& state) {
  SharedAttributes& shared = Shared();
  if (!shared.attached) {
    state.SkipWithError("no product attributes");
    return;
  }
  uint32_t flags = 0;
  for (auto _ : state) {
    shared.properties->GetDWORD(6, &flags);
    benchmark::DoNotOptimize(flags);
  }
}
BENCHMARK(FeaturePropertyReadThreadsBaseline)->Name("FeaturePropertyRead8Threads/baseline")->Threads(8)->UseRealTime();

void StatsWriteOurs(benchmark::State& state) {
  if (!Install().StartCompanion()) {
    state.SkipWithError("the companion does not start");
    return;
  }
  for (auto _ : state) {
    if (FAILED(CStatsServerClient::WriteRequest(TEXT("S-1-22-1-1000"), TEXT("bench"), 20261227, 1, 1))) {
      state.SkipWithError("a write failed");
      return;
    }
  }
}
BENCHMARK(StatsWriteOurs)->Name("StatsWrite/ours");

void StatsWriteBaseline(benchmark::State& state) {
  if (!Install().StartCompanion()) {
    state.SkipWithError("the companion does not start");
    return;
  }
  qv::CObjectPtr<qv::IIpcClient> client;
  if (FAILED(CStatsServerClient::OpenCommandChannel(client.Receive()))) {
    state.SkipWithError("no statistics server");
    return;
  }
  for (auto _ : state) {
    // The same request as a write builds.
    qv::CObjectPtr<qv::IKeyValueCollection> request;
    request.Attach(qv::CKeyValueCollectionImpl::Create());
    qv::CObjectPtr<qv::IString> source;
    source.Attach(qv::CStringImpl::CreateW(TEXT("S-1-22-1-1000")));
    qv::CObjectPtr<qv::IString> key;
    key.Attach(qv::CStringImpl::CreateW(TEXT("bench")));
    request->SetObject(qv::STATS_WRITE_SOURCE, source);
    request->SetObject(qv::STATS_WRITE_KEY, key);
    request->SetDWORD(qv::STATS_WRITE_DATE, 20261227);
    request->SetDWORD(qv::STATS_WRITE_ACTION, 1);
    request->SetDWORD(qv::STATS_WRITE_VALUE, 1);
    if (FAILED(client->Send(qv::CMDID_STATSSERVER_WRITEREQUEST, request, nullptr))) {
      state.SkipWithError("a send failed");
      return;
    }
  }
}
BENCHMARK(StatsWriteBaseline)->Name("StatsWrite/baseline");

// {0B7A1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D}: installed nowhere.
constexpr GUID OBJECT_NOT_INSTALLED = {0x0B7A1C2D, 0x3E4F, 0x4A5B, {0x8C, 0x6D, 0x7E, 0x8F, 0x9A, 0x0B, 0x1C, 0x2D}};

void ProductObjectMissOurs(benchmark::State& state) {
  Install();
  for (auto _ : state) {
    qv::CObjectPtr<qv::IObject> object;
    HRESULT hr = tlk::CreateProductObject(OBJECT_NOT_INSTALLED, qv::PRIMARY_INTERFACE_ID, object.ReceiveVoid());
    benchmark::DoNotOptimize(hr);
  }
  // A miss does the baseline's two reads and a map look-up, never a load of the library.
  state.counters["goal"] = 2.0;
}
BENCHMARK(ProductObjectMissOurs)->Name("ProductObjectMiss/ours");

void ProductObjectMissBaseline(benchmark::State& state) {
  Install();
  qv::CSettingsManagerLoader library;
  const qv::WString objects = TEXT("Software\\Korvane\\Isolation\\{5B1D2C3E-4F50-4617-8293-A4B5C6D7E8F9}\\OBJID");
  for (auto _ : state) {
    // The repository's two sources: the settings' list through a manager of its own, the registry's.
    qv::CObjectPtr<qv::ISettingsManager> settings;
    qv::CObjectPtr<qv::ISettingsKey> list;
    uint32_t count = 0;
    if (qv::Failed(library.GetSettingsManager(settings.Receive()))) {
      state.SkipWithError("no settings");
      return;
    }
    if (qv::Succeeded(settings->OpenKeyForEnum(TEXT("Quillon\\OBJID"), list.Receive())) && list)
      list->GetSubkeyCount(&count);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, objects.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &key) == ERROR_SUCCESS) {
      DWORD subkeys = 0;
      RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr);
      count += subkeys;
      RegCloseKey(key);
    }
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(ProductObjectMissBaseline)->Name("ProductObjectMiss/baseline");

}  // namespace
BENCHMARK_MAIN();
