// Command lines written by the Windows rules, in both builds (strings area).
#pragma once

#include <qvplatform/base.h>

#include <string>

namespace qvp {
// Appends one argument quoted so that the Windows splitting rules give it back unchanged.
QVP_API void AppendQuotedArgument(std::basic_string<WCHAR>& line, const std::basic_string<WCHAR>& argument);
}  // namespace qvp
