// Module-wide state of the component model: the live-object count and the handle of the module
// whose code this library is linked into.
#pragma once

#include <windows.h>

#include <cstdint>

namespace qv {

// Objects of this module alive now (not references).
uint32_t GetLiveObjectCount();
void IncrementLiveObjectCount();
void DecrementLiveObjectCount();

// The module that holds this code; set by the module's entry point, NULL in a program.
HMODULE GetCurrentModule();
void SetCurrentModule(HMODULE module);

}  // namespace qv
