// The trace file: opened for appending only and written one system call per line, so that the
// processes that share it (a service host and its native hosts) never write over each other's
// lines, as an append mode that seeks to the end before each write lets them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvp::trace {

// The open file, or -1.
intptr_t OpenAppendOnly(const char* path);
void AppendLine(intptr_t file, const char* text, size_t length);

}  // namespace qvp::trace
