// VirtualQuery from the process's mappings and the loader's modules.
#include <qvplatform/loader.h>
#include <qvplatform/memory.h>

#include <cstdio>
#include <cstring>

namespace {

// Windows has no write-only protection, so writable pages are reported as readable too. "r-xp"
// becomes PAGE_EXECUTE_READ.
DWORD ProtectOf(const char* perms) {
  const bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
  if (x) return w ? PAGE_EXECUTE_READWRITE : (r ? PAGE_EXECUTE_READ : PAGE_EXECUTE);
  if (w) return PAGE_READWRITE;
  return r ? PAGE_READONLY : PAGE_NOACCESS;
}

}  // namespace

extern "C" SIZE_T WINAPI VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION buffer, SIZE_T length) {
  if (buffer == nullptr || length < sizeof(MEMORY_BASIC_INFORMATION)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto at = reinterpret_cast<uintptr_t>(address);
  FILE* maps = fopen("/proc/self/maps", "re");
  if (maps == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  char line[4352];
  bool found = false;
  unsigned long long start = 0, end = 0;
  char perms[8] = {};
  int inode = 0;
  while (fgets(line, sizeof line, maps) != nullptr) {
    // The range and permissions must be read; offset and device are skipped. The inode comes last
    // and decides the type below.
    if (sscanf(line, "%llx-%llx %7s %*s %*s %d", &start, &end, perms, &inode) < 3) continue;
    // The end address is exclusive and belongs to the next mapping, if there is one.
    if (at >= start && at < end) {
      found = true;
      break;
    }
  }
  fclose(maps);
  if (!found) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  memset(buffer, 0, sizeof *buffer);
  const uintptr_t page = at & ~static_cast<uintptr_t>(0xFFF);
  HMODULE module = qvp::ModuleFromAddress(address);
  buffer->BaseAddress = reinterpret_cast<PVOID>(page);
  // An address in a module reports the module's handle as its base, even when the module spans
  // several mappings.
  buffer->AllocationBase = module != nullptr ? static_cast<PVOID>(module) : reinterpret_cast<PVOID>(start);
  buffer->Protect = ProtectOf(perms);
  buffer->AllocationProtect = buffer->Protect;
  // Counted from the queried page, not from the mapping's start: 0x2345 in 0x1000-0x5000 gives
  // base 0x2000 and size 0x3000.
  buffer->RegionSize = static_cast<SIZE_T>(end - page);
  buffer->State = MEM_COMMIT;
  // Outside modules, a nonzero inode marks a file mapping.
  buffer->Type = module != nullptr ? MEM_IMAGE : (inode != 0 ? MEM_MAPPED : MEM_PRIVATE);
  return sizeof *buffer;
}
