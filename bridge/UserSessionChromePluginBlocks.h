// The blocks of the intake's work items, kept for the next items. An item is made on a delivering
// thread and freed on a worker; from the allocator, such a block would cost both threads the
// allocator's shared lock every time, as what one thread frees never serves the other's next
// allocation. Workers give blocks back without a lock; a delivering thread takes all that were
// given at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

class CIntakeBlocks {
 public:
  // A block's size with its header; a larger item is allocated on its own.
  static constexpr size_t BLOCK_SIZE = 1024;
  // Blocks kept at most (some more while a batch that was taken is in use).
  static constexpr size_t MAX_KEPT = 256;

  CIntakeBlocks() = default;
  ~CIntakeBlocks();
  CIntakeBlocks(const CIntakeBlocks&) = delete;
  CIntakeBlocks& operator=(const CIntakeBlocks&) = delete;

  // Room for `size` bytes, aligned as operator new aligns, or null without memory.
  void* Take(size_t size);
  // Gives back what Take gave, on any thread, while its owner lives.
  static void Give(void* block);

  // For tests: the blocks kept now.
  size_t Kept();

 private:
  struct alignas(16) Header {
    CIntakeBlocks* owner;  // null for an item allocated on its own
    Header* next;
  };

  static void FreeAll(Header* list);

  // Given back by the workers: a stack pushed without a lock and taken as a whole.
  alignas(64) std::atomic<Header*> m_given{nullptr};
  // Blocks given and not yet counted off, with those of the batch being taken.
  std::atomic<size_t> m_kept{0};
  alignas(64) std::mutex m_takeLock;
  Header* m_taken = nullptr;  // the batch being taken; under m_takeLock
  size_t m_takenCount = 0;    // blocks taken from it so far, counted off when it runs out
};
