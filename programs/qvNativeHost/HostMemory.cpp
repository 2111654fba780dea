#include "HostMemory.h"

#include <malloc.h>

namespace nmh {
namespace {

// The most glibc lets blocks be carved from its arenas rather than mapped one by one; a frame is at
// most half of it.
constexpr int LARGEST_ARENA_BLOCK = 32 << 20;

}  // namespace

// glibc maps a large block on its own and unmaps it when freed, or trims a thread arena's free top
// as soon as it passes a few hundred KB, so each message of a megabyte faulted every page of each
// of its buffers in again (the parse, the collection, the stream, the frame): most of a large round
// trip's time. With fixed thresholds the freed blocks are reused.
void KeepFreedMessageMemory() {
  mallopt(M_MMAP_THRESHOLD, LARGEST_ARENA_BLOCK);
  mallopt(M_TRIM_THRESHOLD, LARGEST_ARENA_BLOCK);
}

}  // namespace nmh
