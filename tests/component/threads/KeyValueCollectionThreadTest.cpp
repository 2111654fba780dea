/*
 * Six threads write, read, enumerate, remove and clone on one collection at once, each in a key
 * range of its own and all on one shared key. Wrong reads are counted in an atomic while the
 * threads run, and that count and the final number of entries are judged after the joins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qvKeyValueCollection.h"

TEST(KeyValueCollectionThreads, ConcurrentSettersGettersAndEnumeration) {
  qv::CObjectPtr<qv::IKeyValueCollection> kv;
  kv.Attach(qv::CKeyValueCollectionImpl::Create());
  constexpr int THREADS = 6;
  constexpr uint64_t KEYS = 200;
  constexpr uint64_t SHARED_KEY = 1u << 20;
  std::atomic<int> badReads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < KEYS; ++i) {
        // Thread 5 uses 5000 to 5199 for numbers and 5500 to 5699 for text, so the ranges never
        // meet each other or SHARED_KEY.
        uint64_t key = uint64_t(t) * 1000 + i;
        kv->SetDWORD(key, uint32_t(key));
        kv->SetStringW(key + 500, TEXT("text"));
        uint32_t back = 0;
        if (!kv->GetDWORD(key, &back) || back != uint32_t(key)) ++badReads;
        // Shared keys are replaced by every thread; a read sees one whole value.
        kv->SetLong(SHARED_KEY, t);
        int32_t shared = -1;
        if (kv->GetLong(SHARED_KEY, &shared) && (shared < 0 || shared >= THREADS)) ++badReads;
        uint64_t someKey = 0;
        kv->GetKeyAt(i % 8, &someKey);
        if (i % 2 == 0) kv->Remove(key + 500);
        qv::CObjectPtr<qv::ICloneable> cloneable;
        if (i % 50 == 0 && qv::Succeeded(cloneable.QueryFrom(kv, qv::IID_ICloneable))) {
          qv::CObjectPtr<qv::IObject> copy;
          cloneable->Clone(copy.Receive());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(badReads.load(), 0);
  // Per thread: KEYS DWORD entries and half as many strings that stayed; plus the shared key.
  EXPECT_EQ(kv->GetCount(), uint64_t(THREADS) * (KEYS + KEYS / 2) + 1);
}
