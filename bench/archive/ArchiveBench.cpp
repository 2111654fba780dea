// Saving and loading a key/value collection shaped like one extension message (the UTF-8 JSON
// text, the window id and the browser kind) against memcpy of the same number of bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "qvKeyValueCollection.h"
#include "qvMemoryStreamImpl.h"

namespace {

// JSON text of about `bytes` bytes, with some non-ASCII characters.
std::string JsonText(size_t bytes) {
  std::string text = "{\"messageName\":\"domContentLoaded\",\"windowId\":17,\"tabId\":42,\"fields\":[";
  // The margin of 80 leaves room for one more entry (53 bytes with a one-digit number) and the
  // closing four, so the text stays below the requested size. For 2048 it takes 36 entries and
  // ends at 2007 bytes.
  for (int i = 0; text.size() + 80 < bytes; ++i) {
    text += "{\"id\":\"field" + std::to_string(i) + "\",\"type\":\"text\",\"value\":\"caf\xc3\xa9 na\xc3\xafve\"},";
  }
  // Each entry ends in a comma, so an empty object closes the array and keeps the JSON valid.
  text += "{}]}";
  return text;
}

qv::CObjectPtr<qv::IKeyValueCollection> Message(size_t bytes) {
  qv::CObjectPtr<qv::IKeyValueCollection> kv;
  kv.Attach(qv::CKeyValueCollectionImpl::Create());
  // The temporary string lives until the end of this statement, so the pointer is good for this
  // call only.
  kv->SetStringA(2, JsonText(bytes).c_str());
  kv->SetDWORD(3, 17);
  kv->SetDWORD(4, 3);
  return kv;
}

qv::CObjectPtr<qv::IPersistable> Persistable(qv::IObject* object) {
  qv::CObjectPtr<qv::IPersistable> p;
  p.QueryFrom(object, qv::IID_IPersistable);
  return p;
}

qv::CObjectPtr<qv::CMemoryStreamImpl> NewStream() {
  qv::CObjectPtr<qv::CMemoryStreamImpl> stream;
  stream.Attach(qv::CMemoryStreamImpl::Create());
  return stream;
}

// Save, load and baseline take their byte count from this one figure, so their throughputs can be
// compared directly.
uint64_t SavedSize(qv::IObject* object) {
  uint64_t size = 0;
  Persistable(object)->GetSizeMax(&size);
  return size;
}

void SaveOurs(benchmark::State& state) {
  auto kv = Message(static_cast<size_t>(state.range(0)));
  auto persistable = Persistable(kv);
  auto stream = NewStream();
  for (auto _ : state) {
    // Rewinding makes each save write over the previous one; without it the stream would grow with
    // every iteration.
    stream->SetPosition(0);
    if (!persistable->Save(stream)) {
      state.SkipWithError("save failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * SavedSize(kv)));
  if (state.range(0) <= 2048) state.counters["goal"] = 10.0;  // a small message: items in place, one copy
}

void LoadOurs(benchmark::State& state) {
  auto kv = Message(static_cast<size_t>(state.range(0)));
  auto stream = NewStream();
  // The stream is filled once, outside the timed loop. The target is reused, so from the second
  // iteration on a load meets the content of the one before.
  Persistable(kv)->Save(stream);
  qv::CObjectPtr<qv::IKeyValueCollection> target;
  target.Attach(qv::CKeyValueCollectionImpl::Create());
  auto persistable = Persistable(target);
  for (auto _ : state) {
    // The save above, and then each load, leaves the position behind the data, so it goes back to
    // the start first.
    stream->SetPosition(0);
    if (!persistable->Load(stream)) {
      state.SkipWithError("load failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * SavedSize(kv)));
  if (state.range(0) <= 2048) state.counters["goal"] = 10.0;
}

// The physical limit: the same number of bytes copied once.
void CopyBaseline(benchmark::State& state) {
  size_t size = static_cast<size_t>(SavedSize(Message(static_cast<size_t>(state.range(0)))));
  std::vector<char> from(size, 'x'), to(size);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), size);
    // These two calls make the copied bytes count as used, so the compiler cannot drop the memcpy.
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
}

}  // namespace

// The baseline is registered once under each name, so that every "ours" figure has a partner of
// the same size.
BENCHMARK(SaveOurs)->Name("KeyValueSave2K/ours")->Arg(2048);
BENCHMARK(CopyBaseline)->Name("KeyValueSave2K/baseline")->Arg(2048);
BENCHMARK(LoadOurs)->Name("KeyValueLoad2K/ours")->Arg(2048);
BENCHMARK(CopyBaseline)->Name("KeyValueLoad2K/baseline")->Arg(2048);
BENCHMARK(SaveOurs)->Name("KeyValueSave1M/ours")->Arg(1 << 20);
BENCHMARK(CopyBaseline)->Name("KeyValueSave1M/baseline")->Arg(1 << 20);
BENCHMARK(LoadOurs)->Name("KeyValueLoad1M/ours")->Arg(1 << 20);
BENCHMARK(CopyBaseline)->Name("KeyValueLoad1M/baseline")->Arg(1 << 20);

BENCHMARK_MAIN();
