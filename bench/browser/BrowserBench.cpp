// The model's hot paths beside plain equivalents: a tab made and removed against a thread started
// and joined, the same among a thousand live tabs against it among one, and tab lookups on eight
// threads while two activate and navigate, against a locked map with a counted reference.
#include <benchmark/benchmark.h>

#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "BrowserInstance.h"
#include "StandaloneSession.h"
#include "TabInstance.h"

namespace {

browsersession::CSession& Session() {
  static browsersession::CSession* session = [] {
    browsersession::PrepareProcess();
    auto* s = new browsersession::CSession();
    s->Open();
    return s;
  }();
  return *session;
}

// A tab of window 1 made and removed once per iteration, with ids from `id` on.
void CreateAndCloseTabs(benchmark::State& state, uint32_t id) {
  PluginManager* manager = Session().Manager();
  for (auto _ : state) {
    qv::CObjectPtr<TabInstance> tab;
    manager->GetOrCreateTab(1, id, tab.Receive());
    tab.Release();
    manager->RemoveTab(1, id);
    ++id;
  }
}

void TabCreateCloseOurs(benchmark::State& state) {
  CreateAndCloseTabs(state, 100000);
  // A tab runs on a parked thread; its set-up and tear-down stay within half again a thread's start.
  state.counters["goal"] = 1.5;
}

// Tabs of another window that stay alive while a tab comes and goes beside them.
void KeepTabsAlive(uint32_t count) {
  static std::mutex lock;
  static uint32_t alive = 0;
  std::lock_guard<std::mutex> guard(lock);
  PluginManager* manager = Session().Manager();
  for (; alive < count; ++alive) {
    qv::CObjectPtr<TabInstance> tab;
    manager->GetOrCreateTab(2, 500000 + alive, tab.Receive());
  }
}

void TabCreateCloseAmong(benchmark::State& state, uint32_t alive) {
  KeepTabsAlive(alive);
  CreateAndCloseTabs(state, 200000);
}

// What a tab costs does not grow with the tabs beside it.
void TabCreateCloseAmongManyOurs(benchmark::State& state) {
  TabCreateCloseAmong(state, 1000);
  state.counters["goal"] = 1.5;
}

void TabCreateCloseAmongManyBaseline(benchmark::State& state) { TabCreateCloseAmong(state, 1); }

void TabCreateCloseBaseline(benchmark::State& state) {
  for (auto _ : state) {
    std::thread thread([] { benchmark::ClobberMemory(); });
    thread.join();
  }
}

constexpr int WINDOWS = 50;
constexpr int TABS_PER_WINDOW = 20;

uint32_t TabIdAt(uint64_t n) {
  const uint64_t window = n % WINDOWS;
  const uint64_t tab = (n / WINDOWS) % TABS_PER_WINDOW;
  return static_cast<uint32_t>(1 + window * TABS_PER_WINDOW + tab);
}

// 50 windows of 20 tabs, made once; two threads keep activating and navigating while it is used.
class CLookupWorld {
 public:
  static CLookupWorld& Get() {
    static CLookupWorld* world = new CLookupWorld();
    return *world;
  }
  void StartTraffic() {
    if (m_users.fetch_add(1) != 0) return;
    m_stop = false;
    for (int t = 0; t < 2; ++t) {
      m_traffic.emplace_back([this, t] {
        PluginManager* manager = Session().Manager();
        uint64_t n = static_cast<uint64_t>(t) * 7;
        while (!m_stop.load(std::memory_order_relaxed)) {
          const uint32_t id = TabIdAt(n++);
          manager->SetActiveTab(static_cast<int32_t>((id - 1) / TABS_PER_WINDOW + 1), id);
          qv::CObjectPtr<TabInstance> tab;
          if (SUCCEEDED(manager->FindTab(id, tab.Receive()))) {
            tab->OnNavEvent(TEXT("https://a.example/"), true, true, 1, 1, nullptr);
          }
        }
      });
    }
  }
  void StopTraffic() {
    if (m_users.fetch_sub(1) != 1) return;
    m_stop = true;
    for (auto& thread : m_traffic) thread.join();
    m_traffic.clear();
  }

 private:
  CLookupWorld() {
    PluginManager* manager = Session().Manager();
    for (int w = 0; w < WINDOWS; ++w) {
      for (int t = 0; t < TABS_PER_WINDOW; ++t) {
        qv::CObjectPtr<TabInstance> tab;
        manager->GetOrCreateTab(w + 1, static_cast<uint32_t>(1 + w * TABS_PER_WINDOW + t), tab.Receive());
      }
    }
  }
  std::atomic<int> m_users{0};
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_traffic;
};

void TabLookupOurs(benchmark::State& state) {
  CLookupWorld& world = CLookupWorld::Get();
  if (state.thread_index() == 0) world.StartTraffic();
  PluginManager* manager = Session().Manager();
  uint64_t n = static_cast<uint64_t>(state.thread_index()) * 131;
  for (auto _ : state) {
    qv::CObjectPtr<TabInstance> tab;
    benchmark::DoNotOptimize(manager->FindTab(TabIdAt(n++), tab.Receive()));
  }
  if (state.thread_index() == 0) world.StopTraffic();
}

struct CCounted {
  std::atomic<uint64_t> refs{1};
};

void TabLookupBaseline(benchmark::State& state) {
  static std::mutex lock;
  static std::map<uint32_t, std::shared_ptr<CCounted>> tabs = [] {
    std::map<uint32_t, std::shared_ptr<CCounted>> map;
    for (uint32_t id = 1; id <= WINDOWS * TABS_PER_WINDOW; ++id) map[id] = std::make_shared<CCounted>();
    return map;
  }();
  uint64_t n = static_cast<uint64_t>(state.thread_index()) * 131;
  for (auto _ : state) {
    CCounted* found = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock);
      auto it = tabs.find(TabIdAt(n++));
      if (it != tabs.end()) {
        found = it->second.get();
        found->refs.fetch_add(1);
      }
    }
    if (found != nullptr) found->refs.fetch_sub(1);
    benchmark::DoNotOptimize(found);
  }
}

}  // namespace

BENCHMARK(TabCreateCloseOurs)->Name("browser/tab_create_close/ours")->UseRealTime();
BENCHMARK(TabCreateCloseBaseline)->Name("browser/tab_create_close/baseline")->UseRealTime();
// The baseline runs first, while only one tab is alive beside it.
BENCHMARK(TabCreateCloseAmongManyBaseline)->Name("browser/tab_create_close_among_1000_tabs/baseline")->UseRealTime();
BENCHMARK(TabCreateCloseAmongManyOurs)->Name("browser/tab_create_close_among_1000_tabs/ours")->UseRealTime();
BENCHMARK(TabLookupOurs)->Name("browser/tab_lookup/ours")->Threads(8)->UseRealTime();
BENCHMARK(TabLookupBaseline)->Name("browser/tab_lookup/baseline")->Threads(8)->UseRealTime();
BENCHMARK_MAIN();
