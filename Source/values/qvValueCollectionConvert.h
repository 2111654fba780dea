// Reading and writing one entry of any value collection as a class-library string or a memory
// buffer, sized from the entry itself.
#pragma once

#include <atlstr.h>

#include <cstdint>

#include "qvIValueCollection.h"
#include "qvMemory.h"

namespace qv {

// The entry as narrow text; a wide entry converts when the collection's AutoConvert is on. On
// failure `out` is empty.
bool GetStringValueA(IValueCollection* collection, uint64_t key, CStringA& out);
// The entry as wide text; a narrow entry converts when AutoConvert is on. On failure `out` holds
// what the read left in it (nothing, for a new string).
bool GetStringValueW(IValueCollection* collection, uint64_t key, CStringW& out);
bool SetStringValueA(IValueCollection* collection, uint64_t key, const CStringA& text);
// The entry's bytes; an empty entry fails.
bool GetBinaryValue(IValueCollection* collection, uint64_t key, CMemory& out);

}  // namespace qv
