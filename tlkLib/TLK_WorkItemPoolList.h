// The pool's first-in, first-out list of waiting entries: a ring that grows and never gives its
// room back. A list that runs nearly empty in a flood allocates nothing then, where a deque takes
// and frees a block every few items, on the queueing thread and on the workers in turn.
#pragma once

#include <windows.h>

#include <cstddef>
#include <vector>

#include "qvLockable.h"

namespace tlk {

// The list's lock, held for a few counts at a time by the queueing threads and every worker in
// turn: one that finds it held spins a moment before it sleeps, as a critical section with a spin
// count does, so that a flood does not cost a sleep and a wake-up per item. Waits are unlimited.
class CWorkItemPoolListLock final : public qv::ILockable {
 public:
  CWorkItemPoolListLock() { InitializeCriticalSectionAndSpinCount(&m_section, SPIN_COUNT); }
  ~CWorkItemPoolListLock() override { DeleteCriticalSection(&m_section); }
  CWorkItemPoolListLock(const CWorkItemPoolListLock&) = delete;
  CWorkItemPoolListLock& operator=(const CWorkItemPoolListLock&) = delete;

  BOOL Lock(DWORD, BOOL) override {
    EnterCriticalSection(&m_section);
    return TRUE;
  }
  BOOL Unlock() override {
    LeaveCriticalSection(&m_section);
    return TRUE;
  }
  HANDLE GetHandle() override { return nullptr; }

 private:
  static constexpr DWORD SPIN_COUNT = 200;
  CRITICAL_SECTION m_section;
};

template <class T>
class CWorkItemPoolList {
 public:
  bool empty() const { return m_count == 0; }
  size_t size() const { return m_count; }
  const T& front() const { return m_ring[m_head]; }
  const T& operator[](size_t index) const { return m_ring[Slot(index)]; }

  // May throw std::bad_alloc, with the list unchanged.
  void push_back(const T& value) {
    if (m_count == m_ring.size()) Grow();
    m_ring[Slot(m_count)] = value;
    ++m_count;
  }
  void pop_front() {
    m_head = Slot(1);
    --m_count;
  }
  // Takes out the entry at `index`; those behind it move up.
  void erase(size_t index) {
    for (size_t i = index; i + 1 < m_count; ++i) m_ring[Slot(i)] = m_ring[Slot(i + 1)];
    --m_count;
  }
  void clear() {
    m_head = 0;
    m_count = 0;
  }

 private:
  size_t Slot(size_t index) const {
    const size_t slot = m_head + index;
    return slot < m_ring.size() ? slot : slot - m_ring.size();
  }
  void Grow() {
    std::vector<T> grown(m_ring.empty() ? 64 : 2 * m_ring.size());
    for (size_t i = 0; i < m_count; ++i) grown[i] = m_ring[Slot(i)];
    m_ring.swap(grown);
    m_head = 0;
  }

  std::vector<T> m_ring;
  size_t m_head = 0;
  size_t m_count = 0;
};

}  // namespace tlk
