// The clock that tells when the feature file is due for a look: the coarse monotonic clock, in
// milliseconds. Inline, without a call of its own: every read of a feature's collections asks it.
#pragma once

#include <time.h>

#include <cstdint>

namespace qvproduct {

inline uint64_t FeatureClockMilliseconds() {
  timespec clock{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &clock);
  return static_cast<uint64_t>(clock.tv_sec) * 1000 + static_cast<uint64_t>(clock.tv_nsec) / 1000000;
}

}  // namespace qvproduct
