#pragma once
// Wide text as the system keeps it: UTF-16 code units, whatever the compiler's wchar_t is.

#include <string>
#include <string_view>

#include <windows.h>

namespace qv {

using WString = std::basic_string<WCHAR>;
using WStringView = std::basic_string_view<WCHAR>;

}  // namespace qv
