// One argument quoted by the Windows command-line rules (both builds).
#include <windows.h>
#include <qvplatform/commandline.h>

namespace qvp {

void AppendQuotedArgument(std::basic_string<WCHAR>& line, const std::basic_string<WCHAR>& argument) {
  if (!argument.empty() && argument.find_first_of(TEXT(" \t\n\v\"")) == std::basic_string<WCHAR>::npos) {
    line += argument;
    return;
  }
  // Backslashes are literal unless they precede a quote; those before a quote (or the closing
  // quote) are doubled, and the quote itself is escaped.
  line += TEXT('"');
  size_t backslashes = 0;
  for (WCHAR c : argument) {
    if (c == TEXT('\\')) {
      ++backslashes;
      continue;
    }
    if (c == TEXT('"')) {
      line.append(backslashes * 2 + 1, TEXT('\\'));
    } else {
      line.append(backslashes, TEXT('\\'));
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, TEXT('\\'));
  line += TEXT('"');
}

}  // namespace qvp
