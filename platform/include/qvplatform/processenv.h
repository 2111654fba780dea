// The process's command line (strings area).
#pragma once

#include <qvplatform/base.h>

#include <string>

extern "C" {
// The command line of the process as Windows would pass it: the arguments of /proc/self/cmdline,
// each quoted by the Windows rules where it needs it, joined by blanks. Valid for the process's life.
QVP_API LPWSTR WINAPI GetCommandLineW(void);
QVP_API LPSTR WINAPI GetCommandLineA(void);
}

namespace qvp {
// Appends one argument quoted so that the Windows splitting rules give it back unchanged.
QVP_API void AppendQuotedArgument(std::u16string& line, const std::u16string& argument);
}  // namespace qvp
