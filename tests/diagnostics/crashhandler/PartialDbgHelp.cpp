// Five of the six functions of the debugging-help library; UnDecorateSymbolNameW is missing.
#include <dbghelp.h>

// C linkage keeps the plain names, so a lookup by name finds them, and default visibility exports
// them even from a build that hides its symbols.
#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT BOOL WINAPI MiniDumpWriteDump(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                     PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION) {
  // Each body only returns its failure value, since the tests ask whether the pointer was found.
  return FALSE;
}
EXPORT BOOL WINAPI StackWalk64(DWORD, HANDLE, HANDLE, LPSTACKFRAME64, PVOID, PREAD_PROCESS_MEMORY_ROUTINE64,
                               PFUNCTION_TABLE_ACCESS_ROUTINE64, PGET_MODULE_BASE_ROUTINE64,
                               PTRANSLATE_ADDRESS_ROUTINE64) {
  return FALSE;
}
EXPORT DWORD WINAPI UnDecorateSymbolName(PCSTR, PSTR, DWORD, DWORD) { return 0; }
EXPORT PVOID WINAPI SymFunctionTableAccess64(HANDLE, DWORD64) { return nullptr; }
EXPORT DWORD64 WINAPI SymGetModuleBase64(HANDLE, DWORD64) { return 0; }
