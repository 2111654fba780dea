// Process heap and virtual memory: HeapAlloc, VirtualAlloc, GetSystemInfo.
#pragma once

#include <qvplatform/base.h>

#define HEAP_NO_SERIALIZE 0x00000001
#define HEAP_GENERATE_EXCEPTIONS 0x00000004
#define HEAP_ZERO_MEMORY 0x00000008
#define HEAP_REALLOC_IN_PLACE_ONLY 0x00000010

#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_DECOMMIT 0x00004000
#define MEM_RELEASE 0x00008000

#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_WRITECOPY 0x08
#define PAGE_EXECUTE 0x10
#define PAGE_EXECUTE_READ 0x20
#define PAGE_EXECUTE_READWRITE 0x40

#define MEM_FREE 0x00010000
#define MEM_PRIVATE 0x00020000
#define MEM_MAPPED 0x00040000
#define MEM_IMAGE 0x01000000

typedef struct _MEMORY_BASIC_INFORMATION {
  PVOID BaseAddress;
  PVOID AllocationBase;
  DWORD AllocationProtect;
  WORD PartitionId;
  SIZE_T RegionSize;
  DWORD State;
  DWORD Protect;
  DWORD Type;
} MEMORY_BASIC_INFORMATION, *PMEMORY_BASIC_INFORMATION;

typedef struct _SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

#define PROCESSOR_ARCHITECTURE_AMD64 9

extern "C" {
QVP_API HANDLE WINAPI GetProcessHeap(void);
QVP_API LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
QVP_API LPVOID WINAPI HeapReAlloc(HANDLE heap, DWORD flags, LPVOID mem, SIZE_T bytes);
QVP_API BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID mem);
// Size of the block as the heap holds it; may exceed the size asked for. (SIZE_T)-1 on failure.
QVP_API SIZE_T WINAPI HeapSize(HANDLE heap, DWORD flags, LPCVOID mem);

QVP_API LPVOID WINAPI VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect);
QVP_API BOOL WINAPI VirtualFree(LPVOID address, SIZE_T size, DWORD freeType);

QVP_API void WINAPI GetSystemInfo(LPSYSTEM_INFO info);

// The mapping that holds the address. Inside a module the allocation base is the module's handle
// and the type MEM_IMAGE; elsewhere the allocation base is the start of the mapping. 0 with
// ERROR_INVALID_PARAMETER for an address that nothing maps, or a buffer too small for the record.
QVP_API SIZE_T WINAPI VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION buffer, SIZE_T length);
}

// Clears memory in a way the optimiser cannot drop (for buffers that held secrets).
inline PVOID SecureZeroMemory(PVOID ptr, SIZE_T count) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(ptr);
  while (count--) *p++ = 0;
  return ptr;
}
