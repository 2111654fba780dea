// A fault raised while the calling thread holds the lock of the process heap, from which the
// system's own code on the crash path (the dump writer, the process start of the callback)
// allocates.
#include "AllocatorFault.h"

#include <windows.h>

#include <cstdint>

bool FaultHoldingTheAllocatorLock() {
  if (!HeapLock(GetProcessHeap())) return false;
  volatile uintptr_t address = 0x40;  // a constant would be seen through
  *reinterpret_cast<volatile int*>(address) = 1;
  return false;
}
