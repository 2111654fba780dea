/*
 * Files an error report for a failing code under the address its function returns to.
 */
#include "TLK_ErrorReport.h"

#include "qvKorErrorInstance.h"

namespace tlk {

// Inlined, the function would have no return address of its own and the report would name a place
// further up the call chain.
__attribute__((noinline)) void ReportLogicalFailure(DWORD result) {
  const void* site = __builtin_return_address(0);
  qv::CErrorInstance report;
  report.Report(nullptr, site, 0, result, 0, false, true, 1, nullptr);
}

}  // namespace tlk
