/*
 * Recycles fixed-size memory blocks between threads. A header before each block names its owner;
 * returned blocks are pushed without a lock onto one list, and takers, under a mutex, swap out
 * that whole list and serve from the batch. Since no single node is popped from the shared list,
 * the push has no ABA problem.
 */
#include "UserSessionChromePluginBlocks.h"

#include <new>

// Blocks must be back by now: their headers point to this object.
CIntakeBlocks::~CIntakeBlocks() {
  FreeAll(m_given.exchange(nullptr, std::memory_order_acquire));
  FreeAll(m_taken);
}

void CIntakeBlocks::FreeAll(Header* list) {
  while (list != nullptr) {
    Header* next = list->next;
    ::operator delete(list);
    list = next;
  }
}

void* CIntakeBlocks::Take(size_t size) {
  // Too big to recycle: the null owner makes Give free it.
  if (size > BLOCK_SIZE - sizeof(Header)) {
    void* own = ::operator new(sizeof(Header) + size, std::nothrow);
    if (own == nullptr) return nullptr;
    Header* header = new (own) Header{nullptr, nullptr};
    return header + 1;
  }
  Header* header = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_takeLock);
    if (m_taken == nullptr) {
      // What was taken of the last batch is counted off only now: one count per batch.
      m_kept.fetch_sub(m_takenCount, std::memory_order_relaxed);
      m_takenCount = 0;
      m_taken = m_given.exchange(nullptr, std::memory_order_acquire);
    }
    if (m_taken != nullptr) {
      header = m_taken;
      m_taken = header->next;
      ++m_takenCount;
    }
  }
  if (header == nullptr) {
    void* fresh = ::operator new(BLOCK_SIZE, std::nothrow);
    if (fresh == nullptr) return nullptr;
    header = new (fresh) Header{this, nullptr};
  }
  return header + 1;
}

void CIntakeBlocks::Give(void* block) {
  if (block == nullptr) return;
  Header* header = static_cast<Header*>(block) - 1;
  CIntakeBlocks* owner = header->owner;
  // The add reserves a place first and is undone when the limit was reached.
  if (owner == nullptr || owner->m_kept.fetch_add(1, std::memory_order_relaxed) >= MAX_KEPT) {
    if (owner != nullptr) owner->m_kept.fetch_sub(1, std::memory_order_relaxed);
    ::operator delete(header);
    return;
  }
  Header* head = owner->m_given.load(std::memory_order_relaxed);
  do {
    header->next = head;
  } while (!owner->m_given.compare_exchange_weak(head, header, std::memory_order_release, std::memory_order_relaxed));
}

size_t CIntakeBlocks::Kept() {
  std::lock_guard<std::mutex> guard(m_takeLock);
  // With a batch of 10 and 3 taken, m_kept still says 10, so 7 remain.
  return m_kept.load(std::memory_order_relaxed) - m_takenCount;
}
