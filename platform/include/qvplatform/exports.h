// Types of the system libraries' exports that the code resolves with GetProcAddress; the system's
// headers declare those functions, not their pointer types.
#pragma once

#include <windows.h>
#include <psapi.h>
#include <dbghelp.h>
#include <winternl.h>

extern "C" {

// The process-status library (PSAPI.DLL).
typedef BOOL(WINAPI* PFN_EnumProcessModules)(HANDLE process, HMODULE* modules, DWORD cb, LPDWORD needed);
// Both cb and needed count bytes, so with 8-byte handles a needed of 80 means 10 modules. A needed
// above cb means that the array held only part of the list.
typedef BOOL(WINAPI* PFN_EnumProcessModulesEx)(HANDLE process, HMODULE* modules, DWORD cb, LPDWORD needed,
                                               DWORD filter);
// Unlike cb above, size counts characters, so pass the array length and not its sizeof. A return
// of 0 means failure.
typedef DWORD(WINAPI* PFN_GetModuleBaseNameW)(HANDLE process, HMODULE module, LPWSTR baseName, DWORD size);
typedef DWORD(WINAPI* PFN_GetModuleFileNameExW)(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size);
typedef BOOL(WINAPI* PFN_GetModuleInformation)(HANDLE process, HMODULE module, LPMODULEINFO info, DWORD cb);

// The debugging-help library (DBGHELP.DLL).
typedef BOOL(WINAPI* PFN_MiniDumpWriteDump)(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE dumpType,
                                            PMINIDUMP_EXCEPTION_INFORMATION exceptionParam,
                                            PMINIDUMP_USER_STREAM_INFORMATION userStreamParam,
                                            PMINIDUMP_CALLBACK_INFORMATION callbackParam);
// Each call moves one frame up and updates stackFrame and contextRecord in place, so loop with the
// same two objects until it answers FALSE, and pass a copy of any context still needed. The two
// Sym types below have the signatures of its function-table and module-base routines.
typedef BOOL(WINAPI* PFN_StackWalk64)(DWORD machineType, HANDLE process, HANDLE thread, LPSTACKFRAME64 stackFrame,
                                      PVOID contextRecord, PREAD_PROCESS_MEMORY_ROUTINE64 readMemoryRoutine,
                                      PFUNCTION_TABLE_ACCESS_ROUTINE64 functionTableAccessRoutine,
                                      PGET_MODULE_BASE_ROUTINE64 getModuleBaseRoutine,
                                      PTRANSLATE_ADDRESS_ROUTINE64 translateAddress);
typedef DWORD(WINAPI* PFN_UnDecorateSymbolName)(PCSTR name, PSTR outputString, DWORD maxStringLength, DWORD flags);
typedef DWORD(WINAPI* PFN_UnDecorateSymbolNameW)(PCWSTR name, PWSTR outputString, DWORD maxStringLength, DWORD flags);
typedef PVOID(WINAPI* PFN_SymFunctionTableAccess64)(HANDLE process, DWORD64 addrBase);
typedef DWORD64(WINAPI* PFN_SymGetModuleBase64)(HANDLE process, DWORD64 address);
// Pass TRUE for a module mapped by the loader and FALSE for a flat file image, as the two place
// sections differently. The size is in bytes: 56 means two 28-byte IMAGE_DEBUG_DIRECTORY entries.
typedef PVOID(WINAPI* PFN_ImageDirectoryEntryToDataEx)(PVOID base, BOOLEAN mappedAsImage, USHORT directoryEntry,
                                                       PULONG size, PVOID* foundHeader);

// The native library (NTDLL.DLL).
typedef NTSTATUS(WINAPI* PFN_RtlGetVersion)(PRTL_OSVERSIONINFOW info);
}

#ifndef STATUS_SUCCESS
// Guarded because another header may already have defined it.
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#endif
