// The trust-list parser on arbitrary text.
#include <string>

#include "TrustList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  qvtrust::TrustEntries entries;
  unsigned badLine = 0;
  if (qvtrust::ParseTrustList(text, entries, &badLine)) {
    // Every accepted entry is a lower-case digest and a plain file name.
    for (const auto& [digest, name] : entries) {
      if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) __builtin_trap();
      if (name.empty() || name.find('/') != std::string::npos) __builtin_trap();
    }
  } else if (badLine == 0) {
    __builtin_trap();
  }
  return 0;
}
