// What the Windows SDK declares in <windows.h>, <oleauto.h> and the C runtime's headers and
// mingw-w64's headers leave out or declare otherwise; every file of the Windows build sees it
// first, as the SDK's headers would give it. Winsock 2 comes first, as the SDK asks.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <oleauto.h>
#include <stdlib.h>

extern "C" {
// Kernel32 exports it since Windows 10 1607; the import library has it.
HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);
}

// The C runtime's reaction to a pure virtual call: the handler set with _set_purecall_handler, if
// any, then the end of the process. msvcrt's own export never calls that handler, which mingw-w64
// keeps in each module; inline, so that it is the calling module's.
extern "C" inline int __cdecl _purecall(void) {
  const _purecall_handler handler = _set_purecall_handler(nullptr);
  _set_purecall_handler(handler);
  if (handler != nullptr) handler();
  abort();
}

// The C runtime's reaction to an invalid parameter, which msvcrt does not export: the handler set
// with _set_invalid_parameter_handler, if any, else the end of the process. Inline, because
// mingw-w64 keeps that handler in each module: it must be the calling module's.
extern "C" inline void __cdecl _invalid_parameter_noinfo(void) {
  if (_invalid_parameter_handler handler = _get_invalid_parameter_handler()) {
    handler(nullptr, nullptr, nullptr, 0, 0);
    return;
  }
  constexpr DWORD kStatusInvalidCRuntimeParameter = 0xC0000417;
  TerminateProcess(GetCurrentProcess(), kStatusInvalidCRuntimeParameter);
}

// The SDK takes the source of a variant copy as const; mingw-w64's declarations do not.
inline HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* source) {
  return VariantCopy(dest, const_cast<VARIANTARG*>(source));
}
inline HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* source) {
  return VariantCopyInd(dest, const_cast<VARIANTARG*>(source));
}
