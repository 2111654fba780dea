// A folder of one benchmark run's own below /tmp.
#pragma once

#include <stdlib.h>

#include <string>

namespace benchsupport {

// A fresh folder named "/tmp/<prefix>_XXXXXX" ("" when none can be made). Never one named after
// the process id: ids come back soon, and a folder an earlier run left may still hold its files.
inline std::string MakeRunFolder(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace benchsupport
