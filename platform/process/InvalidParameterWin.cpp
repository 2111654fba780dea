// _invalid_parameter_noinfo for the C runtime that lacks it.
#include <windows.h>
#include <stdlib.h>

// The status a C runtime ends the process with after an invalid parameter.
constexpr DWORD kStatusInvalidCRuntimeParameter = 0xC0000417;

extern "C" void __cdecl _invalid_parameter_noinfo(void) {
  if (_invalid_parameter_handler handler = _get_invalid_parameter_handler()) {
    handler(nullptr, nullptr, nullptr, 0, 0);
    return;
  }
  TerminateProcess(GetCurrentProcess(), kStatusInvalidCRuntimeParameter);
}
