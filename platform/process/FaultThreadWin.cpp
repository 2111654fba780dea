// The thread a fault report is about: the unhandled-exception filter runs on the faulting thread.
#include <qvplatform/faultthread.h>

namespace qvp {

DWORD GetReportingThreadId() { return GetCurrentThreadId(); }

}  // namespace qvp
