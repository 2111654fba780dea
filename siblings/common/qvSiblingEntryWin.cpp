// How a sibling learns its module handle on Windows: the loader hands it to the entry point.
#include <windows.h>

#include "qvModuleState.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    qv::SetCurrentModule(instance);
    DisableThreadLibraryCalls(instance);
  } else if (reason == DLL_PROCESS_DETACH) {
    qv::SetCurrentModule(nullptr);
  }
  return TRUE;
}
