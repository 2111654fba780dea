// The debugger's output channel (debug area).
//
// There is no debugger to receive OutputDebugString text here. The text goes, as UTF-8, to stderr
// when the environment variable QV_DEBUG_OUTPUT is set to a value other than "0" (read once per
// process), else nowhere; a CDebugOutputCapture (tests) receives every string while it lives.
#pragma once

#include <qvplatform/base.h>

#include <string>
#include <vector>

extern "C" {
QVP_API void WINAPI OutputDebugStringW(LPCWSTR outputString);
// UTF-8 text (the ANSI code page).
QVP_API void WINAPI OutputDebugStringA(LPCSTR outputString);
}

namespace qvp {

// Collects the strings of every thread written while it lives.
class QVP_API CDebugOutputCapture {
 public:
  CDebugOutputCapture();
  ~CDebugOutputCapture();
  CDebugOutputCapture(const CDebugOutputCapture&) = delete;
  CDebugOutputCapture& operator=(const CDebugOutputCapture&) = delete;

  std::vector<std::u16string> Strings() const;
  void Clear();

  struct State;

 private:
  State* m_state;
};

}  // namespace qvp
