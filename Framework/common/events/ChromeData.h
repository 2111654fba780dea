// The named-value bag that the DOMContentLoaded event carries, through which subscribers hand
// values back to the publisher.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include "qvWString.h"

class ChromeData {
 public:
  ChromeData() = default;
  ~ChromeData();
  ChromeData(const ChromeData&) = delete;
  ChromeData& operator=(const ChromeData&) = delete;

  // A name is set once. E_INVALIDARG for a null name, an empty value or a name set before;
  // E_OUTOFMEMORY when the value or name cannot be copied (the bag is unchanged).
  HRESULT SetData(const WCHAR* name, const VARIANT* value);
  // A copy of the value set under `name` into *out (initialised first). E_INVALIDARG for an empty
  // name or one not in the bag, E_FAIL for an empty bag, E_OUTOFMEMORY (out VT_ERROR) when the
  // copy fails.
  HRESULT GetProperty(const WCHAR* name, VARIANT* out) const;

 private:
  std::map<qv::WString, VARIANT> m_values;
};
