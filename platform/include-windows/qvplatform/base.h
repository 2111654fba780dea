// The Windows build's base of the platform headers: the system's own <windows.h>, and how the
// platform library's exports are declared.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#if defined(QVP_BUILDING_PLATFORM)
#define QVP_API __declspec(dllexport)
#else
#define QVP_API __declspec(dllimport)
#endif

// Header-defined state that stays private to each module (every DLL keeps its own anyway).
#define QVP_HIDDEN
