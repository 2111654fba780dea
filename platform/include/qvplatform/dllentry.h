// A module's entry point, run as the Windows loader runs it (loader area).
#pragma once

#include <windows.h>

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// There are no thread notifications here, so there is nothing to turn off.
inline BOOL WINAPI DisableThreadLibraryCalls(HMODULE) { return TRUE; }

// QVP_DLL_ENTRY(DllMain), once, last in the file that defines the entry point: calls it with
// DLL_PROCESS_ATTACH when the library is loaded, after the file's other statics are built, and
// with DLL_PROCESS_DETACH when it is unloaded, before they are torn down, as the entry point runs
// before the runtime's static tear-down on Windows.
#define QVP_DLL_ENTRY(entry)                                                                                    \
  namespace {                                                                                                   \
  struct CQvpDllEntry {                                                                                         \
    HMODULE module = nullptr;                                                                                   \
    CQvpDllEntry() {                                                                                            \
      GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, \
                         reinterpret_cast<LPCWSTR>(this), &module);                                             \
      entry(module, DLL_PROCESS_ATTACH, nullptr);                                                               \
    }                                                                                                           \
    ~CQvpDllEntry() { entry(module, DLL_PROCESS_DETACH, nullptr); }                                             \
  } g_qvpDllEntry;                                                                                              \
  }
