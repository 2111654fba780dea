// The C runtime opens standard input and output in text mode, which would turn "\n" into "\r\n"
// and end reading at 0x1A; Chrome's framing needs both in binary mode.
#include "StandardStreams.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

namespace nmh {

bool UseBinaryStandardStreams() {
  const bool input = _setmode(_fileno(stdin), _O_BINARY) != -1;
  const bool output = _setmode(_fileno(stdout), _O_BINARY) != -1;
  return input && output;
}

}  // namespace nmh
