// The branding module named by "stdres.dat", and two conversion utilities of this subsystem.
#pragma once

#include <windows.h>
#include <atlstr.h>
#include <atlutil.h>

struct BrandingModule {
  CStringW path;
  HMODULE module = nullptr;  // owned by the caller
};

class KorResourceModule {
 public:
  // The branding module for the current UI language, mapped as a data file; an empty result
  // when anything is missing. Never throws.
  static void GetBrandingModulePath(BrandingModule& result);
};

// Resets url and parses text into it; FALSE for a null text (url untouched) or a failed parse.
BOOL SafeCrackUrl(CUrl& url, const WCHAR* text);
// In the ANSI code page; false for an empty text or a failed conversion (out untouched then).
bool AnsiToWide(const CStringA& in, CStringW& out);
