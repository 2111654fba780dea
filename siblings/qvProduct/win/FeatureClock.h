// The clock that tells when the feature file is due for a look: the system's tick count, in
// milliseconds. Inline, without a call of its own: every read of a feature's collections asks it.
#pragma once

#include <windows.h>

#include <cstdint>

namespace qvproduct {

inline uint64_t FeatureClockMilliseconds() { return GetTickCount64(); }

}  // namespace qvproduct
