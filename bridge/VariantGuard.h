// A VARIANT that is cleared on every path.
#pragma once

#include <windows.h>

struct CVariantGuard {
  VARIANT value;
  CVariantGuard() { VariantInit(&value); }
  ~CVariantGuard() { VariantClear(&value); }
  CVariantGuard(const CVariantGuard&) = delete;
  CVariantGuard& operator=(const CVariantGuard&) = delete;
};
