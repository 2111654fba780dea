// The framework's hot paths beside plain equivalents: publishing to three aspects, service lookups
// on eight threads, and a cross-thread callback.
#include <benchmark/benchmark.h>

#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "EventImpl.h"
#include "EventsManager.h"
#include "FrameworkTestSupport.h"
#include "PublisherImpl.h"
#include "ServiceRegistryImpl.h"
#include "ThreadCallback.h"

namespace {

// Serves twice: as the event type published in PublishOurs and as the service id registered and
// queried in SharedRegistry and QueryOurs.
constexpr GUID kType = framework::MakeGuid("55555555-0000-0000-0000-000000000001");
constexpr uint32_t kTab = 1;

class CBenchEvent : public TEventObject<IEvent> {
 public:
  CBenchEvent() : TEventObject<IEvent>(kType) {}
};

// The publisher is handed only the registry, not the manager, so the manager is registered there
// before the publisher is attached. All setup stays outside the timed loop.
void PublishOurs(benchmark::State& state) {
  qv::CObjectPtr<IServiceRegistry> registry;
  CServiceRegistryImpl::Create(registry.Receive());
  qv::CObjectPtr<IEventsManager> manager;
  EventsManager::Create(manager.Receive());
  registry->Register(IID_IEventsManager, manager);
  qv::CObjectPtr<IPublisher> publisher;
  CreatePublisher(publisher.Receive(), kTab);
  RegisterPublishedEvent(publisher, kType, kTab);
  AttachPublisher(publisher, registry);
  qv::CObjectPtr<CTestSubscriber> subscriber;
  subscriber.Attach(CTestSubscriber::New());
  // The values 50, 80, 50 are out of order and hold a duplicate.
  for (uint32_t p : {50u, 80u, 50u}) subscriber->Add(new CTestAspect(kTab, kType, p, 0, nullptr));
  manager->AddSubscriber(subscriber);
  // One event serves every iteration, so its construction is not part of the measured time.
  qv::CObjectPtr<IEvent> event(new CBenchEvent());
  for (auto _ : state) {
    benchmark::DoNotOptimize(PublishEvent(publisher, kType, kTab, event));
  }
  // A locked copy and three calls, as the baseline: its copy is one reference to the shared run.
  state.counters["goal"] = 2.0;
  // Undoes the setup in reverse, while the smart pointers still hold the manager and the registry.
  manager->RemoveSubscriber(subscriber);
  DetachPublisher(publisher, registry);
  registry->Unregister(IID_IEventsManager, manager);
}

struct IPlainCallback {
  virtual ~IPlainCallback() = default;
  virtual void Call(int* event) = 0;
};
struct CPlainCallback : IPlainCallback {
  uint64_t calls = 0;
  void Call(int*) override { ++calls; }
};

// Copies the list under the mutex and calls after releasing it, so no callback runs with the lock
// held. The shared_ptr copies keep the callbacks alive meanwhile.
void PublishBaseline(benchmark::State& state) {
  std::mutex lock;
  std::vector<std::shared_ptr<IPlainCallback>> callbacks;
  for (int i = 0; i < 3; ++i) callbacks.push_back(std::make_shared<CPlainCallback>());
  int event = 0;
  for (auto _ : state) {
    auto key = std::make_unique<int>(1);  // the one allocation of a publish
    std::vector<std::shared_ptr<IPlainCallback>> copy;
    {
      std::lock_guard<std::mutex> guard(lock);
      copy = callbacks;
    }
    for (auto& callback : copy) callback->Call(&event);
    // Makes the pointer observable, so that the compiler cannot drop the otherwise unused
    // allocation.
    benchmark::DoNotOptimize(key.get());
  }
}

// Built once, by whichever benchmark thread comes first; the others wait for the static's
// initialisation. The reference is never released, so the registry lasts as long as the process.
IServiceRegistry* SharedRegistry() {
  static IServiceRegistry* registry = [] {
    IServiceRegistry* r = nullptr;
    CServiceRegistryImpl::Create(&r);
    for (uint32_t context = 0; context < 64; ++context) {
      auto* object = new CBenchEvent();
      object->AddRef();
      r->RegisterForContext(context, kType, static_cast<IEvent*>(object));
      object->Release();
    }
    return r;
  }();
  return registry;
}

void QueryOurs(benchmark::State& state) {
  IServiceRegistry* registry = SharedRegistry();
  // Threads 0 to 7 get contexts 0, 7, 14 and so on up to 49: all different, and all below the 64
  // that were registered. The Release in the loop depends on such a hit.
  const uint32_t context = static_cast<uint32_t>(state.thread_index()) * 7 % 64;
  for (auto _ : state) {
    qv::IObject* found = nullptr;
    registry->QueryServiceForContext(context, kType, &found);
    found->Release();
  }
}

// The lock and the map are static because all eight threads must contend for the same ones. After
// it is built the map's structure stays fixed; only the counters change.
void QueryBaseline(benchmark::State& state) {
  static std::mutex lock;
  static std::map<uint32_t, std::atomic<uint64_t>>* map = [] {
    auto* m = new std::map<uint32_t, std::atomic<uint64_t>>();
    for (uint32_t context = 0; context < 64; ++context) (*m)[context] = 1;
    return m;
  }();
  const uint32_t context = static_cast<uint32_t>(state.thread_index()) * 7 % 64;
  for (auto _ : state) {
    std::lock_guard<std::mutex> guard(lock);
    ++map->find(context)->second;
  }
}

class CSignalTarget : public qv::CHostedObject, public IThreadCallbackTarget {
 public:
  // Auto-reset and initially unsignalled: each wait consumes one signal, so the next iteration
  // cannot pass on an old one.
  CSignalTarget() : m_done(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~CSignalTarget() override { CloseHandle(m_done); }
  qv::Result QueryInterface(const GUID& id, void** out) override {
    return QueryInterfaceSelf(static_cast<IThreadCallbackTarget*>(this), id, out);
  }
  QV_HOSTED_OBJECT_REFCOUNT()
  HRESULT Execute(uint64_t, uint64_t) override {
    SetEvent(m_done);
    return S_OK;
  }
  HANDLE m_done;
};

// A thread that registers with the service and dispatches its messages until told to stop.
void InvokeOurs(benchmark::State& state) {
  qv::CObjectPtr<ThreadCallback> service;
  ThreadCallback::Create(service.Receive());
  std::atomic<uint32_t> cookie{0};
  std::atomic<DWORD> threadId{0};
  std::thread loop([&] {
    MSG msg;
    // Makes the system create this thread's message queue before the thread id is published;
    // posting to a thread without a queue fails.
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    uint32_t c = 0;
    service->RegisterThread(1, &c);
    cookie = c;
    // Stored after the cookie, because the main thread spins until this is nonzero and then uses
    // both.
    threadId = GetCurrentThreadId();
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    service->UnregisterThread(c);
  });
  while (threadId.load() == 0) std::this_thread::yield();
  qv::CObjectPtr<CSignalTarget> target(new CSignalTarget());
  for (auto _ : state) {
    service->Invoke(cookie, target, 0, 0, false);
    WaitForSingleObject(target->m_done, INFINITE);
  }
  // WM_QUIT makes GetMessageW return 0, so the loop ends and the thread unregisters itself. The
  // join must come before the locals it captured by reference go away.
  PostThreadMessageW(threadId, WM_QUIT, 0, 0);
  loop.join();
}

void InvokeBaseline(benchmark::State& state) {
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<DWORD> threadId{0};
  std::thread loop([&] {
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    threadId = GetCurrentThreadId();
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) SetEvent(done);
  });
  while (threadId.load() == 0) std::this_thread::yield();
  for (auto _ : state) {
    // Any message but WM_QUIT makes the loop signal the event, so one post gives one wake-up.
    PostThreadMessageW(threadId, WM_APP, 0, 0);
    WaitForSingleObject(done, INFINITE);
  }
  PostThreadMessageW(threadId, WM_QUIT, 0, 0);
  loop.join();
  // Closed only after the join, since the loop thread signals this handle.
  CloseHandle(done);
}

}  // namespace

BENCHMARK(PublishOurs)->Name("framework/publish_3_aspects/ours");
BENCHMARK(PublishBaseline)->Name("framework/publish_3_aspects/baseline");
BENCHMARK(QueryOurs)->Name("framework/query_service_8_threads/ours")->Threads(8)->UseRealTime();
BENCHMARK(QueryBaseline)->Name("framework/query_service_8_threads/baseline")->Threads(8)->UseRealTime();
// Wall-clock time, because the calling thread sleeps through much of the round trip and its
// processor time would leave that out.
BENCHMARK(InvokeOurs)->Name("framework/thread_callback_invoke/ours")->UseRealTime();
BENCHMARK(InvokeBaseline)->Name("framework/thread_callback_invoke/baseline")->UseRealTime();
BENCHMARK_MAIN();
