// The command-line splitter on arbitrary UTF-16 text.
#include "qvCommandLine.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<WCHAR> text(size / 2 + 1, 0);
  memcpy(text.data(), data, size / 2 * 2);
  qv::CCommandLine line;
  if (line.Parse(text.data())) {
    for (size_t i = 0; i < line.GetCount(); ++i) {
      const qv::CCommandLineArgument& argument = line.GetAt(i);
      // A token is never empty and its text never longer than it.
      if (argument.token.IsEmpty() || argument.text.GetLength() > argument.token.GetLength()) __builtin_trap();
    }
  }
  line.HasInstallSwitch();
  return 0;
}
