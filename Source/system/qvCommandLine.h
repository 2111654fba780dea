// Splits a command line into arguments and tells switches ("/x", "-x") from plain arguments.
#pragma once

#include <windows.h>
#include <atlstr.h>

#include <vector>

namespace qv {

struct CCommandLineArgument {
  bool isSwitch;
  CStringW text;   // without the switch character, or without the enclosing double quotes
  CStringW token;  // as it stood in the command line
};

class CCommandLine {
 public:
  CCommandLine() = default;
  virtual ~CCommandLine() = default;

  // Replaces the entries with those of the line; false (traced) for a NULL or empty line, an
  // unclosed quote or a bare switch character. Entries taken before a failure stay.
  bool Parse(const WCHAR* commandLine);
  bool ParseProcessCommandLine();
  // Whether a switch reads "install" in any case.
  bool HasInstallSwitch() const;

  size_t GetCount() const { return m_arguments.size(); }
  const CCommandLineArgument& GetAt(size_t index) const { return m_arguments.at(index); }

  // Blank-separated tokens; a token that opens a double quote runs to the next one, blanks included.
  static bool Tokenize(const WCHAR* commandLine, std::vector<CStringW>& tokens);
  bool AddArgument(const WCHAR* switchChars, const CStringW& token);

 private:
  std::vector<CCommandLineArgument> m_arguments;
};

}  // namespace qv
