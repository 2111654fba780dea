#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "qvMemoryObject.h"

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
  EXPECT_EQ(a->GetSize(), 300u);
  EXPECT_EQ(b->GetSize(), 300u);
}

TEST(MemoryObjectThreads, CopyNeverPairsOneBlockWithAnothersSize) {
  auto source = NewMemory(1, 16);
  auto target = NewMemory(0, 1);
  auto ct = Cloneable(target);
  constexpr int ROUNDS = 1000;
  std::thread writer([&] {
    std::vector<uint8_t> small(16, 1), large(512, 2);
    for (int i = 0; i < ROUNDS; ++i) {
      source->SetData(i % 2 == 0 ? large.data() : small.data(), i % 2 == 0 ? large.size() : small.size());
    }
  });
  for (int i = 0; i < ROUNDS; ++i) {
    if (!ct->CopyFrom(source)) {
      continue;  // the source was between its Free and its copy
    }
    uint64_t size = target->GetSize();
    const auto* data = static_cast<const uint8_t*>(target->GetData());
    ASSERT_TRUE(size == 16 || size == 512) << size;
    EXPECT_EQ(data[size - 1], size == 16 ? 1 : 2);
  }
  writer.join();
}
