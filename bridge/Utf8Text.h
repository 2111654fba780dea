// Conversions between the UTF-8 of JSON text and the UTF-16 of the module's wide strings.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include "qvWString.h"

namespace Utf8Text {

// Invalid sequences become U+FFFD. Both throw std::bad_alloc when memory runs out.
qv::WString ToWide(std::string_view utf8);
// The same into `wide`, replacing its text: for clear text that must be wiped, which a returned
// string copied out of its inline buffer would leave behind.
void ToWide(std::string_view utf8, qv::WString& wide);
std::string FromWide(qv::WStringView wide);

// ASCII letters compared without regard to case, every other byte exactly.
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace Utf8Text
