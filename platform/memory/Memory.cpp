// The process heap over the C heap, virtual memory over anonymous mappings.
#include <qvplatform/memory.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The one heap there is; its handle only has to be recognisable.
int g_processHeap;

// The handle is compared by address alone; the variable's value plays no part.
bool IsProcessHeap(HANDLE heap) { return heap == &g_processHeap; }

struct VirtualRegions {
  // Guards sizes, and is held only for the map access, not during mmap or munmap.
  std::mutex lock;
  std::map<void*, size_t> sizes;  // MEM_RELEASE passes size 0, so the mapping's size is kept here
};

// Allocated once and never deleted, so regions can still be freed while static objects are being
// destroyed at exit.
VirtualRegions& Regions() {
  static VirtualRegions* regions = new VirtualRegions;
  return *regions;
}

size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

extern "C" {

HANDLE WINAPI GetProcessHeap(void) { return &g_processHeap; }

LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (!IsProcessHeap(heap)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // malloc(0) may return null, which would look like a lack of memory, so an empty request still
  // takes one byte.
  void* block = malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Clears the usable size and not just the requested bytes. HeapReAlloc treats the usable size as
  // the old size and zeroes only what lies beyond it, so stale bytes in the slack would otherwise
  // show up after growing.
  if (flags & HEAP_ZERO_MEMORY) memset(block, 0, malloc_usable_size(block));
  return block;
}

LPVOID WINAPI HeapReAlloc(HANDLE heap, DWORD flags, LPVOID mem, SIZE_T bytes) {
  if (!IsProcessHeap(heap) || mem == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Has to be read before realloc, after which mem may no longer be valid.
  const size_t oldSize = malloc_usable_size(mem);
  if (flags & HEAP_REALLOC_IN_PLACE_ONLY) {
    // The block may grow only into the slack that it already has; a smaller size leaves it as it
    // is.
    if (bytes > oldSize) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    return mem;
  }
  // Size 0 is raised to 1 because realloc with 0 may free the block and return null.
  void* block = realloc(mem, bytes == 0 ? 1 : bytes);
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;  // the old block stays valid, as on Windows
  }
  const size_t newSize = malloc_usable_size(block);
  if ((flags & HEAP_ZERO_MEMORY) && newSize > oldSize) memset(static_cast<char*>(block) + oldSize, 0, newSize - oldSize);
  return block;
}

BOOL WINAPI HeapFree(HANDLE heap, DWORD, LPVOID mem) {
  if (!IsProcessHeap(heap)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Freeing null does nothing and still reports success.
  free(mem);
  return TRUE;
}

SIZE_T WINAPI HeapSize(HANDLE heap, DWORD, LPCVOID mem) {
  if (!IsProcessHeap(heap) || mem == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return static_cast<SIZE_T>(-1);
  }
  // Reports the usable size, which can be larger than what was asked for.
  return malloc_usable_size(const_cast<void*>(mem));
}

// Reserving and committing are not told apart: either flag gives a private, zero-filled mapping
// with the requested protection from the start.
LPVOID WINAPI VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
  if (address != nullptr || size == 0 || (allocationType & (MEM_COMMIT | MEM_RESERVE)) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);  // placing a region at an address is not needed here
    return nullptr;
  }
  const size_t page = PageSize();
  // Rounds up to whole pages: 5000 bytes with 4096-byte pages become 8192. VirtualFree needs this
  // rounded length for munmap.
  const size_t rounded = (size + page - 1) / page * page;
  int prot = PROT_NONE;
  if (protect == PAGE_READWRITE) prot = PROT_READ | PROT_WRITE;
  else if (protect == PAGE_READONLY) prot = PROT_READ;
  else if (protect != PAGE_NOACCESS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* region = mmap(nullptr, rounded, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  VirtualRegions& r = Regions();
  std::lock_guard<std::mutex> guard(r.lock);
  r.sizes[region] = rounded;
  return region;
}

// Releases whole regions only, and address must be exactly what VirtualAlloc returned; a pointer
// into the middle is not found in the map.
BOOL WINAPI VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) {
  if (freeType != MEM_RELEASE || size != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  VirtualRegions& r = Regions();
  size_t length = 0;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.sizes.find(address);
    if (it == r.sizes.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    length = it->second;
    // The entry goes before munmap. Once unmapped, the address could be handed to another thread's
    // VirtualAlloc, and erasing afterwards would drop that new region's entry.
    r.sizes.erase(it);
  }
  munmap(address, length);
  return TRUE;
}

void WINAPI GetSystemInfo(LPSYSTEM_INFO info) {
  if (info == nullptr) return;
  memset(info, 0, sizeof *info);
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  info->dwPageSize = static_cast<DWORD>(PageSize());
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFFull);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  info->dwNumberOfProcessors = cpus > 0 ? static_cast<DWORD>(cpus) : 1;
  // Shifting a 64-bit value by 64 is undefined, so 64 or more processors get a full mask. Four
  // processors give 0xF.
  info->dwActiveProcessorMask = info->dwNumberOfProcessors >= 64 ? ~0ull : ((1ull << info->dwNumberOfProcessors) - 1);
  info->dwAllocationGranularity = 65536;
}

}  // extern "C"
