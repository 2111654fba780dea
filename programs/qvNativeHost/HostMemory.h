// How a host's allocator treats the blocks of large messages once they are freed.
#pragma once

namespace nmh {

// Keeps the memory of freed message-sized blocks in the process for the next message, where the
// allocator would otherwise give it back to the system at once. Called first thing in main.
void KeepFreedMessageMemory();

}  // namespace nmh
