// A byte buffer that owns or borrows one block and releases it the way it was obtained.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace qv {

enum class MemoryKind : uint32_t {
  Empty = 0,
  External = 1,  // borrowed from the caller, never freed
  General = 2,   // operator new, zero-filled
  Heap = 3,      // process heap, zero-filled; size is the heap's block size
  Virtual = 4,   // whole pages of virtual memory
  Inline = 5,    // the object's own area, up to kInlineSize bytes
  Caller = 6,    // the caller's allocator, zero-filled
};

class CMemory {
 public:
  static constexpr size_t kInlineSize = 128;
  typedef void* (*AllocateFn)(size_t);
  typedef void (*FreeFn)(void*);

  CMemory() = default;
  virtual ~CMemory();
  CMemory(const CMemory&) = delete;
  CMemory& operator=(const CMemory&) = delete;

  void Free();
  void* Allocate(size_t size);
  // As Allocate and Reallocate, but the bytes past those kept are not filled: for a caller that
  // writes each of them before anything reads them, and keeps a block it failed to fill from any
  // reader.
  void* AllocateUnfilled(size_t size);
  void* ReallocateUnfilled(size_t newSize);
  void* AllocateInline(size_t size);
  void* AllocateHeap(size_t size);
  void* AllocateVirtual(size_t size);
  void* AllocateWithCaller(size_t size);
  void* AllocateKind(MemoryKind kind, size_t size);
  BOOL SetAllocator(AllocateFn allocateFn, FreeFn freeFn);
  BOOL Assign(const void* data, size_t size);
  // Borrows the caller's block: it is never freed and no hook sees it.
  void AttachExternal(void* data, size_t size);
  BOOL CopyFrom(const CMemory& other);
  BOOL MoveFrom(CMemory& other);
  void* Reallocate(size_t newSize);
  void* Detach();

  void* GetData() const { return m_data; }
  size_t GetSize() const { return m_size; }
  MemoryKind GetKind() const { return m_kind; }

 protected:
  // Sees every block handed out (after) and released (before); OnFree also runs for an empty buffer.
  virtual void OnAllocate(void* data, size_t size);
  virtual void OnFree(void* data, size_t size);

 private:
  void Release();  // gives the block back by kind, without the hook
  void SetInline(size_t size);
  void* AllocateGeneral(size_t size, bool fill);
  void* ReallocateWith(size_t newSize, bool fill);

  MemoryKind m_kind = MemoryKind::Empty;
  size_t m_size = 0;
  void* m_data = nullptr;
  alignas(16) uint8_t m_inline[kInlineSize];
  AllocateFn m_allocateFn = nullptr;
  FreeFn m_freeFn = nullptr;
};

// Clears every block before it is released.
class CZeroingMemory : public CMemory {
 public:
  ~CZeroingMemory() override;

 protected:
  void OnFree(void* data, size_t size) override;
};

// A growable array of pointer-sized entries; the entries themselves are not released.
class CPointerArray {
 public:
  CPointerArray() = default;
  virtual ~CPointerArray();
  CPointerArray(const CPointerArray&) = delete;
  CPointerArray& operator=(const CPointerArray&) = delete;

  bool Add(void* entry);
  size_t GetCount() const { return static_cast<size_t>(m_end - m_begin); }
  void* GetAt(size_t index) const { return index < GetCount() ? m_begin[index] : nullptr; }
  void RemoveAll() { m_end = m_begin; }

 private:
  void** m_begin = nullptr;
  void** m_end = nullptr;
  void** m_capacityEnd = nullptr;
};

}  // namespace qv
