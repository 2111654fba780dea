#include "HostMemory.h"

namespace nmh {

// The process heap keeps freed blocks for reuse already: there is nothing to set.
void KeepFreedMessageMemory() {}

}  // namespace nmh
