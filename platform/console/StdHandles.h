// The file area's ReadFile and WriteFile hand the standard handles over to this area.
#pragma once

#include <qvplatform/base.h>

namespace qvp::console {

// False when the handle is not a standard handle; otherwise *result is what the call gives.
bool ReadStandardHandle(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read, BOOL* result);
bool WriteStandardHandle(HANDLE handle, LPCVOID buffer, DWORD toWrite, LPDWORD written, BOOL* result);

}  // namespace qvp::console
