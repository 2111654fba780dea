// A program's standard output read as the text it wrote: the C runtime ends each line that it
// writes in text mode with "\r\n" on Windows and with "\n" elsewhere; the reader sees "\n".
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// Appends output bytes as they come, in pieces of any size, to `text`.
inline void AppendProgramText(std::string& text, const char* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] == '\n' && !text.empty() && text.back() == '\r') text.pop_back();
    text += bytes[i];
  }
}

}  // namespace testsupport
