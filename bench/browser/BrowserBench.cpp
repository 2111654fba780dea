// The model's hot paths beside plain equivalents: a tab made and removed against a thread started
// and joined, the same among a thousand live tabs against it among one, and tab lookups on eight
// threads while two activate and navigate, against a locked map with a counted reference.
#include <benchmark/benchmark.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "BrowserInstance.h"
#include "StandaloneSession.h"
#include "TabInstance.h"
#include "TabThreadCache.h"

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

// A tab of window 1 made and removed.
void CreateAndCloseTab(PluginManager* manager, uint32_t id) {
  qv::CObjectPtr<TabInstance> tab;
  manager->GetOrCreateTab(1, id, tab.Receive());
  tab.Release();
  manager->RemoveTab(1, id);
}

// Once per iteration, with ids from `id` on.
void CreateAndCloseTabs(benchmark::State& state, uint32_t id) {
  PluginManager* manager = Session().Manager();
  for (auto _ : state) CreateAndCloseTab(manager, id++);
}

void TabCreateCloseOurs(benchmark::State& state) {
  CreateAndCloseTabs(state, 100000);
  // A tab runs on a parked thread; its set-up and tear-down stay within half again a thread's start.
  state.counters["goal"] = 1.5;
}

// Tabs of another window that stay alive while a tab comes and goes beside them: the first `count`
// of them, made or removed to that number.
void KeepTabsAlive(uint32_t count) {
  static uint32_t alive = 0;
  PluginManager* manager = Session().Manager();
  for (; alive < count; ++alive) {
    qv::CObjectPtr<TabInstance> tab;
    manager->GetOrCreateTab(2, 500000 + alive, tab.Receive());
  }
  for (; alive > count; --alive) manager->RemoveTab(2, 500000 + alive - 1);
}

// A tab made and removed among 1 and among 1,000 live tabs, in pairs of turns. How fast a tab is
// made depends most on the processors its two threads got (here 15 or 35 us, as the host places
// them). A turn on the one thread that the change of tabs before it left (after 1,000 tabs made a
// new thread, after 999 removed one that served one of them) compared those two kinds of thread as
// often as the tabs beside, and the turn among one also joined the ~980 threads the removal ended.
// So a turn runs in blocks, each on a thread that the cache starts for it, and is the mean over
// their placements; a block's first tabs, which start that thread and join the ended ones, are not
// counted. The two turns of a pair come right after each other; the figures are those of the pair
// whose ratio is the median.
struct CAmongFigures {
  double amongOneNs = 0;
  double amongManyNs = 0;
};

double CreateAndCloseTabsNs(uint32_t& id, int count) {
  PluginManager* manager = Session().Manager();
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < count; ++n) CreateAndCloseTab(manager, id++);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / count;
}

double CreateAndCloseTurnNs(uint32_t& id) {
  constexpr int BLOCKS = 20;
  constexpr int TABS_PER_BLOCK = 50;
  double sum = 0;
  for (int block = 0; block < BLOCKS; ++block) {
    // The waiting threads end, so the block's first tab starts a new one.
    CTabThreadCache::Get().Retire();
    CreateAndCloseTabsNs(id, 2);
    sum += CreateAndCloseTabsNs(id, TABS_PER_BLOCK);
  }
  return sum / BLOCKS;
}

const CAmongFigures& MeasureAmong() {
  static const CAmongFigures figures = [] {
    constexpr int PAIRS = 15;
    uint32_t id = 200000;
    std::vector<CAmongFigures> pairs;
    for (int pair = 0; pair < PAIRS; ++pair) {
      CAmongFigures figures;
      // Each pair starts from the other end: the turn that follows its change of tabs alternates.
      for (bool amongMany : {pair % 2 == 1, pair % 2 == 0}) {
        KeepTabsAlive(amongMany ? 1000 : 1);
        (amongMany ? figures.amongManyNs : figures.amongOneNs) = CreateAndCloseTurnNs(id);
      }
      pairs.push_back(figures);
    }
    std::sort(pairs.begin(), pairs.end(), [](const CAmongFigures& a, const CAmongFigures& b) {
      return a.amongManyNs / a.amongOneNs < b.amongManyNs / b.amongOneNs;
    });
    return pairs[PAIRS / 2];
  }();
  return figures;
}

// What a tab costs does not grow with the tabs beside it.
void TabCreateCloseAmongManyOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MeasureAmong());
  state.counters["create_close_ns"] = MeasureAmong().amongManyNs;
  state.counters["goal"] = 1.5;
}

void TabCreateCloseAmongManyBaseline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MeasureAmong());
  state.counters["create_close_ns"] = MeasureAmong().amongOneNs;
}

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
// Both figures come from one measurement in pairs of turns, made by whichever runs first.
BENCHMARK(TabCreateCloseAmongManyBaseline)->Name("browser/tab_create_close_among_1000_tabs/baseline")->UseRealTime();
BENCHMARK(TabCreateCloseAmongManyOurs)->Name("browser/tab_create_close_among_1000_tabs/ours")->UseRealTime();
BENCHMARK(TabLookupOurs)->Name("browser/tab_lookup/ours")->Threads(8)->UseRealTime();
BENCHMARK(TabLookupBaseline)->Name("browser/tab_lookup/baseline")->Threads(8)->UseRealTime();
BENCHMARK_MAIN();
