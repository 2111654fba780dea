// Shared pieces of the debugging-help stand-in.
#pragma once

#include <dbghelp.h>

namespace qvdbg {

// The pseudo handle of the own process, or a handle that OpenProcess gave for it.
bool IsOwnProcess(HANDLE process);

}  // namespace qvdbg
