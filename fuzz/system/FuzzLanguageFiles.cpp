// The three language files: "Langver.map" (1), "maplngid.dat" (2), "fallback.dat" (3), each
// given the bytes that the locator would have read of the file.
#include "qvKorResourceModuleLocatorBase.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Locator = qv::CResourceModuleLocatorBase;
#if QV_FUZZ_LANGUAGE_FILE == 1
  if (size > 4000) size = 4000;
  std::vector<Locator::Redirection> lines;
  Locator::ParseLanguageVersionMap(data, size, lines);
#elif QV_FUZZ_LANGUAGE_FILE == 2
  if (size > 900) return 0;
  std::vector<uint8_t> buffer(data, data + size);
  buffer.resize(1800, 0);  // the locator reads into a zeroed buffer twice the largest file
  std::map<LANGID, LANGID> table;
  Locator::ParseLanguageIdMap(buffer.data(), buffer.size(), table);
  Locator::ParseLanguageIdMap(data, size, table);
#else
  if (size > 14) return 0;
  Locator::ParseFallbackLanguage(data, size);
#endif
  return 0;
}
