// Expansion of the product's path variables ("%INSTALLDIR64%\x.dll"): values come from the silo's
// path-expansion map in the registry, else from a table of shell folders. Environment variables
// are never consulted.
#pragma once

#include <windows.h>

#include <atlstr.h>

#include <set>
#include <string>

#include "qvRegistry.h"
#include "qvWString.h"

namespace qv {

class CPathExpansion {
 public:
  // Every variable of in replaced; FALSE for a null input, a missing map key, an unpaired or empty
  // '%' pair, an unknown or repeated name, or a failed folder lookup.
  static BOOL ExpandPath(const WCHAR* in, CStringW& out);

  // Test seam: closes the process-wide map key so that the next expansion opens it again.
  static void ResetForTest();

  // The steps of an expansion.
  static BOOL OpenMapKey();
  BOOL Expand(const WCHAR* in, CStringW& out);
  BOOL LookupMap(const CStringW& name, CStringW& value);
  static BOOL LookupBuiltIn(const CStringW& name, CStringW& value);
  static BOOL BuildSiloFolder(int csidl, CStringW& value);
  static HRESULT ReadFolder64(const WCHAR* valueName, CStringW& value);
  // The table's order: as _wcsicmp, by lower-case characters.
  static int CompareName(const WCHAR* a, const WCHAR* b);

 private:
  CRegistry m_subKey;
  std::set<qv::WString> m_resolved;
};

}  // namespace qv
