#pragma once

// Faults at address 0x40 (a write) while holding the allocator's lock of the calling thread;
// false when it could not.
bool FaultHoldingTheAllocatorLock();
