// The path splitter: any text (UTF-16 LE) either splits or is refused; a split's parts rebuild
// the path after its UNC root or prefix.
#include "qvSplitPath.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<WCHAR> text;
  for (size_t k = 0; k + 1 < size; k += 2) {
    WCHAR c = static_cast<WCHAR>(data[k] | (data[k + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  if (text.empty()) return 0;  // the empty path is the executable's
  text.push_back(0);
  qv::CSplitPath split;
  if (!split.Split(text.data())) return 0;
  if (split.GetFullPath() != text.data()) abort();
  if (!split.GetFolder().IsEmpty() || !split.GetFileNameWithExtension().IsEmpty()) {
    CStringW joined = split.GetFolder() + split.GetFileNameWithExtension();
    if (joined != split.GetFullPath()) abort();
  }
  return 0;
}
