/*
 * Splits a text into lines and converts each to UTF-16, collecting them in a separate vector that
 * is swapped in only when the whole text has passed.
 */
#include "SearchUrlList.h"

#include <windows.h>
#include <qvplatform/unicode.h>

#include "qvWString.h"

namespace zrshd {

bool ParseSearchUrlList(const char* data, size_t size, std::vector<qv::WString>& urls) {
  urls.clear();
  std::vector<qv::WString> parsed;
  size_t lines = 0;
  size_t start = 0;
  while (start < size) {
    size_t end = start;
    while (end < size && data[end] != '\n') ++end;
    size_t length = end - start;
    if (length > 0 && data[start + length - 1] == '\r') --length;
    // Empty lines, though skipped below, count toward the limit too.
    if (++lines > MAX_SEARCH_URLS || length > MAX_SEARCH_URL_BYTES) return false;
    if (length > 0) {
      bool invalid = false;
      // The first call has no buffer and gives the length; the second fills the string.
      qv::WString url(qvp::Utf8ToUtf16(data + start, length, nullptr, 0, true, &invalid), TEXT('\0'));
      if (invalid) return false;
      qvp::Utf8ToUtf16(data + start, length, url.data(), url.size(), true, &invalid);
      parsed.push_back(std::move(url));
    }
    start = end + 1;
  }
  urls.swap(parsed);
  return true;
}

}  // namespace zrshd
