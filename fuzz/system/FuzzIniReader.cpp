// The INI-style reader on decoded text: the first byte picks the section and key asked for, the
// rest is UTF-16 LE text.
#include "qvProfileReader.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const WCHAR* const kSections[] = {TEXT("isolation"), TEXT("[isolation]"), TEXT(""), TEXT(" a ]")};
  static const WCHAR* const kKeys[] = {TEXT("silo"), TEXT(""), TEXT("Native64"), TEXT(" k ")};
  const WCHAR* section = kSections[data[0] & 3];
  const WCHAR* key = kKeys[(data[0] >> 2) & 3];
  std::vector<WCHAR> text;
  for (size_t k = 1; k + 1 < size; k += 2) text.push_back(static_cast<WCHAR>(data[k] | (data[k + 1] << 8)));
  text.push_back(0);
  std::vector<WCHAR> value(text.size() + 1);
  size_t length = qv::FindProfileValue(text.data(), section, key, value.data(), value.size());
  if (length >= value.size() || value[length] != 0) abort();
  std::vector<WCHAR> list(text.size() + 2);
  size_t n = qv::ListProfileKeys(text.data(), section, list.data(), list.size());
  if (n == 0 || n > list.size()) abort();
  return 0;
}
