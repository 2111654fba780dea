// Writes and reads single members of an object as archive items.
#pragma once

#include <cstdint>

#include "qvArchive.h"
#include "qvMemory.h"

namespace qv {

// A null archive fails.
class CPersist {
 public:
  static bool Write(int32_t value, CArchive* archive);
  static bool Read(int32_t& value, CArchive* archive);
  static bool Write(const CMemory& memory, CArchive* archive);
  static bool Read(CMemory& memory, CArchive* archive);
};

}  // namespace qv
