#include "TraceFile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qvp::trace {

intptr_t OpenAppendOnly(const char* path) { return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); }

void AppendLine(intptr_t file, const char* text, size_t length) {
  // A write falls short only on a full disk; what is left then goes as an append of its own.
  while (length > 0) {
    const ssize_t written = write(static_cast<int>(file), text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

}  // namespace qvp::trace
