// Allocation failure on demand: replaces the process's operator new and delete. Include it in one
// source file of a test binary, which defines FailThisAllocation; every allocation of the binary
// asks it first, and fails when it answers true.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

bool FailThisAllocation(size_t size) noexcept;

namespace qv_test_allocation {
inline void* Allocate(size_t size) noexcept {
  if (FailThisAllocation(size)) return nullptr;
  return std::malloc(size != 0 ? size : 1);
}
inline void* AllocateOrThrow(size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
}  // namespace qv_test_allocation

void* operator new(size_t size) { return qv_test_allocation::AllocateOrThrow(size); }
void* operator new[](size_t size) { return qv_test_allocation::AllocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return qv_test_allocation::Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return qv_test_allocation::Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
