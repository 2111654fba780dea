// The settings library through its own exports, as the settings bridge uses it, against SQLite
// doing the least work of the same kind on a database of its own in the same folder:
// - a read: open a key and read one DWORD, against one prepared look-up of one row;
// - a read of a key that is absent, as a page asks for a setting nobody wrote, against one
//   prepared look-up of a row that is absent;
// - a commit of one value into a new key of N parts of 200 characters, against one transaction
//   inserting N rows of 200 characters. Figures are parts per second, so equal ratios for every N
//   mean a cost linear in the key's depth; "bytes_per_part" is what the process wrote for each.
#include <qvplatform/config.h>
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "qvObject.h"
#include "qvObjectFactory.h"
#include "qvSettingsManager.h"
#include "qvWString.h"

namespace {

using GetFactoryFn = qv::Result (*)(const GUID&, qv::IObject**);

constexpr size_t PART_LENGTH = 200;

// A data folder of its own and the settings library loaded from the build.
class CSettingsBench {
 public:
  static CSettingsBench& Instance() {
    static CSettingsBench bench;
    return bench;
  }

  bool Ready() const { return m_manager.Get() != nullptr && m_db != nullptr; }
  qv::ISettingsManager* Manager() const { return m_manager.Get(); }
  sqlite3* Baseline() const { return m_db; }

 private:
  CSettingsBench() {
    char pattern[] = "/tmp/qvsetbenchXXXXXX";
    const char* folder = mkdtemp(pattern);
    if (folder == nullptr) return;
    m_folder = folder;
    qvp::SetConfigFolder(qvp::ConfigKey::DataDir, m_folder);
    std::string library = QVSET_PATH;
    library = library.substr(0, library.size() - 3) + ".dll";
    const qv::WString wide(library.begin(), library.end());
    m_module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    auto getFactory =
        m_module != nullptr ? reinterpret_cast<GetFactoryFn>(GetProcAddress(m_module, "GetFactory")) : nullptr;
    qv::IObject* factory = nullptr;
    if (getFactory == nullptr || qv::Failed(getFactory(qv::CLSID_SettingsManager, &factory))) return;
    static_cast<qv::IObjectFactory*>(factory)->CreateInstance(qv::IID_ISettingsManager, m_manager.ReceiveVoid());
    factory->Release();
    // The baseline keeps its rows the way the store must at the least: by parent and name.
    const std::string path = m_folder + "/baseline.db";
    if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK ||
        sqlite3_exec(m_db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                     "CREATE TABLE rows(id INTEGER PRIMARY KEY, parent INTEGER, name TEXT NOT NULL COLLATE NOCASE);"
                     "CREATE UNIQUE INDEX rows_by_name ON rows(parent, name);",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close(m_db);
      m_db = nullptr;
    }
  }
  ~CSettingsBench() {
    m_manager.Release();
    sqlite3_close(m_db);
    if (m_module != nullptr) FreeLibrary(m_module);
    if (!m_folder.empty()) (void)!system(("rm -rf '" + m_folder + "'").c_str());
  }

  std::string m_folder;
  HMODULE m_module = nullptr;
  qv::CObjectPtr<qv::ISettingsManager> m_manager;
  sqlite3* m_db = nullptr;
};

// Bytes this process handed to write() so far.
uint64_t BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "wchar:") return value;
  }
  return 0;
}

bool SetUp(benchmark::State& state) {
  if (CSettingsBench::Instance().Ready()) return true;
  state.SkipWithError("the settings library or the baseline database cannot be set up");
  return false;
}

void ReadOurs(benchmark::State& state) {
  if (!SetUp(state)) return;
  qv::ISettingsManager* manager = CSettingsBench::Instance().Manager();
  const WCHAR* path = TEXT("Dynamic\\QEL\\Settings\\Bench");
  qv::CObjectPtr<qv::ISettingsKey> key;
  if (qv::Failed(manager->CreateKey(path, key.Receive())) || qv::Failed(key->SetDWORD(TEXT("Count"), 7)) ||
      qv::Failed(manager->CommitKey(key))) {
    state.SkipWithError("the value cannot be written");
    return;
  }
  uint32_t sum = 0;
  for (auto _ : state) {
    qv::CObjectPtr<qv::ISettingsKey> read;
    uint32_t value = 0;
    if (qv::Failed(manager->CreateKey(path, read.Receive())) || qv::Failed(read->GetDWORD(TEXT("Count"), &value))) {
      state.SkipWithError("the value cannot be read");
      return;
    }
    sum += value;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

// One prepared look-up of the row `name` below the top for each round; the sum of the ids found.
int64_t LookUpRow(benchmark::State& state, sqlite3* db, const std::string& name) {
  sqlite3_stmt* find = nullptr;
  sqlite3_prepare_v2(db, "SELECT id FROM rows WHERE parent = ?1 AND name = ?2", -1, &find, nullptr);
  int64_t sum = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(find, 1, 1);
    sqlite3_bind_text(find, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    if (sqlite3_step(find) == SQLITE_ROW) sum += sqlite3_column_int64(find, 0);
    sqlite3_reset(find);
  }
  sqlite3_finalize(find);
  state.SetItemsProcessed(state.iterations());
  return sum;
}

void ReadBaseline(benchmark::State& state) {
  if (!SetUp(state)) return;
  sqlite3* db = CSettingsBench::Instance().Baseline();
  sqlite3_exec(db, "INSERT OR IGNORE INTO rows(id, parent, name) VALUES(7, 1, 'Count')", nullptr, nullptr, nullptr);
  benchmark::DoNotOptimize(LookUpRow(state, db, "Count"));
}

void ReadAbsentOurs(benchmark::State& state) {
  if (!SetUp(state)) return;
  qv::ISettingsManager* manager = CSettingsBench::Instance().Manager();
  const WCHAR* path = TEXT("Dynamic\\QEL\\Settings\\Absent");
  for (auto _ : state) {
    qv::CObjectPtr<qv::ISettingsKey> read;
    uint32_t value = 0;
    if (qv::Failed(manager->CreateKey(path, read.Receive())) ||
        read->GetDWORD(TEXT("Count"), &value) != qv::SettingsResult::NotFound) {
      state.SkipWithError("the absent value is not read as absent");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void ReadAbsentBaseline(benchmark::State& state) {
  if (!SetUp(state)) return;
  if (LookUpRow(state, CSettingsBench::Instance().Baseline(), "Absent") != 0)
    state.SkipWithError("the absent row is there");
}

// A new key of `parts` parts below a first part of its own for each round.
qv::WString DeepPath(size_t parts, uint64_t round) {
  qv::WString path = TEXT("Deep");
  for (const char c : std::to_string(round)) path += static_cast<WCHAR>(c);
  for (size_t i = 1; i < parts; ++i) {
    path += TEXT('\\');
    path += qv::WString(PART_LENGTH, static_cast<WCHAR>(TEXT('a') + i % 26));
  }
  return path;
}

void CommitOurs(benchmark::State& state, size_t parts) {
  if (!SetUp(state)) return;
  qv::ISettingsManager* manager = CSettingsBench::Instance().Manager();
  static uint64_t round = 0;
  const uint64_t before = BytesWritten();
  for (auto _ : state) {
    state.PauseTiming();
    const qv::WString path = DeepPath(parts, ++round);
    state.ResumeTiming();
    qv::CObjectPtr<qv::ISettingsKey> key;
    if (qv::Failed(manager->CreateKey(path.c_str(), key.Receive())) || qv::Failed(key->SetDWORD(TEXT("v"), 1)) ||
        qv::Failed(manager->CommitKey(key))) {
      state.SkipWithError("the deep key cannot be committed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * parts);
  state.counters["bytes_per_part"] =
      static_cast<double>(BytesWritten() - before) / static_cast<double>(state.iterations() * parts);
}

void CommitBaseline(benchmark::State& state, size_t parts) {
  if (!SetUp(state)) return;
  sqlite3* db = CSettingsBench::Instance().Baseline();
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO rows(parent, name) VALUES(?1, ?2)", -1, &insert, nullptr);
  const std::string name(PART_LENGTH, 'a');
  static uint64_t round = 0;
  const uint64_t before = BytesWritten();
  for (auto _ : state) {
    const std::string first = "Deep" + std::to_string(++round);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    int64_t parent = 0;
    for (size_t i = 0; i < parts; ++i) {
      const std::string& part = i == 0 ? first : name;
      sqlite3_bind_int64(insert, 1, parent);
      sqlite3_bind_text(insert, 2, part.data(), static_cast<int>(part.size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
      parent = sqlite3_last_insert_rowid(db);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(insert);
  state.SetItemsProcessed(state.iterations() * parts);
  state.counters["bytes_per_part"] =
      static_cast<double>(BytesWritten() - before) / static_cast<double>(state.iterations() * parts);
}

const int registered = [] {
  benchmark::RegisterBenchmark("SettingsRead/ours", ReadOurs);
  benchmark::RegisterBenchmark("SettingsRead/baseline", ReadBaseline);
  benchmark::RegisterBenchmark("SettingsReadAbsent/ours", ReadAbsentOurs);
  benchmark::RegisterBenchmark("SettingsReadAbsent/baseline", ReadAbsentBaseline);
  for (size_t parts : {16, 128, 512}) {
    const std::string name = "SettingsDeepKeyCommit" + std::to_string(parts);
    benchmark::RegisterBenchmark((name + "/ours").c_str(), CommitOurs, parts)->UseRealTime();
    benchmark::RegisterBenchmark((name + "/baseline").c_str(), CommitBaseline, parts)->UseRealTime();
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
