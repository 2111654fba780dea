// The search-URL list of the shared-objects module from arbitrary bytes: refused whole or every
// URL within the bounds.
#include <cstdint>
#include <cstdlib>

#include "SearchUrlList.h"
#include "qvWString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<qv::WString> urls;
  if (zrshd::ParseSearchUrlList(reinterpret_cast<const char*>(data), size, urls)) {
    if (urls.size() > zrshd::MAX_SEARCH_URLS) abort();
    for (const auto& url : urls) {
      if (url.empty() || url.size() > zrshd::MAX_SEARCH_URL_BYTES) abort();
    }
  } else if (!urls.empty()) {
    abort();
  }
  return 0;
}
