// The dispatcher's path to the proxy, and a page request answered by a peer thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../../support/BenchPeer.h"
#include "../../support/BenchSilo.h"
#include "DomCallKey.h"
#include "FakeComponent.h"
#include "JsonText.h"
#include "NativeHostMessage.h"
#include "NoTabModel.h"
#include "ScriptManager.h"
#include "UserSessionChromePlugin.h"
#include "qvInstanceFactory.h"
#include "qvKeyValueCollection.h"
#include "qvNewObject.h"
#include "qvStringObject.h"
#include "qvValueCollectionConvert.h"

namespace {

using benchsupport::CPeer;
using benchsupport::CPeerSender;

constexpr const char* BENCHMARK_NAME = "bench_bridge_core";

// The dispatcher as the tests start it, on the silo's settings store and without the tab model.
ScriptManager* MakeManager(INativeHostSender* sender) {
  qv::GetInstanceFactory()->RegisterCreateFunction(qv::CLSID_UsageStats, &bridge_test::CFakeUsageStats::Create);
  ScriptManager* manager = qv::NewCountedObject([] { return new bridge_test::CScriptManagerWithoutTabModel(); });
  if (manager == nullptr) benchsupport::StopSetUp(BENCHMARK_NAME, "no ScriptManager");
  const HRESULT hr = manager->Initialize(sender);
  if (FAILED(hr) || manager->GetScriptProxy() == nullptr) {
    char why[96];
    std::snprintf(why, sizeof why, "ScriptManager::Initialize gave 0x%08X", static_cast<unsigned>(hr));
    benchsupport::StopSetUp(BENCHMARK_NAME, why);
  }
  manager->GetScriptProxy()->SetSender(sender);
  return manager;
}

void ReleaseManager(ScriptManager* manager) {
  manager->GetScriptProxy()->SetSender(nullptr);
  manager->Release();
  qv::GetInstanceFactory()->Unregister(qv::CLSID_UsageStats);
}

Json::Value SixMemberMessage() {
  Json::Value message;
  JsonText::ParseMessage(R"({"messageName":"tabHighlighted","windowId":7,"tabId":5,"frameid":0,)"
                         R"("callerId":"c-1","url":"https://example.com/"})",
                         message);
  return message;
}

void BridgeDispatchOurs(benchmark::State& state) {
  CPeerSender sender;
  ScriptManager* manager = MakeManager(&sender);
  Json::Value message = SixMemberMessage();
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager->OnMessage(message));
  }
  // An already parsed message: a table lookup and one handler, next to a bare lookup and call.
  state.counters["goal"] = 3.0;
  ReleaseManager(manager);
}
BENCHMARK(BridgeDispatchOurs)->Name("bridge/dispatch/ours");

HRESULT IgnoreMessage(uint32_t, Json::Value& message) { return message.isObject() ? S_OK : E_FAIL; }

void BridgeDispatchBaseline(benchmark::State& state) {
  std::unordered_map<std::string, std::function<HRESULT(uint32_t, Json::Value&)>> table;
  table["tabHighlighted"] = &IgnoreMessage;
  Json::Value message = SixMemberMessage();
  for (auto _ : state) {
    auto found = table.find(message["messageName"].asString());
    benchmark::DoNotOptimize(found != table.end() ? found->second(3, message) : E_INVALIDARG);
  }
}
BENCHMARK(BridgeDispatchBaseline)->Name("bridge/dispatch/baseline");

// Every iteration's latency; the median goes out as the figure.
void ReportMedian(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  state.counters["median_ns"] = samples[samples.size() / 2];
}

void BridgeSendAndWaitOurs(benchmark::State& state) {
  CPeerSender sender;
  ScriptManager* manager = MakeManager(&sender);
  // The extension: answers the request with its own caller thread. Its share is kept to reading
  // the thread and writing the answer, which in the product happens in the browser; the answer's
  // text is read and handed on as the channel's delivering thread does: one pass over it, and the
  // members it noted (the tree's reader only for an answer the pass cannot tell).
  CPeer peer([manager](std::string& text) {
    static constexpr char THREAD_MEMBER[] = "\"caller_thread_id\":";
    const size_t at = text.find(THREAD_MEMBER);
    if (at == std::string::npos) return;
    const unsigned long thread = std::strtoul(text.c_str() + at + sizeof THREAD_MEMBER - 1, nullptr, 10);
    char answer[256];
    std::snprintf(answer, sizeof answer,
                  R"({"caller_thread_id":%lu,"encrypted":false,"id":"element-17","messageName":"chromeHtmlMessage",)"
                  R"("method_name":"GetElementText","tabId":5,"text":"element text","windowId":7})",
                  thread);
    JsonObjectScan::TopLevel top;
    uint32_t windowId = 0;
    if (UserSessionChromePlugin::ScanIntake(answer, top, windowId) == UserSessionChromePlugin::Intake::Answer &&
        manager->GetScriptProxy()->HandlePlainChromeHtmlMessage(top) != S_FALSE)
      return;
    Json::Value message;
    if (FAILED(JsonText::ParseMessage(answer, message))) return;
    manager->OnMessage(message);
  });
  sender.m_peer = &peer;
  qv::CObjectPtr<qv::IKeyValueCollection> request;
  request.Attach(qv::CKeyValueCollectionImpl::Create());
  qv::SetStringValueA(request, DomCallKey::MethodName, "GetElementText");
  qv::SetStringValueA(request, DomCallKey::ElementId, "element-17");
  request->SetDWORD(DomCallKey::TabId, 5);
  request->SetDWORD(DomCallKey::WindowId, 7);
  qv::SetStringValueA(request, DomCallKey::CallerId, "HTMLFunction");
  request->SetBool(DomCallKey::Encrypted, false);
  JScriptProxy* proxy = manager->GetScriptProxy();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    qv::CObjectPtr<qv::IKeyValueCollection> result;
    if (proxy->SendAndWait(BROWSER_KIND_CHROME, request, result.Receive(), 10000, true) != S_OK) {
      state.SkipWithError("no answer");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
  ReportMedian(state, samples);
  // The same two thread hand-offs as the baseline; writing and reading the small JSON texts and
  // the per-thread answer event may add as much again.
  state.counters["goal"] = 2.0;
  sender.m_peer = nullptr;
  ReleaseManager(manager);
}
BENCHMARK(BridgeSendAndWaitOurs)->Name("bridge/send_and_wait/ours")->UseRealTime();

void BridgeSendAndWaitBaseline(benchmark::State& state) {
  std::mutex lock;
  std::condition_variable answered;
  bool ready = false;
  std::string answerText;
  CPeer peer([&](std::string& text) {
    std::lock_guard<std::mutex> hold(lock);
    answerText = std::move(text);
    ready = true;
    answered.notify_all();
  });
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    peer.Hand("request");
    std::unique_lock<std::mutex> hold(lock);
    answered.wait(hold, [&] { return ready; });
    ready = false;
    benchmark::DoNotOptimize(answerText.data());
    hold.unlock();
    samples.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
  ReportMedian(state, samples);
}
BENCHMARK(BridgeSendAndWaitBaseline)->Name("bridge/send_and_wait/baseline")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchsupport::CBenchSilo silo;
  std::string why;
  if (!silo.Make(QV_BIN_DIR, why)) benchsupport::StopSetUp(BENCHMARK_NAME, why);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
