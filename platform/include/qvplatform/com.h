// COM apartments: CoInitializeEx, CoUninitialize (kernel area). Only the per-thread record of the
// apartment (its mode and how often it was entered) exists here; nothing else of COM.
#pragma once

#include <qvplatform/base.h>

typedef enum tagCOINIT {
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_MULTITHREADED = 0x0,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8
} COINIT;

extern "C" {
// S_OK for the thread's first entry, S_FALSE for each further one in the same mode,
// RPC_E_CHANGED_MODE (not counted) for another mode; E_INVALIDARG for unknown flags.
QVP_API HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
QVP_API HRESULT WINAPI CoInitialize(LPVOID pvReserved);
// Leaves one successful entry; the last one ends the thread's apartment.
QVP_API void WINAPI CoUninitialize(void);
}

namespace qvp {
// The calling thread's apartment: COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED, or -1 for none;
// `count` receives the number of entries not yet left.
QVP_API int CurrentApartment(unsigned* count);
}  // namespace qvp
