// Text copies and ANSI/wide conversions for string values, with the string class's exceptions
// turned into a false result (recorded and traced).
#pragma once

#include <atlstr.h>

namespace qv {

struct CValueText {
  // dst := src; a null src gives an empty dst.
  static bool Copy(const WCHAR* src, CStringW& dst);
  static bool CopyA(const char* src, CStringA& dst);
  // Through the ANSI code page.
  static bool ToAnsi(const WCHAR* src, CStringA& dst);
  static bool ToWide(const char* src, CStringW& dst);
};

}  // namespace qv
