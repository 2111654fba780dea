// The logical-failure report that the kit and the product-information code file for a failing step.
#pragma once

#include <windows.h>

namespace tlk {

// Files a report for the caller's code address with the failing code (no description, category 0,
// no termination, a dump asked for, every failure sampled).
void ReportLogicalFailure(DWORD result);

}  // namespace tlk
