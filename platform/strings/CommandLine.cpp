// GetCommandLineW from /proc/self/cmdline.
#include <qvplatform/processenv.h>
#include <qvplatform/nls.h>

#include <cstdio>
#include <string>

namespace {

// Rebuilds a single command line from the process's NUL-separated arguments, in UTF-16 and in
// UTF-8. The first request reads the arguments, quotes each one and joins them with spaces; the
// narrow form is then converted from the finished wide one. Later calls return pointers into the
// same two buffers, so a caller's write would be seen by all others.
std::string ReadProcessArguments() {
  std::string bytes;
  if (FILE* f = fopen("/proc/self/cmdline", "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    fclose(f);
  }
  return bytes;
}

struct CommandLines {
  std::u16string wide;
  std::string narrow;
  CommandLines() {
    const std::string bytes = ReadProcessArguments();
    size_t start = 0;
    while (start < bytes.size()) {
      size_t end = bytes.find('\0', start);
      // The last argument may lack its terminator; it then runs to the end of the data.
      if (end == std::string::npos) end = bytes.size();
      std::u16string argument(qvp::Utf8ToUtf16(bytes.data() + start, end - start, nullptr, 0), u'\0');
      qvp::Utf8ToUtf16(bytes.data() + start, end - start, argument.data(), argument.size());
      if (!wide.empty()) wide += u' ';
      qvp::AppendQuotedArgument(wide, argument);
      start = end + 1;
    }
    narrow.resize(qvp::Utf16ToUtf8(wide.data(), wide.size(), nullptr, 0));
    qvp::Utf16ToUtf8(wide.data(), wide.size(), narrow.data(), narrow.size());
  }
};

CommandLines& Get() {
  static CommandLines* lines = new CommandLines;  // lives as long as the process, as on Windows
  return *lines;
}

}  // namespace

extern "C" {

LPWSTR WINAPI GetCommandLineW(void) { return Get().wide.data(); }
LPSTR WINAPI GetCommandLineA(void) { return Get().narrow.data(); }

}  // extern "C"
