/*
 * Manages one block of bytes at a time, tagged with the kind of storage it came from so that
 * Release can give it back the matching way. Requests of up to 128 bytes mostly live inside the
 * object itself; larger ones come from operator new, the process heap, virtual pages or a pair of
 * functions set by the caller. Allocating drops the old contents first, while reallocating carries
 * them over. Free passes an owned block to the OnFree hook before releasing it, which is how the
 * zeroing subclass wipes data. A separate growable pointer array completes the code.
 */
#include "qvMemory.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "qvExceptionInfo.h"

namespace qv {
namespace {

size_t PageSize() {
  // A function-local static, so the system is asked once and concurrent first calls are
  // synchronized by the language.
  static const size_t size = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<size_t>(info.dwPageSize);
  }();
  return size;
}

// Rounds up to whole pages: with 4096-byte pages, 5000 bytes give 9095 / 4096 = 2 pages, and 0
// bytes give 0.
size_t PageCount(size_t bytes) { return (bytes + PageSize() - 1) / PageSize(); }

}  // namespace

CMemory::~CMemory() { Free(); }

void CMemory::OnAllocate(void*, size_t) {}
void CMemory::OnFree(void*, size_t) {}

void CMemory::Release() {
  switch (m_kind) {
    case MemoryKind::General: delete[] static_cast<uint8_t*>(m_data); break;
    case MemoryKind::Heap: HeapFree(GetProcessHeap(), 0, m_data); break;
    // MEM_RELEASE requires a size of 0 and frees the whole reservation.
    case MemoryKind::Virtual: VirtualFree(m_data, 0, MEM_RELEASE); break;
    case MemoryKind::Caller:
      if (m_freeFn) m_freeFn(m_data);
      break;
    // Empty, External and Inline have nothing to give back; only the fields are reset.
    default: break;
  }
  m_kind = MemoryKind::Empty;
  m_size = 0;
  m_data = nullptr;
}

void CMemory::Free() {
  // The hook runs before Release because it may still need to read or overwrite the bytes.
  // Borrowed memory is skipped so that a wiping hook does not destroy the caller's data.
  if (m_kind != MemoryKind::External) OnFree(m_data, m_size);
  Release();
}

void CMemory::SetInline(size_t size) {
  m_kind = MemoryKind::Inline;
  m_size = size;
  m_data = m_inline;
}

void* CMemory::Allocate(size_t size) { return AllocateGeneral(size, true); }

void* CMemory::AllocateUnfilled(size_t size) { return AllocateGeneral(size, false); }

void* CMemory::AllocateGeneral(size_t size, bool fill) {
  // The old block goes before the new one is requested, so its contents are lost even if the
  // allocation fails. A request of 128 bytes stays inline; 129 goes to operator new.
  Free();
  if (size <= kInlineSize) {
    SetInline(size);
    return m_data;
  }
  CExceptionInfo info;
  try {
    // The trailing parentheses zero the array. If new throws, none of the fields has been set yet,
    // so the buffer stays Empty.
    m_data = fill ? new uint8_t[size]() : new uint8_t[size];
    m_kind = MemoryKind::General;
    m_size = size;
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    return nullptr;
  }
  OnAllocate(m_data, m_size);
  return m_data;
}

void* CMemory::AllocateInline(size_t size) {
  // Too large for the inline area, so the resulting kind is General, not Inline.
  if (size > kInlineSize) return Allocate(size);
  Free();
  SetInline(size);
  OnAllocate(m_data, m_size);
  return m_data;
}

void* CMemory::AllocateHeap(size_t size) {
  Free();
  if (size <= kInlineSize) {
    SetInline(size);
    return m_data;
  }
  void* block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
  if (block == nullptr) {
    QV_TRACE_ERROR(10, TEXT("HeapAlloc of %Iu bytes failed (%u)"), size, GetLastError());
    return nullptr;
  }
  m_kind = MemoryKind::Heap;
  m_data = block;
  // The size the heap reports is recorded, not the size asked for, so GetSize may exceed the
  // request.
  m_size = HeapSize(GetProcessHeap(), 0, block);
  OnAllocate(m_data, m_size);
  return m_data;
}

void* CMemory::AllocateVirtual(size_t size) {
  Free();
  // The recorded size is the rounded one: 5000 bytes become 8192 with 4096-byte pages. A size of 0
  // rounds to 0 and is reported as a failure.
  const size_t rounded = PageCount(size) * PageSize();
  void* block = rounded ? VirtualAlloc(nullptr, rounded, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE) : nullptr;
  if (block == nullptr) {
    QV_TRACE_ERROR(11, TEXT("VirtualAlloc of %Iu bytes failed (%u)"), size, GetLastError());
    return nullptr;
  }
  m_kind = MemoryKind::Virtual;
  m_data = block;
  m_size = rounded;
  OnAllocate(m_data, m_size);
  return m_data;
}

void* CMemory::AllocateWithCaller(size_t size) {
  Free();
  if (m_allocateFn == nullptr) {
    QV_TRACE_ERROR(12, TEXT("no caller allocator is set"));
    return nullptr;
  }
  void* block = m_allocateFn(size);
  if (block == nullptr) {
    QV_TRACE_ERROR(13, TEXT("caller allocator refused %Iu bytes"), size);
    return nullptr;
  }
  // The supplied function need not return cleared memory, so the zero fill is done here.
  memset(block, 0, size);
  m_kind = MemoryKind::Caller;
  m_data = block;
  m_size = size;
  OnAllocate(m_data, m_size);
  return m_data;
}

void* CMemory::AllocateKind(MemoryKind kind, size_t size) {
  switch (kind) {
    case MemoryKind::General: return Allocate(size);
    case MemoryKind::Heap: return AllocateHeap(size);
    case MemoryKind::Virtual: return AllocateVirtual(size);
    case MemoryKind::Inline: return AllocateInline(size);
    case MemoryKind::Caller: return AllocateWithCaller(size);
    default: QV_TRACE_ERROR(14, TEXT("cannot allocate memory of kind %u"), static_cast<unsigned>(kind)); return nullptr;
  }
}

BOOL CMemory::SetAllocator(AllocateFn allocateFn, FreeFn freeFn) {
  // A block from the current allocator must go back through its own free function, so the pair
  // cannot be swapped while such a block is held.
  if (allocateFn == nullptr || freeFn == nullptr || m_kind == MemoryKind::Caller) {
    QV_TRACE_ERROR(15, TEXT("caller allocator refused (missing function or block held)"));
    return FALSE;
  }
  m_allocateFn = allocateFn;
  m_freeFn = freeFn;
  return TRUE;
}

BOOL CMemory::Assign(const void* data, size_t size) {
  if (data == nullptr || size == 0) {
    QV_TRACE_ERROR(16, TEXT("nothing to assign"));
    return FALSE;
  }
  // The source may lie inside this buffer's own block.
  if (data >= m_data && static_cast<const uint8_t*>(data) < static_cast<uint8_t*>(m_data) + m_size) {
    // Allocating would free the block the source lies in before it is read. The bytes go through a
    // temporary first; that one is empty, so its own Assign does not take this branch again.
    CMemory copy;
    if (!copy.Assign(data, size)) return FALSE;
    return MoveFrom(copy);
  }
  void* block = AllocateUnfilled(size);  // every byte is copied in
  if (block == nullptr) return FALSE;
  memcpy(block, data, size);
  return TRUE;
}

void CMemory::AttachExternal(void* data, size_t size) {
  Free();
  if (data == nullptr) return;
  m_kind = MemoryKind::External;
  m_data = data;
  m_size = size;
}

BOOL CMemory::CopyFrom(const CMemory& other) {
  if (&other == this) return TRUE;
  Free();
  // Copied only after Free, which may still need the old m_freeFn to release this buffer's block.
  m_allocateFn = other.m_allocateFn;
  m_freeFn = other.m_freeFn;
  if (other.m_kind == MemoryKind::Empty) return TRUE;
  // A general block gets exactly the other's size, every byte copied in; a heap block may be
  // larger than asked and keeps its fill.
  void* block =
      other.m_kind == MemoryKind::General ? AllocateUnfilled(other.m_size) : AllocateKind(other.m_kind, other.m_size);
  if (block == nullptr) return FALSE;
  memcpy(block, other.m_data, other.m_size);
  return TRUE;
}

BOOL CMemory::MoveFrom(CMemory& other) {
  if (&other == this) return TRUE;
  // Our own block goes first on both paths, or a shrinking reallocation would leak it.
  Free();
  m_allocateFn = other.m_allocateFn;
  m_freeFn = other.m_freeFn;
  const MemoryKind kind = other.m_kind;
  // Blocks that stand on their own change owner by pointer. Inline bytes lie inside the other
  // object and would vanish with it, so they are copied instead. An empty source also takes the
  // copying path and leaves this buffer Inline with size 0.
  const bool takeOver = kind == MemoryKind::External || kind == MemoryKind::Virtual || kind == MemoryKind::Caller ||
                        ((kind == MemoryKind::General || kind == MemoryKind::Heap) && other.m_size > kInlineSize);
  if (takeOver) {
    m_kind = kind;
    m_size = other.m_size;
    m_data = other.m_data;
  } else {
    const size_t size = std::min(other.m_size, kInlineSize);
    if (size) memcpy(m_inline, other.m_data, size);
    SetInline(size);
    // A small heap block was copied, not taken over: it is still the other's to give back.
    if (kind == MemoryKind::General || kind == MemoryKind::Heap) other.Free();
  }
  // Without this reset both objects would release the block that was taken over.
  other.m_kind = MemoryKind::Empty;
  other.m_size = 0;
  other.m_data = nullptr;
  return TRUE;
}

// Where the new memory cannot be obtained, the result is null and the old block and its contents
// stay in place, so callers must not overwrite their only pointer with the result.
void* CMemory::Reallocate(size_t newSize) { return ReallocateWith(newSize, true); }

void* CMemory::ReallocateUnfilled(size_t newSize) { return ReallocateWith(newSize, false); }

// The kept bytes are copied over and only the room past them is filled.
void* CMemory::ReallocateWith(size_t newSize, bool fill) {
  if (m_kind == MemoryKind::Empty) {
    QV_TRACE_ERROR(17, TEXT("cannot reallocate an empty buffer"));
    return nullptr;
  }
  if (newSize == m_size) {
    QV_TRACE_WARNING(18, TEXT("reallocation to the same size %Iu"), newSize);
    return m_data;
  }
  switch (m_kind) {
    case MemoryKind::Inline: {
      if (newSize <= kInlineSize) {
        m_size = newSize;
        return m_data;
      }
      uint8_t* block = nullptr;
      CExceptionInfo info;
      try {
        block = new uint8_t[newSize];
      }
      QV_CATCH_COMMON(info)
      if (info.IsSet()) {
        QV_TRACE_EXCEPTION(info);
        return nullptr;
      }
      OnAllocate(block, newSize);
      // The inline bytes are copied before the fields change, because m_size still gives the old
      // length here and in the fill below.
      memcpy(block, m_inline, m_size);
      if (fill) memset(block + m_size, 0, newSize - m_size);
      m_kind = MemoryKind::General;
      m_data = block;
      m_size = newSize;
      return m_data;
    }
    case MemoryKind::Heap: {
      if (newSize <= kInlineSize) {
        // Free releases the heap block, so the kept bytes wait on the stack until it has run.
        uint8_t bytes[kInlineSize];
        const size_t keep = std::min(newSize, m_size);
        memcpy(bytes, m_data, keep);
        Free();
        memcpy(m_inline, bytes, keep);
        SetInline(newSize);
        return m_data;
      }
      void* block = HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, m_data, newSize);
      if (block == nullptr) {
        QV_TRACE_ERROR(19, TEXT("HeapReAlloc to %Iu bytes failed (%u)"), newSize, GetLastError());
        return nullptr;
      }
      const size_t oldSize = m_size;
      m_data = block;
      m_size = HeapSize(GetProcessHeap(), 0, block);
      // The hook is told only about the added tail, since it has already seen the first oldSize
      // bytes.
      if (m_size > oldSize) OnAllocate(static_cast<uint8_t*>(m_data) + oldSize, m_size - oldSize);
      return m_data;
    }
    case MemoryKind::Virtual:
      // With 4096-byte pages, a block of 8192 asked to become 5000 still needs two pages, so it is
      // returned unchanged and its size stays 8192.
      if (PageCount(newSize) == PageCount(m_size)) return m_data;
      [[fallthrough]];
    case MemoryKind::General:
    case MemoryKind::Caller: {
      CMemory temp;
      if (m_kind == MemoryKind::Caller && !temp.SetAllocator(m_allocateFn, m_freeFn)) {
        QV_TRACE_ERROR(20, TEXT("reallocation refused by the caller allocator"));
        return nullptr;
      }
      // General memory comes unfilled because each byte is either copied or cleared below; the
      // other two kinds arrive zeroed.
      void* block = m_kind == MemoryKind::General ? temp.AllocateUnfilled(newSize) : temp.AllocateKind(m_kind, newSize);
      if (block == nullptr) {
        QV_TRACE_ERROR(21, TEXT("reallocation to %Iu bytes failed"), newSize);
        return nullptr;
      }
      // The temporary is a plain CMemory whose hooks do nothing, so this object's own hook is
      // called here.
      OnAllocate(temp.m_data, temp.m_size);
      // Growing 300 bytes to 1000 copies 300 and clears 700; shrinking 300 to 200 copies 200 and
      // clears none.
      const size_t kept = std::min(m_size, temp.m_size);
      memcpy(block, m_data, kept);
      if (fill && m_kind == MemoryKind::General) memset(static_cast<uint8_t*>(block) + kept, 0, temp.m_size - kept);
      // Frees the old block through this object's OnFree, then takes the new one over.
      MoveFrom(temp);
      return m_data;
    }
    default:
      QV_TRACE_ERROR(22, TEXT("cannot reallocate memory of kind %u"), static_cast<unsigned>(m_kind));
      return nullptr;
  }
}

// The kind is cleared as well, so a caller that has to release the block must read GetKind
// beforehand. OnFree is not called.
void* CMemory::Detach() {
  void* data = m_data;
  m_kind = MemoryKind::Empty;
  m_size = 0;
  m_data = nullptr;
  return data;
}

// By the time the base destructor runs, virtual calls no longer reach this class, so the block
// must be freed here for OnFree to wipe it. The base then finds an empty buffer.
CZeroingMemory::~CZeroingMemory() { Free(); }

void CZeroingMemory::OnFree(void* data, size_t size) {
  // SecureZeroMemory is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  if (data != nullptr && size != 0) SecureZeroMemory(data, size);
}

CPointerArray::~CPointerArray() { delete[] m_begin; }

bool CPointerArray::Add(void* entry) {
  if (m_end == m_capacityEnd) {
    const size_t count = GetCount();
    // Capacity runs 8, 16, 32 and so on, which keeps the number of copies low as entries are
    // added.
    const size_t capacity = count ? count * 2 : 8;
    void** grown = new (std::nothrow) void*[capacity];
    if (grown == nullptr) {
      QV_TRACE_ERROR(23, TEXT("pointer array cannot grow to %Iu entries"), capacity);
      return false;
    }
    std::copy(m_begin, m_end, grown);
    delete[] m_begin;
    m_begin = grown;
    // The end is rebuilt from the saved count because the old pointers refer to the deleted array.
    // A failed growth returns earlier and leaves the entries untouched.
    m_end = grown + count;
    m_capacityEnd = grown + capacity;
  }
  *m_end++ = entry;
  return true;
}

}  // namespace qv
