/*
 * Checks which area CMemory picks for a block, what resizing, copying and moving keep, and what
 * the hooks and a caller's allocator get to see. A CMemory holds one block at a time, and a new
 * allocation gives up the one before, so the tests fetch GetData again after a call that may move
 * the bytes. CHookedMemory records the sizes passed to the hooks. The last test covers
 * qv::CPointerArray, which stores pointers in the order they were added.
 */
#include "qvMemory.h"
#include <qvplatform/trace.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using qv::CMemory;
using qv::MemoryKind;

namespace {

// Looks at the bytes from `from` up to but not including `to`; an empty range counts as zero.
bool AllZero(const void* data, size_t from, size_t to) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = from; i < to; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Records every hook call, to check which blocks the hooks see.
class CHookedMemory : public CMemory {
 public:
  // Free must run here, while the object is still a CHookedMemory: in the base destructor the call
  // would no longer reach OnFree below.
  ~CHookedMemory() override { Free(); }
  std::vector<size_t> allocated, freed;

 protected:
  void OnAllocate(void*, size_t size) override { allocated.push_back(size); }
  void OnFree(void*, size_t size) override { freed.push_back(size); }
};

}  // namespace

TEST(Memory, SizeDecidesBetweenInlineAndHeapAreas) {
  CMemory m;
  // 128 bytes is the largest inline size, and 129 is the first to need a general block.
  ASSERT_NE(m.Allocate(128), nullptr);
  EXPECT_EQ(m.GetKind(), MemoryKind::Inline);
  ASSERT_NE(m.Allocate(129), nullptr);
  EXPECT_EQ(m.GetKind(), MemoryKind::General);
  EXPECT_TRUE(AllZero(m.GetData(), 0, 129));
  ASSERT_NE(m.AllocateHeap(200), nullptr);
  EXPECT_EQ(m.GetKind(), MemoryKind::Heap);
  EXPECT_GE(m.GetSize(), 200u);
  ASSERT_NE(m.AllocateVirtual(1), nullptr);
  EXPECT_EQ(m.GetKind(), MemoryKind::Virtual);
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  // Virtual memory comes in whole pages, so a request for one byte reports a full page.
  EXPECT_EQ(m.GetSize(), si.dwPageSize);
  // Zero bytes is a valid request: it gives a non-null inline block of size 0, which is not the
  // Empty kind.
  ASSERT_NE(m.Allocate(0), nullptr);
  EXPECT_EQ(m.GetKind(), MemoryKind::Inline);
  EXPECT_EQ(m.GetSize(), 0u);
}

TEST(Memory, ReallocateKeepsContentAndZeroFillsGrowth) {
  CMemory m;
  ASSERT_NE(m.Allocate(100), nullptr);
  memset(m.GetData(), 0xAB, 100);
  ASSERT_NE(m.Reallocate(1000), nullptr);
  EXPECT_EQ(m.GetKind(), MemoryKind::General);
  EXPECT_EQ(m.GetSize(), 1000u);
  EXPECT_EQ(static_cast<uint8_t*>(m.GetData())[99], 0xAB);
  EXPECT_TRUE(AllZero(m.GetData(), 100, 1000));

  // Shrinking a heap block below the inline size moves the bytes inline.
  ASSERT_NE(m.Reallocate(64), nullptr);
  EXPECT_EQ(m.GetKind(), MemoryKind::Inline);
  EXPECT_EQ(static_cast<uint8_t*>(m.GetData())[63], 0xAB);

  CMemory heap;
  ASSERT_NE(heap.AllocateHeap(300), nullptr);
  memset(heap.GetData(), 7, heap.GetSize());
  ASSERT_NE(heap.Reallocate(5000), nullptr);
  EXPECT_EQ(heap.GetKind(), MemoryKind::Heap);
  EXPECT_EQ(static_cast<uint8_t*>(heap.GetData())[299], 7);
  // The heap may round 300 up, and the memset above filled all of GetSize with 7, so the check for
  // zeros starts 64 bytes later.
  EXPECT_TRUE(AllZero(heap.GetData(), 300 + 64, 5000));
  ASSERT_NE(heap.Reallocate(50), nullptr);
  EXPECT_EQ(heap.GetKind(), MemoryKind::Inline);

  // A general block copies its bytes into the grown one and fills only what lies past them.
  CMemory general;
  ASSERT_NE(general.Allocate(200), nullptr);
  memset(general.GetData(), 0xCD, 200);
  ASSERT_NE(general.Reallocate(3000), nullptr);
  EXPECT_EQ(general.GetKind(), MemoryKind::General);
  EXPECT_EQ(static_cast<uint8_t*>(general.GetData())[199], 0xCD);
  EXPECT_TRUE(AllZero(general.GetData(), 200, 3000));
}

// The unfilled forms give the same blocks and keep the same bytes; only the room past those is
// left for the caller to write.
TEST(Memory, UnfilledAllocationsKeepKindsSizesAndBytes) {
  CHookedMemory m;
  ASSERT_NE(m.AllocateUnfilled(100), nullptr);
  EXPECT_EQ(m.GetKind(), MemoryKind::Inline);
  memset(m.GetData(), 0x11, 100);
  ASSERT_NE(m.ReallocateUnfilled(500), nullptr);
  EXPECT_EQ(m.GetKind(), MemoryKind::General);
  EXPECT_EQ(m.GetSize(), 500u);
  // Fills the 400 bytes that the unfilled growth left undefined, so that the next growth has known
  // bytes on both sides of offset 100.
  memset(static_cast<uint8_t*>(m.GetData()) + 100, 0x22, 400);
  ASSERT_NE(m.ReallocateUnfilled(4000), nullptr);
  const auto* bytes = static_cast<const uint8_t*>(m.GetData());
  EXPECT_EQ(bytes[99], 0x11);
  EXPECT_EQ(bytes[100], 0x22);
  EXPECT_EQ(bytes[499], 0x22);
  ASSERT_NE(m.AllocateUnfilled(1000), nullptr);
  EXPECT_EQ(m.GetKind(), MemoryKind::General);
  EXPECT_EQ(m.GetSize(), 1000u);
  // The first 100 bytes were inline and are not reported; each later block is reported with its
  // new size.
  EXPECT_EQ(m.allocated, (std::vector<size_t>{500, 4000, 1000}));
}

TEST(Memory, ReallocateVirtualWithinItsPagesKeepsTheBlock) {
  CMemory m;
  void* block = m.AllocateVirtual(4096);
  ASSERT_NE(block, nullptr);
  // 4000 bytes still fit in the 4096 held, so the address and the size stay as they are; 3 * 4096
  // do not fit and need more pages.
  EXPECT_EQ(m.Reallocate(4000), block);
  EXPECT_EQ(m.GetSize(), 4096u);
  ASSERT_NE(m.Reallocate(3 * 4096), nullptr);
  EXPECT_EQ(m.GetSize(), 3u * 4096u);
}

TEST(Memory, ReallocateOfEmptyOrExternalFails) {
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  CMemory m;
  // Unlike realloc on a null pointer, this does not act as a first allocation: an empty buffer has
  // no kind to keep.
  EXPECT_EQ(m.Reallocate(10), nullptr);
  char buffer[16];
  m.AttachExternal(buffer, sizeof buffer);
  EXPECT_EQ(m.Reallocate(32), nullptr);
  EXPECT_EQ(capture.Count(TRACE_LEVEL_ERROR), 2u);
}

TEST(Memory, ExternalBlocksAreNeverFreedOrHookedAndCannotBeCopied) {
  char buffer[16] = "borrowed";
  CHookedMemory m;
  m.AttachExternal(buffer, sizeof buffer);
  // Drops whatever attaching reported, so that the list shows what Free alone does.
  m.freed.clear();
  m.Free();
  EXPECT_TRUE(m.freed.empty());
  EXPECT_STREQ(buffer, "borrowed");

  CMemory external, target;
  external.AttachExternal(buffer, sizeof buffer);
  ASSERT_NE(target.Allocate(10), nullptr);
  EXPECT_FALSE(target.CopyFrom(external));
  // The failed copy has already given up the target's own 10 bytes, so a caller must not count on
  // the old content.
  EXPECT_EQ(target.GetKind(), MemoryKind::Empty);
}

TEST(Memory, HooksSeeHeapBlocksButNotPlainInlineOnes) {
  CHookedMemory m;
  m.Allocate(10);   // frees the empty buffer (hook with 0); inline: no allocation hook
  m.Allocate(500);  // frees the inline block (hook with 10), allocates 500
  m.Free();         // hook with 500
  m.Free();         // empty buffers are reported too
  EXPECT_EQ(m.allocated, (std::vector<size_t>{500}));
  EXPECT_EQ(m.freed, (std::vector<size_t>{0, 10, 500, 0}));
}

TEST(Memory, CopyAndMoveKeepKindAndBytes) {
  CMemory a, b;
  ASSERT_TRUE(a.Assign("0123456789", 10));
  ASSERT_TRUE(b.CopyFrom(a));
  EXPECT_EQ(memcmp(b.GetData(), "0123456789", 10), 0);
  // A copy has its own storage, so changing one buffer leaves the other alone.
  EXPECT_NE(b.GetData(), a.GetData());

  std::vector<uint8_t> big(1000, 0x5A);
  ASSERT_TRUE(a.Assign(big.data(), big.size()));
  // At 1000 bytes the block lies outside the object, so its address can pass to b; inline bytes
  // are part of the object and would have to be copied.
  void* block = a.GetData();
  ASSERT_TRUE(b.MoveFrom(a));
  EXPECT_EQ(b.GetData(), block);  // large heap blocks are taken over
  EXPECT_EQ(a.GetKind(), MemoryKind::Empty);

  CMemory empty, inlined;
  ASSERT_TRUE(inlined.MoveFrom(empty));
  EXPECT_EQ(inlined.GetKind(), MemoryKind::Inline);
  EXPECT_EQ(inlined.GetSize(), 0u);
  EXPECT_TRUE(b.CopyFrom(b));
  EXPECT_EQ(b.GetSize(), 1000u);
}

TEST(Memory, AssignFromItsOwnBlockIsSafe) {
  CMemory m;
  std::vector<uint8_t> big(300, 1);
  ASSERT_TRUE(m.Assign(big.data(), big.size()));
  // The source lies inside the block being replaced, so its bytes must be copied out before that
  // block is released. Bytes 10 to 209 of the 300 are taken.
  ASSERT_TRUE(m.Assign(static_cast<uint8_t*>(m.GetData()) + 10, 200));
  EXPECT_EQ(m.GetSize(), 200u);
  EXPECT_EQ(static_cast<uint8_t*>(m.GetData())[199], 1);
  EXPECT_FALSE(m.Assign(nullptr, 3));
}

namespace {
// Counts the caller's blocks still held: up on allocation, down on release.
int g_callerAllocs = 0;
void* CallerAlloc(size_t size) {
  ++g_callerAllocs;
  return malloc(size);
}
void CallerFree(void* p) {
  --g_callerAllocs;
  free(p);
}
}  // namespace

TEST(Memory, CallerAllocatorIsUsedForAllocationAndRelease) {
  {
    CMemory m;
    EXPECT_EQ(m.AllocateWithCaller(10), nullptr);
    ASSERT_TRUE(m.SetAllocator(CallerAlloc, CallerFree));
    ASSERT_NE(m.AllocateWithCaller(40), nullptr);
    EXPECT_TRUE(AllZero(m.GetData(), 0, 40));
    // Another pair of functions could release the held block with the wrong one, so even the same
    // pair is refused.
    EXPECT_FALSE(m.SetAllocator(CallerAlloc, CallerFree));  // refused while its block is held
    ASSERT_NE(m.Reallocate(400), nullptr);
    EXPECT_EQ(m.GetKind(), MemoryKind::Caller);
    // Growing from 40 to 400 bytes took a second block and gave the first one back, which leaves
    // one.
    EXPECT_EQ(g_callerAllocs, 1);
  }
  EXPECT_EQ(g_callerAllocs, 0);
}

TEST(Memory, ZeroingMemoryWipesBeforeRelease) {
  // The wiping hook runs on a caller block we can still read after the release.
  static std::vector<uint8_t> seen;
  struct Spy {
    static void* Alloc(size_t size) { return malloc(size); }
    static void Free(void* p) {
      // The allocator gets no size on release, so the 3 here must match the size allocated below.
      seen.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + 3);
      free(p);
    }
  };
  {
    qv::CZeroingMemory m;
    ASSERT_TRUE(m.SetAllocator(Spy::Alloc, Spy::Free));
    ASSERT_NE(m.AllocateWithCaller(3), nullptr);
    memcpy(m.GetData(), "abc", 3);
  }
  EXPECT_EQ(seen, (std::vector<uint8_t>{0, 0, 0}));
}

TEST(Memory, UnknownKindsCannotBeAllocated) {
  CMemory m;
  // External blocks are borrowed and Empty means no block, so neither can be allocated, and 9 is a
  // value that AllocateKind does not accept.
  EXPECT_EQ(m.AllocateKind(MemoryKind::External, 4), nullptr);
  EXPECT_EQ(m.AllocateKind(static_cast<MemoryKind>(9), 4), nullptr);
  EXPECT_EQ(m.AllocateKind(MemoryKind::Empty, 4), nullptr);
}

TEST(PointerArray, GrowsAndKeepsOrder) {
  qv::CPointerArray array;
  int values[100];
  for (int& v : values) ASSERT_TRUE(array.Add(&v));
  ASSERT_EQ(array.GetCount(), 100u);
  EXPECT_EQ(array.GetAt(57), &values[57]);
  // Valid indexes run from 0 to 99; the first one past the end gives null.
  EXPECT_EQ(array.GetAt(100), nullptr);
}
