// The registry is the system's on Windows; what the platform library adds is the test seam.
#pragma once

#include <qvplatform/base.h>

namespace qvp {

// Test seam: points HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER of this process at two new empty
// keys of a scratch key (RegOverridePredefKey), so that no test sees the machine's keys or
// another test's; the previous scratch key is deleted, and the last one when the process ends.
QVP_API void ResetRegistry();

}  // namespace qvp
