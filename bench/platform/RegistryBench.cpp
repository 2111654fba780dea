// The change path of a stored hive (set a value and store it, alone and with a second process
// changing the same hive) against a plain atomic rewrite of a file of the same bytes.
#include <qvplatform/config.h>
#include <qvplatform/registry.h>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A private registry folder with a hive of about 60 values, and a key open on it.
class CBenchHive {
 public:
  CBenchHive() {
    char pattern[] = "/tmp/qvregbenchXXXXXX";
    m_folder = mkdtemp(pattern);
    qvp::SetConfigFolder(qvp::ConfigKey::RegistryDir, m_folder);
    qvp::ResetRegistry();
    RegCreateKeyExW(HKEY_CURRENT_USER, TEXT("Software\\Bench"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_key,
                    nullptr);
    std::basic_string<WCHAR> text = TEXT("C:\\Program Files\\Vendor\\Product\\component.dll");
    for (int i = 0; i < 60; ++i) {
      std::basic_string<WCHAR> name = TEXT("Setting") +
                                      std::basic_string<WCHAR>(1, static_cast<WCHAR>(TEXT('A') + i % 26)) +
                                      std::basic_string<WCHAR>(1, static_cast<WCHAR>(TEXT('0') + i / 26));
      RegSetValueExW(m_key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * 2));
    }
    Set(TEXT("Counter"), 0);
  }
  ~CBenchHive() {
    RegCloseKey(m_key);
    qvp::ResetRegistry();
    qvp::SetConfigFolder(qvp::ConfigKey::RegistryDir, ":memory:");
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }
  bool Set(LPCWSTR name, DWORD number) {
    return RegSetValueExW(m_key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4) == ERROR_SUCCESS;
  }
  std::string HiveBytes() const {
    std::ifstream in(m_folder + "/HKEY_CURRENT_USER.reg", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  const std::string& Folder() const { return m_folder; }

 private:
  std::string m_folder;
  HKEY m_key = nullptr;
};

// What storing a hive costs the file system: a new file written, flushed, renamed over the old
// one, and the folder flushed.
bool PlainRewrite(const std::string& folder, const std::string& name, const std::string& bytes) {
  std::string path = folder + "/" + name, temp = path + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok && rename(temp.c_str(), path.c_str()) == 0;
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return ok;
}

// A second process that keeps changing the hive (or rewriting a file) until it is killed.
template <typename Work>
pid_t StartSecond(Work work) {
  pid_t pid = fork();
  if (pid == 0) {
    for (DWORD n = 0;; ++n) work(n);
  }
  return pid;
}

void StopSecond(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A read of a stored hive checks that no other process has stored a change since.
void QueryStored(benchmark::State& state) {
  CBenchHive hive;
  HKEY key = nullptr;
  RegOpenKeyExW(HKEY_CURRENT_USER, TEXT("Software\\Bench"), 0, KEY_READ, &key);
  for (auto _ : state) {
    DWORD number = 0, size = 4;
    if (RegQueryValueExW(key, TEXT("Counter"), nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &size) !=
        ERROR_SUCCESS)
      state.SkipWithError("RegQueryValueExW failed");
    benchmark::DoNotOptimize(number);
  }
  RegCloseKey(key);
  state.counters["goal"] = 1.5;
}

// The same read from a plain map under a mutex, as the registry keeps its keys.
void QueryPlainMap(benchmark::State& state) {
  std::mutex lock;
  std::map<std::basic_string<WCHAR>, std::vector<BYTE>> values;
  for (int i = 0; i < 60; ++i)
    values[TEXT("SETTING") + std::basic_string<WCHAR>(1, static_cast<WCHAR>(TEXT('A') + i))] = {1, 2};
  values[TEXT("COUNTER")] = {0, 0, 0, 0};
  for (auto _ : state) {
    std::lock_guard<std::mutex> guard(lock);
    std::basic_string<WCHAR> name = TEXT("Counter");
    for (WCHAR& c : name) c = (c >= TEXT('a') && c <= TEXT('z')) ? static_cast<WCHAR>(c - 32) : c;
    DWORD number = 0;
    auto it = values.find(name);
    if (it != values.end()) std::memcpy(&number, it->second.data(), 4);
    benchmark::DoNotOptimize(number);
  }
}

void ChangeOneProcess(benchmark::State& state) {
  CBenchHive hive;
  DWORD n = 0;
  for (auto _ : state)
    if (!hive.Set(TEXT("Counter"), ++n)) state.SkipWithError("RegSetValueExW failed");
  state.SetItemsProcessed(state.iterations());
}

void RewriteOneProcess(benchmark::State& state) {
  CBenchHive hive;
  std::string bytes = hive.HiveBytes();
  for (auto _ : state)
    if (!PlainRewrite(hive.Folder(), "plain.reg", bytes)) state.SkipWithError("rewrite failed");
  state.SetItemsProcessed(state.iterations());
}

void ChangeTwoProcesses(benchmark::State& state) {
  CBenchHive hive;
  pid_t second = StartSecond([&](DWORD n) { hive.Set(TEXT("Other"), n); });
  DWORD n = 0;
  for (auto _ : state)
    if (!hive.Set(TEXT("Counter"), ++n)) state.SkipWithError("RegSetValueExW failed");
  StopSecond(second);
  state.SetItemsProcessed(state.iterations());
}

void RewriteTwoProcesses(benchmark::State& state) {
  CBenchHive hive;
  std::string bytes = hive.HiveBytes();
  pid_t second = StartSecond([&](DWORD) { PlainRewrite(hive.Folder(), "other.reg", bytes); });
  for (auto _ : state)
    if (!PlainRewrite(hive.Folder(), "plain.reg", bytes)) state.SkipWithError("rewrite failed");
  StopSecond(second);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(QueryStored)->Name("HiveQueryValue/ours");
BENCHMARK(QueryPlainMap)->Name("HiveQueryValue/baseline");
BENCHMARK(ChangeOneProcess)->Name("HiveSetValueCommit/ours")->UseRealTime();
BENCHMARK(RewriteOneProcess)->Name("HiveSetValueCommit/baseline")->UseRealTime();
BENCHMARK(ChangeTwoProcesses)->Name("HiveSetValueCommitTwoProcesses/ours")->UseRealTime();
BENCHMARK(RewriteTwoProcesses)->Name("HiveSetValueCommitTwoProcesses/baseline")->UseRealTime();

BENCHMARK_MAIN();
