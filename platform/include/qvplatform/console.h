// The process's standard handles and its console control handlers (consoleapi.h, processenv.h).
#pragma once

#include <qvplatform/base.h>

#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6

typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD CtrlType);

#define PIPE_WAIT 0x00000000
#define PIPE_NOWAIT 0x00000001
#define PIPE_READMODE_BYTE 0x00000000
#define PIPE_READMODE_MESSAGE 0x00000002

extern "C" {
// The handle of standard input, output or error: the same handle on every call, NULL when the
// process has no such stream, INVALID_HANDLE_VALUE (ERROR_INVALID_HANDLE) for another number.
// ReadFile and WriteFile take it. A pipe or socket behaves as a Windows pipe: a read gives what is
// there (at least one byte), the end of the stream is FALSE with ERROR_BROKEN_PIPE, and a write
// that nobody reads any more is FALSE with ERROR_NO_DATA (SIGPIPE is ignored process-wide, as
// Windows has none). Closing the handle closes the stream.
QVP_API HANDLE WINAPI GetStdHandle(DWORD nStdHandle);

// The wait mode of a standard handle that is a pipe (namedpipeapi.h). With PIPE_NOWAIT a WriteFile
// returns TRUE at once with what fitted (*written short, or 0 when the pipe is full) and a ReadFile
// of an empty pipe fails with ERROR_NO_DATA; PIPE_WAIT (the default) waits again. Only byte mode
// is known; the collection arguments must be null (ERROR_INVALID_PARAMETER). A handle that is no
// standard pipe fails with ERROR_INVALID_HANDLE.
QVP_API BOOL WINAPI SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                                            LPDWORD lpCollectDataTimeout);

// SIGINT arrives as CTRL_C_EVENT and SIGTERM as CTRL_CLOSE_EVENT. The routines run on a thread of
// the platform layer, never in signal context, the last added first, until one answers TRUE; when
// none does, the signal takes its default action. A null routine with Add TRUE ignores CTRL_C_EVENT
// (FALSE restores it). Removing a routine that is not registered fails with ERROR_INVALID_PARAMETER.
// The first call blocks both signals in the calling thread, which every thread it starts then
// inherits, and the control thread waits for them: make it before starting threads, as a program
// does at its start (a thread started earlier blocks them the first time one reaches it).
// Processes started afterwards begin with neither signal blocked.
QVP_API BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);
}
