// Pieces of the error-report engine: the failure site of a call, the 1-in-N sampling of reports
// and the bucket id that groups reports of one site.
#pragma once

#include <windows.h>

#include "qvIValueCollection.h"

namespace qv {

// The address that follows this function's call, an address inside the calling function.
void CaptureCodeAddress(void** out);

// The source of the sampling's random numbers; rand_s unless a test sets its own. A non-zero
// answer falls back to the runtime's generator, seeded once per process.
typedef errno_t (*ReportRandomSource)(unsigned int* value);
void SetReportRandomSource(ReportRandomSource source);

// Steps of the sampling that come before the options: E_INVALIDARG for rate 0 (no number is
// drawn), 0x8007050C when the draw does not choose the report, else S_OK.
HRESULT DrawReportSample(uint32_t rate);

// Key 3 of the report: the CRC-32 of the lower-cased text of key 11 (when present) followed by
// the 8 little-endian bytes of key 14. E_INVALIDARG without key 14.
HRESULT SetBucketId(IKeyValueCollection* report);

}  // namespace qv
