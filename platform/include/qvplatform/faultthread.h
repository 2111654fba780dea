// The thread a fault report is about (process area).
#pragma once

#include <qvplatform/base.h>

namespace qvp {
// Inside the unhandled-exception filter, the id of the thread that faulted; elsewhere the calling
// thread's. (On Windows the filter runs on the faulting thread; here it runs on a crash thread of
// its own.)
QVP_API DWORD GetReportingThreadId();
}  // namespace qvp
