// The page DOM's hot paths beside jsoncpp doing the bare work: building a document from a
// snapshot, looking its elements up, and reading a live element through the page-call proxy.
#include <benchmark/benchmark.h>

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/BenchPeer.h"
#include "JScriptProxy.h"
#include "JsonText.h"
#include "Utf8Text.h"
#include "dom/DOMDocumentImpl.h"
#include "dom/HTMLElementImpl.h"
#include "dom/IDOMElement.h"
#include "dom/IDOMElementCollection.h"
#include "qvIValueCollection.h"
#include "qvStringObject.h"
#include "qvWString.h"

namespace {

// Sets both the size of the snapshot and the range of indexes looked up, so every lookup falls
// inside the document.
constexpr int ELEMENTS = 2000;

// About 1 MB: entries {"prop": element text}.
const std::string& SnapshotUtf8() {
  static const std::string text = [] {
    Json::Value snapshot(Json::arrayValue);
    for (int i = 0; i < ELEMENTS; ++i) {
      Json::Value element(Json::objectValue);
      element["attributes"]["id"] = "field" + std::to_string(i);
      // The two escaped bytes are one non-ASCII character in UTF-8, so the conversion to wide text
      // is not a plain widening of bytes.
      element["attributes"]["name"] = "n\xC3\xA4me" + std::to_string(i);
      element["attributes"]["class"] = std::string(200, 'c');
      element["tagName"] = "INPUT";
      element["value"] = std::string(100, 'v');
      element["innerHTML"] = "a%20b%C3%A9";
      element["height"] = 12;
      element["boundingClientRect"]["left"] = i;
      Json::Value entry(Json::objectValue);
      // The element is stored as a string of JSON inside JSON. Parsing the snapshot therefore
      // yields only strings; an element's own members need a second parse, which
      // SnapshotLookupBaseline does.
      entry["prop"] = Json::FastWriter().write(element);
      snapshot.append(entry);
    }
    return Json::FastWriter().write(snapshot);
  }();
  return text;
}

const qv::WString& SnapshotWide() {
  static const qv::WString text = Utf8Text::ToWide(SnapshotUtf8());
  return text;
}

void DocumentBuildOurs(benchmark::State& state) {
  // Fetched before the loop so that building the snapshot and converting it to wide text stay out
  // of the timing.
  const qv::WString& text = SnapshotWide();
  for (auto _ : state) {
    IDOMDocument* document = nullptr;
    DOMDocumentImpl::Create(3, nullptr, &document);
    document->SetTabId(5);
    document->SetFrameId(1);
    document->SetWindowId(7);
    document->SetUrl(TEXT("https://bench.example/form"));
    benchmark::DoNotOptimize(document->LoadJson(text.c_str()));
    document->SetTitle(TEXT("Form"));
    document->SetReferrer(TEXT("https://bench.example/"));
    document->SetReadyState(TEXT("complete"));
    // Releasing inside the loop makes the teardown part of the measured time, just as the
    // baseline's Json::Value is destroyed at the end of each pass.
    document->Release();
  }
}
BENCHMARK(DocumentBuildOurs)->Name("dom/document_build/ours")->Unit(benchmark::kMillisecond);

void DocumentBuildBaseline(benchmark::State& state) {
  const std::string& text = SnapshotUtf8();
  for (auto _ : state) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    // The reader is created anew for each document here, whereas SnapshotLookupBaseline makes one
    // before its loop and reuses it.
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    benchmark::DoNotOptimize(reader->parse(text.data(), text.data() + text.size(), &value, &errors));
  }
}
BENCHMARK(DocumentBuildBaseline)->Name("dom/document_build/baseline")->Unit(benchmark::kMillisecond);

void SnapshotLookupOurs(benchmark::State& state) {
  IDOMDocument* document = nullptr;
  DOMDocumentImpl::Create(3, nullptr, &document);
  // Loaded once, outside the loop, so the timing covers the lookups and not the load.
  document->LoadJson(SnapshotWide().c_str());
  for (auto _ : state) {
    for (uint32_t i = 0; i < ELEMENTS; ++i) {
      VARIANT index;
      VariantInit(&index);
      // The type tag must match the union member that is filled: VT_UI4 goes with ulVal.
      index.vt = VT_UI4;
      index.ulVal = i;
      IDOMElementCollection* collection = nullptr;
      document->GetElementsEx(TEXT("qrzGetElement"), &index, 1, &collection);
      IDOMElement* element = nullptr;
      collection->Item(0, &element);
      BSTR tag = nullptr;
      element->GetTagName(&tag);
      benchmark::DoNotOptimize(tag);
      // A returned BSTR belongs to the caller. It is freed, and the element and its collection
      // released, on each of the 2000 lookups, so memory does not grow with the iterations.
      SysFreeString(tag);
      element->Release();
      collection->Release();
    }
  }
  document->Release();
}
BENCHMARK(SnapshotLookupOurs)->Name("dom/snapshot_lookup/ours")->Unit(benchmark::kMillisecond);

void SnapshotLookupBaseline(benchmark::State& state) {
  Json::Value snapshot;
  JsonText::ParseDocument(SnapshotUtf8(), snapshot);
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (auto _ : state) {
    for (Json::ArrayIndex i = 0; i < ELEMENTS; ++i) {
      const std::string prop = snapshot[i]["prop"].asString();
      Json::Value element;
      std::string errors;
      // Parses the element's text afresh on each lookup, even though only tagName is then read.
      reader->parse(prop.data(), prop.data() + prop.size(), &element, &errors);
      benchmark::DoNotOptimize(element["tagName"].asString());
    }
  }
}
BENCHMARK(SnapshotLookupBaseline)->Name("dom/snapshot_lookup/baseline")->Unit(benchmark::kMillisecond);

using benchsupport::CPeer;
using benchsupport::CPeerSender;

// Each round trip's time: the median and the 99th percentile as counters (the median first, so
// that it is the figure the report compares).
class CLatencies {
 public:
  void Add(std::chrono::steady_clock::time_point start) {
    // The clock is read here, so whatever the caller does between taking start and calling Add
    // counts towards the sample.
    m_ns.push_back(
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
  void Report(benchmark::State& state) {
    // An empty list happens when the first round trip fails; indexing it would be out of bounds.
    if (m_ns.empty()) return;
    std::sort(m_ns.begin(), m_ns.end());
    state.counters["median_ns"] = m_ns[m_ns.size() / 2];
    // Both figures are picked by index from the sorted samples, without interpolation. With 1000
    // samples the median is index 500 and the percentile index 990; with a single sample both are
    // index 0.
    state.counters["p99_ns"] = m_ns[std::min(m_ns.size() - 1, m_ns.size() * 99 / 100)];
  }

 private:
  std::vector<double> m_ns;
};

// The answer the peer builds from a request: the same work on both sides.
Json::Value AnswerOf(const Json::Value& request) {
  Json::Value answer(Json::objectValue);
  answer["messageName"] = "chromeHtmlMessage";
  // The method name, thread id and element id are echoed from the request. A member the request
  // lacks comes back as null, since reading a const Json::Value does not add it.
  answer["method_name"] = request["method_name"];
  answer["caller_thread_id"] = request["caller_thread_id"];
  answer["id"] = request["id"];
  answer["type"] = "text";
  return answer;
}

void ElementReadOurs(benchmark::State& state) {
  JScriptProxy* proxy = JScriptProxy::GetInstance(nullptr);
  // The peer's handler parses the request and gives the answer to the proxy as a Json::Value. The
  // baseline instead writes its answer to text and parses it again on the waiting side. A request
  // that does not parse gets no answer.
  CPeer peer([proxy](std::string& text) {
    Json::Value request;
    if (SUCCEEDED(JsonText::ParseMessage(text, request))) proxy->HandleChromeHtmlMessage(AnswerOf(request));
  });
  CPeerSender sender;
  // The sender passes requests to the peer through a plain pointer. As the peer is declared first,
  // it is destroyed after the sender.
  sender.m_peer = &peer;
  proxy->SetSender(&sender);
  const uint32_t tabId = 3, windowId = 9;
  IHTMLElement* root = nullptr;
  HTMLElementImpl::CreateWithoutLocation(nullptr, "", "", "", &tabId, &windowId, &root);
  CLatencies latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    IHTMLElement* found = nullptr;
    if (FAILED(root->GetElementById("field1", &found))) {
      state.SkipWithError("no answer");
      // SkipWithError does not leave the loop by itself. Breaking rather than returning lets the
      // clean-up below run, above all the detaching of the sender.
      break;
    }
    found->Release();
    latencies.Add(start);
  }
  latencies.Report(state);
  root->Release();
  // The proxy must let go of the sender before this function returns, because sender and peer are
  // locals.
  proxy->SetSender(nullptr);
  proxy->Release();
}
BENCHMARK(ElementReadOurs)->Name("dom/element_read/ours")->UseRealTime();

void ElementReadBaseline(benchmark::State& state) {
  std::mutex lock;
  std::condition_variable answered;
  std::string answerText;
  // Guarded by lock together with answerText. The peer sets it with the answer and the benchmark
  // thread clears it after each wait.
  bool ready = false;
  CPeer peer([&](std::string& text) {
    Json::Value request;
    JsonText::ParseMessage(text, request);
    std::string out;
    // The answer is serialised before the lock is taken, so the lock covers only the handover.
    JsonText::Write(AnswerOf(request), out);
    std::lock_guard<std::mutex> hold(lock);
    answerText = std::move(out);
    ready = true;
    answered.notify_all();
  });
  Json::Value request(Json::objectValue);
  request["messageName"] = "chromeDOMMethodCall";
  request["method_name"] = "GetElementById";
  request["caller_thread_id"] = 1;
  request["id"] = "field1";
  request["tabId"] = 3;
  request["windowId"] = 9;
  CLatencies latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string text;
    JsonText::Write(request, text);
    peer.Hand(std::move(text));
    std::unique_lock<std::mutex> hold(lock);
    // The answer may arrive before the wait starts; ready is then already true and the thread does
    // not sleep, so no wake-up is lost.
    answered.wait(hold, [&] { return ready; });
    // Cleared while the lock is held and before the next request goes out, so a later wait cannot
    // take this answer for its own.
    ready = false;
    Json::Value answer;
    JsonText::ParseMessage(answerText, answer);
    benchmark::DoNotOptimize(answer);
    hold.unlock();
    latencies.Add(start);
  }
  latencies.Report(state);
}
// Wall-clock time is needed because the thread sleeps while the peer answers, and CPU time would
// leave that out.
BENCHMARK(ElementReadBaseline)->Name("dom/element_read/baseline")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
