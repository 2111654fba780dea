// Threads that closed their own channel from inside a delivery: no one can join them there, and
// the library's code must stay mapped until they have left it, so they are joined when the
// library unloads (or the process ends).
#pragma once

#include <thread>

namespace qvipc {

void JoinAtUnload(std::thread&& thread);

}  // namespace qvipc
