/*
 * Runs memory objects and key-value collections from several threads at once and checks that
 * copies, saves and loads are seen whole. The memory tests go through ICloneable::CopyFrom, the
 * collection tests through IPersistable Save and Load over a memory stream. Sizes, fill bytes and
 * text lengths are chosen so that a mix of two states would show in the checks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qvKeyValueCollection.h"
#include "qvMemoryObject.h"
#include "qvMemoryStreamImpl.h"

using qv::CObjectPtr;
using qv::IMemory;

namespace {

CObjectPtr<IMemory> NewMemory(uint8_t fill, size_t size) {
  CObjectPtr<IMemory> memory;
  memory.Attach(qv::CMemoryImpl::Create());
  std::vector<uint8_t> bytes(size, fill);
  memory->SetData(bytes.data(), bytes.size());
  return memory;
}

CObjectPtr<qv::ICloneable> Cloneable(IMemory* memory) {
  CObjectPtr<qv::ICloneable> c;
  c.QueryFrom(memory, qv::IID_ICloneable);
  return c;
}

}  // namespace

// One thread copies b into a while the other copies a into b. If CopyFrom kept its own lock while
// it waited for the other object's, each thread could wait for the other and the joins would hang,
// so reaching them is the main check.
TEST(MemoryObjectThreads, CrossedCopiesDoNotDeadlock) {
  auto a = NewMemory(1, 300);
  auto b = NewMemory(2, 300);
  auto ca = Cloneable(a);
  auto cb = Cloneable(b);
  constexpr int ROUNDS = 2000;
  std::thread one([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      ca->CopyFrom(b);
    }
  });
  std::thread two([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      cb->CopyFrom(a);
    }
  });
  one.join();
  two.join();
  // Both objects start with 300 bytes, so the size is the same whatever the order of copies. The
  // fill bytes depend on the interleaving and are left unchecked.
  EXPECT_EQ(a->GetSize(), 300u);
  EXPECT_EQ(b->GetSize(), 300u);
}

TEST(MemoryObjectThreads, CopyNeverPairsOneBlockWithAnothersSize) {
  auto source = NewMemory(1, 16);
  auto target = NewMemory(0, 1);
  auto ct = Cloneable(target);
  constexpr int ROUNDS = 1000;
  std::thread writer([&] {
    // The source has two states that size and content tell apart: 16 bytes of 1, or 512 bytes of
    // 2. Even rounds write the large one, odd rounds the small one.
    std::vector<uint8_t> small(16, 1), large(512, 2);
    for (int i = 0; i < ROUNDS; ++i) {
      source->SetData(i % 2 == 0 ? large.data() : small.data(), i % 2 == 0 ? large.size() : small.size());
    }
  });
  for (int i = 0; i < ROUNDS; ++i) {
    if (!ct->CopyFrom(source)) {
      continue;  // the source was between its Free and its copy
    }
    // Only this thread touches target, so its size and data come from the same copy although they
    // are read in two calls.
    uint64_t size = target->GetSize();
    const auto* data = static_cast<const uint8_t*>(target->GetData());
    ASSERT_TRUE(size == 16 || size == 512) << size;
    // The last byte ties the block to its size: for 512 the byte at index 511 must be 2, for 16
    // the byte at index 15 must be 1.
    EXPECT_EQ(data[size - 1], size == 16 ? 1 : 2);
  }
  writer.join();
}

TEST(CollectionThreads, SavesWhileAnotherThreadWritesAlwaysLoad) {
  qv::CObjectPtr<qv::IKeyValueCollection> kv;
  kv.Attach(qv::CKeyValueCollectionImpl::Create());
  qv::CObjectPtr<qv::IPersistable> persistable;
  persistable.QueryFrom(kv, qv::IID_IPersistable);
  constexpr int ROUNDS = 500;
  std::thread writer([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      // Keys run from 0 to 6 and lengths from 0 to 49, so empty strings are saved too.
      kv->SetStringA(uint64_t(i % 7), std::string(size_t(i % 50), 'x').c_str());
      // Removing the key three ahead keeps the count moving: key 3 is set in round 3 and removed
      // in round 7. The first four rounds remove keys that are not there yet.
      kv->Remove(uint64_t((i + 3) % 7));
    }
  });
  for (int i = 0; i < ROUNDS; ++i) {
    qv::CObjectPtr<qv::CMemoryStreamImpl> stream;
    stream.Attach(qv::CMemoryStreamImpl::Create());
    ASSERT_TRUE(persistable->Save(stream));
    // Save leaves the position behind the written data, so it must go back to 0 before Load reads.
    stream->SetPosition(0);
    qv::CObjectPtr<qv::IKeyValueCollection> copy;
    copy.Attach(qv::CKeyValueCollectionImpl::Create());
    qv::CObjectPtr<qv::IPersistable> target;
    target.QueryFrom(copy, qv::IID_IPersistable);
    EXPECT_TRUE(target->Load(stream)) << "a save under the lock is never torn";
  }
  writer.join();
}

TEST(CollectionThreads, ReadersSeeOneWholeLoadAtATime) {
  // Two saved forms with the same keys and different texts: a reader sees the texts of one.
  auto saved = [](char fill) {
    qv::CObjectPtr<qv::IKeyValueCollection> source;
    source.Attach(qv::CKeyValueCollectionImpl::Create());
    // The length gives the key and the letter gives the form: key 3 has 43 characters in both
    // forms.
    for (uint64_t key = 0; key < 8; ++key) source->SetStringA(key, std::string(40 + key, fill).c_str());
    qv::CObjectPtr<qv::CMemoryStreamImpl> stream;
    stream.Attach(qv::CMemoryStreamImpl::Create());
    qv::CObjectPtr<qv::IPersistable> persistable;
    persistable.QueryFrom(source, qv::IID_IPersistable);
    EXPECT_TRUE(persistable->Save(stream));
    return stream;
  };
  qv::CObjectPtr<qv::CMemoryStreamImpl> forms[2] = {saved('a'), saved('b')};
  qv::CObjectPtr<qv::IKeyValueCollection> kv;
  kv.Attach(qv::CKeyValueCollectionImpl::Create());
  qv::CObjectPtr<qv::IPersistable> target;
  target.QueryFrom(kv, qv::IID_IPersistable);
  constexpr int ROUNDS = 400;
  std::thread loader([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      // Only the loader thread uses the two streams, so their positions need no lock. Each form is
      // loaded again every second round and must be rewound first.
      qv::CMemoryStreamImpl* form = forms[i % 2];
      form->SetPosition(0);
      EXPECT_TRUE(target->Load(form));
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      // The longest text is 47 characters plus the terminator, so 64 bytes hold any of them.
      char text[64];
      for (int i = 0; i < ROUNDS; ++i) {
        uint64_t key = uint64_t(i + r) % 8;
        size_t bytes = 0;
        // A miss is also normal before the first load, while the collection is still empty.
        if (!kv->GetStringA(key, text, sizeof(text), &bytes)) continue;  // between RemoveAll and the entry
        // The reported size includes the terminating zero: 44 bytes for key 3.
        ASSERT_EQ(bytes, 40 + key + 1);
        EXPECT_TRUE(std::string(text) == std::string(40 + key, 'a') || std::string(text) == std::string(40 + key, 'b'));
        // This is a separate call, so another load may have run since the text was read. The count
        // is therefore checked on its own and not against that text.
        uint64_t count = kv->GetCount();
        EXPECT_TRUE(count == 0 || count == 8) << "a load is whole under the lock";
      }
    });
  }
  loader.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(kv->GetCount(), 8u);
}
