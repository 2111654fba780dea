// The search URLs of "search-urls.txt": one UTF-8 URL a line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>
#include "qvWString.h"

namespace zrshd {

inline constexpr size_t MAX_SEARCH_URLS = 256;
inline constexpr size_t MAX_SEARCH_URL_BYTES = 2048;

// The URLs of the text (line ends LF or CR LF; empty lines skipped). False, with nothing in `urls`,
// for more than MAX_SEARCH_URLS lines, a line longer than MAX_SEARCH_URL_BYTES or one that is not
// UTF-8: the list is refused whole.
bool ParseSearchUrlList(const char* data, size_t size, std::vector<qv::WString>& urls);

}  // namespace zrshd
