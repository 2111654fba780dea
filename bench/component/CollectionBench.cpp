// Setting and reading values in a key/value collection against a standard map of variants doing
// the same work: replace the value under a key, then copy it out.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "qvKeyValueCollection.h"
#include "qvWString.h"

namespace {

// Keys run from 0 to 63. Only the first pass inserts them; from then on each set replaces an
// existing value, so the container's size stays constant while timing.
constexpr uint64_t KEYS = 64;

// The order of the alternatives matters slightly: map[key] on a new key first creates a uint32_t
// of zero, and the assignment then switches it to the wanted type.
typedef std::variant<uint32_t, qv::WString, std::vector<uint8_t>> BaselineValue;
typedef std::map<uint64_t, BaselineValue> BaselineMap;

qv::CObjectPtr<qv::IKeyValueCollection> NewCollection() {
  qv::CObjectPtr<qv::IKeyValueCollection> kv;
  kv.Attach(qv::CKeyValueCollectionImpl::Create());
  return kv;
}

const qv::WString& Text() {
  // 63 characters, or 64 with the terminator, so it fits the 128-character buffers below. It is
  // built on first use and then shared.
  static const qv::WString text = TEXT("https://example.com/login?user=someone&session=0123456789abcdef");
  return text;
}

const std::vector<uint8_t>& Bytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(256);
    // The cast keeps the low eight bits: i = 37 gives 259, stored as 3. As 7 is odd, the 256
    // entries hold every byte value once.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
    return b;
  }();
  return bytes;
}

void DWordOurs(benchmark::State& state) {
  auto kv = NewCollection();
  uint32_t sum = 0;
  for (auto _ : state) {
    for (uint64_t key = 0; key < KEYS; ++key) {
      kv->SetDWORD(key, static_cast<uint32_t>(key));
      uint32_t out = 0;
      kv->GetDWORD(key, &out);
      // Each pass adds 0 + 1 + ... + 63 = 2016. The sum may wrap in a long run, which is well
      // defined for unsigned values; it exists so that the reads have a visible use.
      sum += out;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * KEYS);
  state.counters["goal"] = 2.0;  // two locked calls, each a lookup and a copy
}

void DWordBaseline(benchmark::State& state) {
  BaselineMap map;
  uint32_t sum = 0;
  for (auto _ : state) {
    for (uint64_t key = 0; key < KEYS; ++key) {
      map[key] = static_cast<uint32_t>(key);
      // Looks the key up again instead of keeping the reference from the assignment, to match the
      // separate set and get calls of DWordOurs.
      auto it = map.find(key);
      if (it != map.end()) {
        if (auto* v = std::get_if<uint32_t>(&it->second)) sum += *v;
      }
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * KEYS);
}

void StringOurs(benchmark::State& state) {
  auto kv = NewCollection();
  WCHAR buffer[128];
  for (auto _ : state) {
    for (uint64_t key = 0; key < KEYS; ++key) {
      kv->SetStringW(key, Text().c_str());
      size_t bytes = 0;
      // The capacity is passed in bytes, not characters, hence sizeof(buffer) rather than 128.
      kv->GetStringW(key, buffer, sizeof(buffer), &bytes);
      benchmark::DoNotOptimize(buffer[0]);
    }
  }
  state.SetItemsProcessed(state.iterations() * KEYS);
  state.counters["goal"] = 2.0;  // two locked calls, each a lookup and a copy
}

void StringBaseline(benchmark::State& state) {
  BaselineMap map;
  WCHAR buffer[128];
  for (auto _ : state) {
    for (uint64_t key = 0; key < KEYS; ++key) {
      map[key] = Text();
      auto it = map.find(key);
      if (it != map.end()) {
        if (auto* s = std::get_if<qv::WString>(&it->second)) {
          // Counts the terminator too, so the copied text stays a valid C string. The size check
          // that follows keeps a longer text from overrunning the buffer.
          size_t bytes = (s->size() + 1) * sizeof(WCHAR);
          if (bytes <= sizeof(buffer)) std::memcpy(buffer, s->c_str(), bytes);
        }
      }
      benchmark::DoNotOptimize(buffer[0]);
    }
  }
  state.SetItemsProcessed(state.iterations() * KEYS);
}

void BinaryOurs(benchmark::State& state) {
  auto kv = NewCollection();
  uint8_t buffer[512];
  for (auto _ : state) {
    for (uint64_t key = 0; key < KEYS; ++key) {
      // The 256-byte source is half the size of the buffer it is read back into, so the value fits
      // whole.
      kv->SetBinary(key, Bytes().data(), Bytes().size());
      size_t size = 0;
      kv->GetBinary(key, buffer, sizeof(buffer), &size);
      benchmark::DoNotOptimize(buffer[0]);
    }
  }
  state.SetItemsProcessed(state.iterations() * KEYS);
  state.counters["goal"] = 2.0;  // two locked calls, each a lookup and a copy
}

void BinaryBaseline(benchmark::State& state) {
  BaselineMap map;
  uint8_t buffer[512];
  for (auto _ : state) {
    for (uint64_t key = 0; key < KEYS; ++key) {
      map[key] = Bytes();
      auto it = map.find(key);
      if (it != map.end()) {
        if (auto* b = std::get_if<std::vector<uint8_t>>(&it->second)) {
          // get_if yields null for another alternative and the size is checked before copying, so
          // the buffer is written only with a complete value.
          if (b->size() <= sizeof(buffer)) std::memcpy(buffer, b->data(), b->size());
        }
      }
      benchmark::DoNotOptimize(buffer[0]);
    }
  }
  state.SetItemsProcessed(state.iterations() * KEYS);
}

}  // namespace

// These run on one thread without waiting, so the default CPU time is kept. One iteration covers
// 64 set-and-get pairs, and a pair counts as one item.
BENCHMARK(DWordOurs)->Name("KeyValueSetGetDWord/ours");
BENCHMARK(DWordBaseline)->Name("KeyValueSetGetDWord/baseline");
BENCHMARK(StringOurs)->Name("KeyValueSetGetStringW/ours");
BENCHMARK(StringBaseline)->Name("KeyValueSetGetStringW/baseline");
BENCHMARK(BinaryOurs)->Name("KeyValueSetGetBinary/ours");
BENCHMARK(BinaryBaseline)->Name("KeyValueSetGetBinary/baseline");

BENCHMARK_MAIN();
