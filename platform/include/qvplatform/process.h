// Processes, thread contexts and exception records, the system random source (process area).
//
// A child process is started without a shell: its command line is split into arguments by the
// Windows rules and handed to the program as its argument vector. Its handle is a kernel object
// that becomes signalled when the process ends, so the ordinary waits serve.
#pragma once

#include <qvplatform/kernel.h>
#include <qvplatform/faultthread.h>

#include <string>
#include <vector>

// x64 register context, in the documented layout (1232 bytes, 16-byte aligned).
typedef struct alignas(16) _M128A {
  ULONGLONG Low;
  LONGLONG High;
} M128A, *PM128A;

typedef struct alignas(16) _XMM_SAVE_AREA32 {
  WORD ControlWord;
  WORD StatusWord;
  BYTE TagWord;
  BYTE Reserved1;
  WORD ErrorOpcode;
  DWORD ErrorOffset;
  WORD ErrorSelector;
  WORD Reserved2;
  DWORD DataOffset;
  WORD DataSelector;
  WORD Reserved3;
  DWORD MxCsr;
  DWORD MxCsr_Mask;
  M128A FloatRegisters[8];
  M128A XmmRegisters[16];
  BYTE Reserved4[96];
} XMM_SAVE_AREA32, *PXMM_SAVE_AREA32;

#define CONTEXT_AMD64 0x00100000u
#define CONTEXT_CONTROL (CONTEXT_AMD64 | 0x1u)
#define CONTEXT_INTEGER (CONTEXT_AMD64 | 0x2u)
#define CONTEXT_SEGMENTS (CONTEXT_AMD64 | 0x4u)
#define CONTEXT_FLOATING_POINT (CONTEXT_AMD64 | 0x8u)
#define CONTEXT_DEBUG_REGISTERS (CONTEXT_AMD64 | 0x10u)
#define CONTEXT_FULL (CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT)
#define CONTEXT_ALL (CONTEXT_FULL | CONTEXT_SEGMENTS | CONTEXT_DEBUG_REGISTERS)

typedef struct alignas(16) _CONTEXT {
  DWORD64 P1Home;
  DWORD64 P2Home;
  DWORD64 P3Home;
  DWORD64 P4Home;
  DWORD64 P5Home;
  DWORD64 P6Home;
  DWORD ContextFlags;
  DWORD MxCsr;
  WORD SegCs;
  WORD SegDs;
  WORD SegEs;
  WORD SegFs;
  WORD SegGs;
  WORD SegSs;
  DWORD EFlags;
  DWORD64 Dr0;
  DWORD64 Dr1;
  DWORD64 Dr2;
  DWORD64 Dr3;
  DWORD64 Dr6;
  DWORD64 Dr7;
  DWORD64 Rax;
  DWORD64 Rcx;
  DWORD64 Rdx;
  DWORD64 Rbx;
  DWORD64 Rsp;
  DWORD64 Rbp;
  DWORD64 Rsi;
  DWORD64 Rdi;
  DWORD64 R8;
  DWORD64 R9;
  DWORD64 R10;
  DWORD64 R11;
  DWORD64 R12;
  DWORD64 R13;
  DWORD64 R14;
  DWORD64 R15;
  DWORD64 Rip;
  XMM_SAVE_AREA32 FltSave;
  M128A VectorRegister[26];
  DWORD64 VectorControl;
  DWORD64 DebugControl;
  DWORD64 LastBranchToRip;
  DWORD64 LastBranchFromRip;
  DWORD64 LastExceptionToRip;
  DWORD64 LastExceptionFromRip;
} CONTEXT, *PCONTEXT, *LPCONTEXT;

static_assert(sizeof(CONTEXT) == 1232, "x64 CONTEXT layout");

#define EXCEPTION_MAXIMUM_PARAMETERS 15
#define EXCEPTION_NONCONTINUABLE 0x1u

typedef struct _EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  struct _EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;

typedef struct _EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PCONTEXT ContextRecord;
} EXCEPTION_POINTERS, *PEXCEPTION_POINTERS, *LPEXCEPTION_POINTERS;

// Process access rights (accepted; every handle here has full access).
#define PROCESS_TERMINATE 0x0001u
#define PROCESS_VM_READ 0x0010u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define PROCESS_ALL_ACCESS 0x001FFFFFu

// Creation flags. Windows and consoles do not exist here: the window flags change nothing.
#define CREATE_NEW_CONSOLE 0x00000010u
#define CREATE_NO_WINDOW 0x08000000u
#define DETACHED_PROCESS 0x00000008u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u

#define STARTF_USESHOWWINDOW 0x00000001u
#define SW_HIDE 0

typedef struct _STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

typedef int errno_t;

// Exception codes of the faults that reach the unhandled-exception filter.
#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u

// Filter results.
#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

typedef LONG(WINAPI* PTOP_LEVEL_EXCEPTION_FILTER)(PEXCEPTION_POINTERS exceptionInfo);
typedef PTOP_LEVEL_EXCEPTION_FILTER LPTOP_LEVEL_EXCEPTION_FILTER;
typedef void(__cdecl* _purecall_handler)(void);
typedef void(__cdecl* _invalid_parameter_handler)(const WCHAR* expression, const WCHAR* function, const WCHAR* file,
                                                  unsigned int line, uintptr_t reserved);

extern "C" {
// Fills the context with the caller's registers as they are when RtlCaptureContext returns
// (Rip is the return address, Rsp the caller's stack pointer).
QVP_API void WINAPI RtlCaptureContext(PCONTEXT contextRecord);

// A random number from the system's random source; EINVAL for a null pointer.
QVP_API errno_t __cdecl rand_s(unsigned int* randomValue);

// The program is lpApplicationName, or else the first argument of lpCommandLine; a name without a
// folder is looked up in the PATH, and a name ending in ".exe" that is not found is tried without
// it. The child's main thread id is its process id; hThread is a second handle to the process.
// CREATE_SUSPENDED is refused (ERROR_NOT_SUPPORTED).
QVP_API BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                   LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                                   BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                                   LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                                   LPPROCESS_INFORMATION lpProcessInformation);
// STILL_ACTIVE while the process runs; then its exit status, or 128 + the signal that ended it.
QVP_API BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
// The own process (GetCurrentProcess or a handle of it) ends at once, without running exit
// handlers; a child process is killed and reports uExitCode.
QVP_API BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);
// Only the own process can be opened (ERROR_ACCESS_DENIED for another, ERROR_INVALID_PARAMETER
// for one that does not exist).
QVP_API HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
QVP_API DWORD WINAPI GetProcessId(HANDLE process);
// The login session of the process (its Unix session).
QVP_API BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId);

// The filter sees the faults (segmentation, bus, illegal-instruction and arithmetic signals) of
// every thread, with the faulting registers as its context; it runs on a crash thread while the
// faulting thread waits (GetReportingThreadId names the faulting thread). EXCEPTION_EXECUTE_HANDLER ends the
// process with the exception code; EXCEPTION_CONTINUE_EXECUTION resumes with the context as the
// filter left it; EXCEPTION_CONTINUE_SEARCH gives the fault its default outcome. A null filter
// takes the handling back. The previous filter is returned.
QVP_API LPTOP_LEVEL_EXCEPTION_FILTER WINAPI SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

// The runtime's handlers for a pure virtual call and an invalid parameter: set, and the
// runtime's own reactions (_purecall calls the handler, if any, then ends the process;
// _invalid_parameter_noinfo calls the handler, if any, else ends the process).
QVP_API _purecall_handler __cdecl _set_purecall_handler(_purecall_handler handler);
QVP_API _purecall_handler __cdecl _get_purecall_handler(void);
[[noreturn]] QVP_API int __cdecl _purecall(void);
QVP_API _invalid_parameter_handler __cdecl _set_invalid_parameter_handler(_invalid_parameter_handler handler);
QVP_API _invalid_parameter_handler __cdecl _get_invalid_parameter_handler(void);
QVP_API void __cdecl _invalid_parameter_noinfo(void);
}

namespace qvp {
// Splits a command line into arguments by the Windows rules: blanks and tabs separate arguments;
// double quotes group; 2n backslashes before a quote give n backslashes and the quote groups,
// 2n+1 give n and a literal quote; "" inside a quoted part gives a literal quote. The first
// argument (the program) ends at the first blank outside quotes and takes backslashes as they are.
QVP_API std::vector<std::u16string> SplitCommandLine(const WCHAR* commandLine);

// Conversions between a CONTEXT and the machine's signal context (a ucontext_t, passed untyped so
// that this header stays free of system headers). Only the general registers go back.
QVP_API void ContextFromMachine(const void* ucontext, CONTEXT& context);
QVP_API void ContextToMachine(const CONTEXT& context, void* ucontext);

// An alternate signal stack for the calling thread while the object lives, so that a fault on a
// full stack (a stack overflow) still reaches the fault filter; nothing when the thread has one.
// The threads the platform starts and the thread that installs the filter have one.
class QVP_API CFaultStack {
 public:
  CFaultStack();
  ~CFaultStack();
  CFaultStack(const CFaultStack&) = delete;
  CFaultStack& operator=(const CFaultStack&) = delete;

 private:
  void* m_mapping = nullptr;
  size_t m_size = 0;
};
}  // namespace qvp
