/*
 * Turns a command line into a list of arguments. Tokenize cuts it at blanks but keeps quoted text
 * together, and AddArgument strips the quotes or the switch character and appends the result.
 * Parse runs both over a cleared list, which HasInstallSwitch then searches.
 */
#include "qvCommandLine.h"

#include "qvExceptionInfo.h"

namespace qv {

bool CCommandLine::Tokenize(const WCHAR* commandLine, std::vector<CStringW>& tokens) {
  CExceptionInfo info;
  try {
    const WCHAR* p = commandLine;
    for (;;) {
      while (*p == TEXT(' ')) ++p;
      if (*p == 0) return true;
      const WCHAR* start = p;
      while (*p != 0 && *p != TEXT(' ')) ++p;
      const WCHAR* end = p;
      // True for a token that starts with a quote and does not also end with one. For "a b" the
      // first cut is "a, which is then extended to "a b"; "a" is complete already, and a lone
      // quote counts as opening.
      const bool opensQuote = *start == TEXT('"') && (end - start == 1 || end[-1] != TEXT('"'));
      if (opensQuote) {
        // Runs on from the blank that ended it through the next double quote.
        const WCHAR* quote = end;
        while (*quote != 0 && *quote != TEXT('"')) ++quote;
        if (*quote == 0) {
          QV_TRACE_ERROR(20, TEXT("command line: unclosed double quote at offset %Iu"),
                         static_cast<size_t>(start - commandLine));
          return false;
        }
        end = quote + 1;
        // Scanning goes on right behind the quote, so "a b"c gives two tokens, "a b" and c.
        p = end;
      }
      tokens.emplace_back(start, static_cast<int>(end - start));
    }
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}

bool CCommandLine::AddArgument(const WCHAR* switchChars, const CStringW& token) {
  CExceptionInfo info;
  try {
    CCommandLineArgument argument{false, token, token};
    if (token.GetLength() > 0 && token[0] == TEXT('"')) {
      // Quotes are tested before switch characters, so "/x" in quotes becomes the plain argument
      // /x.
      argument.text.Trim(TEXT('"'));
    } else if (token.GetLength() > 0 && switchChars != nullptr && CStringW(switchChars).Find(token[0]) >= 0) {
      if (token.GetLength() == 1) {
        QV_TRACE_ERROR(21, TEXT("command line: bare switch character '%s'"), token.GetString());
        return false;
      }
      argument.isSwitch = true;
      // One switch character is removed: /x gives x, while --x gives -x.
      argument.text = token.Mid(1);
    }
    m_arguments.push_back(std::move(argument));
    return true;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}

bool CCommandLine::Parse(const WCHAR* commandLine) {
  if (commandLine == nullptr || *commandLine == 0) {
    QV_TRACE_ERROR(22, TEXT("command line: nothing to parse"));
    return false;
  }
  m_arguments.clear();
  std::vector<CStringW> tokens;
  if (!Tokenize(commandLine, tokens)) return false;
  for (const CStringW& token : tokens) {
    if (!AddArgument(TEXT("/-"), token)) {
      QV_TRACE_ERROR(23, TEXT("command line: argument '%s' not taken"), token.GetString());
      return false;
    }
  }
  return true;
}

bool CCommandLine::ParseProcessCommandLine() { return Parse(GetCommandLineW()); }

bool CCommandLine::HasInstallSwitch() const {
  CExceptionInfo info;
  try {
    for (const CCommandLineArgument& argument : m_arguments)
      if (argument.isSwitch && argument.text.CompareNoCase(TEXT("install")) == 0) return true;
  }
  QV_CATCH_ATL(info)
  if (info.IsSet()) QV_TRACE_EXCEPTION(info);
  return false;
}

}  // namespace qv
