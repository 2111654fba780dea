// Bounds how deeply values may nest objects (collections inside collections) while they are
// copied or cloned, so that a deep or self-referencing structure fails instead of exhausting the
// stack.
#pragma once

#include <cstdint>

namespace qv {

inline constexpr uint32_t MAX_VALUE_NESTING = 64;

// Counts one level on the calling thread for its lifetime; Entered() is false beyond the limit.
// A refusal anywhere below is remembered until the outermost level ends, so that every level
// above it fails too instead of returning a silently truncated copy.
class CValueNestingGuard {
 public:
  CValueNestingGuard();
  ~CValueNestingGuard();
  CValueNestingGuard(const CValueNestingGuard&) = delete;
  CValueNestingGuard& operator=(const CValueNestingGuard&) = delete;

  bool Entered() const { return m_entered; }
  // Whether some level entered while this thread was nesting was refused.
  static bool Refused();

 private:
  bool m_entered;
};

}  // namespace qv
