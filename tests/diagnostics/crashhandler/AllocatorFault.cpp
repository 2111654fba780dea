// A fault raised while the calling thread holds the C library allocator's lock: its statistics
// lock the main arena and print to standard error under that lock, and standard error is
// replaced by an unbuffered stream whose writes fault. The C library's own function is taken, not
// the one a sanitizer puts in its place (under a sanitizer, that allocator serves the C library's
// own callers only).
#include "AllocatorFault.h"

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

namespace {

FILE* g_stderr = nullptr;

ssize_t FaultingWrite(void*, const char*, size_t) {
  // The real stream back for whoever writes or flushes it at the end (the arena stays locked).
  stderr = g_stderr;
  *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(0x40)) = 1;
  return -1;
}

}  // namespace

bool FaultHoldingTheAllocatorLock() {
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  auto stats = libc != nullptr ? reinterpret_cast<void (*)()>(dlsym(libc, "malloc_stats")) : nullptr;
  if (stats == nullptr) return false;
  cookie_io_functions_t functions{};
  functions.write = FaultingWrite;
  FILE* faulting = fopencookie(nullptr, "w", functions);
  if (faulting == nullptr) return false;
  setvbuf(faulting, nullptr, _IONBF, 0);  // a buffer would be allocated under the lock
  g_stderr = stderr;
  stderr = faulting;
  stats();
  return false;
}
