// A module's entry point: the system's loader calls it, so QVP_DLL_ENTRY has nothing to add.
#pragma once

#include <windows.h>

#define QVP_DLL_ENTRY(entry) static_assert(sizeof(&(entry)) != 0, "the module's entry point")
