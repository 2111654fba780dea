// Kernel objects, handles, waits, critical sections, threads, completion ports, timers, thread-pool waits (kernel
// area).
#pragma once

#include <qvplatform/base.h>

// Waits.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
// Same value as WAIT_ABANDONED on purpose: a wait on several handles adds the index, so an
// abandoned mutex at index 3 comes back as 0x83. The caller owns that mutex, but the data it
// guards may be half updated.
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
// Keeps the result ranges apart: with 64 handles the last index is 63, so signalled results end at
// 0x3F, below WAIT_ABANDONED_0, and abandoned ones end at 0xBF, below WAIT_IO_COMPLETION.
#define MAXIMUM_WAIT_OBJECTS 64
// 259 is 0x103, the same number as STATUS_PENDING. A thread that ends with this exit code cannot
// be told from a running one by the code alone; wait on its handle instead.
#define STILL_ACTIVE 259
#define STATUS_PENDING 0x00000103u

// Access rights (accepted and ignored: every handle here has full access).
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define EVENT_MODIFY_STATE 0x0002u
// STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE plus the low object bits: 0x000F0000 + 0x00100000 + 0x3.
#define EVENT_ALL_ACCESS 0x001F0003u
#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS 0x001F0001u
#define SEMAPHORE_MODIFY_STATE 0x0002u
#define SEMAPHORE_ALL_ACCESS 0x001F0003u
#define TIMER_MODIFY_STATE 0x0002u
#define TIMER_ALL_ACCESS 0x001F0003u
#define THREAD_ALL_ACCESS 0x001FFFFFu

// Bits for the dwFlags of CreateEventExW, which stand in for the two BOOLs of CreateEventW: 3 asks
// for a manual-reset event that starts signalled, 0 for an auto-reset one that starts unsignalled.
#define CREATE_EVENT_MANUAL_RESET 0x00000001u
#define CREATE_EVENT_INITIAL_SET 0x00000002u
#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

// Thread-pool wait flags.
#define WT_EXECUTEDEFAULT 0x00000000u
// Zero, so it cannot be tested with &; it only means that none of the bits below is set.
#define WT_EXECUTEINIOTHREAD 0x00000001u
#define WT_EXECUTEINWAITTHREAD 0x00000004u
#define WT_EXECUTEONLYONCE 0x00000008u
#define WT_EXECUTELONGFUNCTION 0x00000010u

typedef LONG* LPLONG;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// A recursive user-space lock. LockCount is the lock word (0 free, 1 held, 2 held with waiters);
// OwningThread holds the owner's thread id, as on Windows.
typedef struct _RTL_CRITICAL_SECTION {
  PVOID DebugInfo;
  LONG LockCount;
  // Depth of nested enters by the owner; each successful enter needs its own leave before another
  // thread can get in.
  LONG RecursionCount;
  // A thread id stored in a HANDLE-typed field, not a handle: it must not be waited on or closed.
  HANDLE OwningThread;
  HANDLE LockSemaphore;
  ULONG_PTR SpinCount;
} RTL_CRITICAL_SECTION, CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;
// By the Win32 contract timerOrWaitFired is TRUE when the time-out ran out and FALSE when the
// object was signalled.
typedef void(CALLBACK* WAITORTIMERCALLBACK)(PVOID context, BOOLEAN timerOrWaitFired);
typedef void(CALLBACK* PTIMERAPCROUTINE)(LPVOID arg, DWORD timerLowValue, DWORD timerHighValue);

typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    // The two halves of a 64-bit file position: Offset 0x10 with OffsetHigh 1 means byte
    // 0x100000010. Pointer overlays the same storage, so writing one view changes the other.
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _OVERLAPPED_ENTRY {
  ULONG_PTR lpCompletionKey;
  LPOVERLAPPED lpOverlapped;
  ULONG_PTR Internal;
  DWORD dwNumberOfBytesTransferred;
} OVERLAPPED_ENTRY, *LPOVERLAPPED_ENTRY;

extern "C" {
// Handles.
QVP_API BOOL WINAPI CloseHandle(HANDLE hObject);
QVP_API BOOL WINAPI DuplicateHandle(HANDLE hSourceProcess, HANDLE hSource, HANDLE hTargetProcess, LPHANDLE lpTarget,
                                    DWORD desiredAccess, BOOL inheritHandle, DWORD options);
QVP_API HANDLE WINAPI GetCurrentProcess(void);

// Waits. Alertable waits are accepted; no asynchronous procedure calls are ever queued here.
QVP_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// As no procedure calls are queued, bAlertable cannot make a wait end early with
// WAIT_IO_COMPLETION.
QVP_API DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);
QVP_API DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
QVP_API DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                              DWORD dwMilliseconds, BOOL bAlertable);
QVP_API void WINAPI Sleep(DWORD dwMilliseconds);
QVP_API DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable);

// Events.
QVP_API HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                   LPCWSTR lpName);
QVP_API HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName, DWORD dwFlags,
                                     DWORD dwDesiredAccess);
QVP_API HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// Waiters are satisfied by the signalling thread itself, so a ResetEvent straight after does not
// take the release back from threads that were already waiting.
QVP_API BOOL WINAPI SetEvent(HANDLE hEvent);
QVP_API BOOL WINAPI ResetEvent(HANDLE hEvent);

// Semaphores.
QVP_API HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                                       LONG lMaximumCount, LPCWSTR lpName);
QVP_API BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

// Mutexes. A mutex whose owner thread ends is abandoned: the next wait gets it with WAIT_ABANDONED_0 + i.
QVP_API HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
QVP_API HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
QVP_API BOOL WINAPI ReleaseMutex(HANDLE hMutex);

// Critical sections.
QVP_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
QVP_API BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
QVP_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
QVP_API BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
QVP_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
QVP_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// Threads. There is no TerminateThread: a thread cannot be ended safely from outside here.
QVP_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                   LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                                   LPDWORD lpThreadId);
// Returns the thread handle as an integer, 0 on failure; the caller casts it to HANDLE and closes
// it with CloseHandle. initFlag takes CREATE_SUSPENDED, after which the thread does not run until
// ResumeThread.
QVP_API uintptr_t __cdecl _beginthreadex(void* security, unsigned stackSize, unsigned(__stdcall* startAddress)(void*),
                                         void* argList, unsigned initFlag, unsigned* threadAddress);
QVP_API void __cdecl _endthreadex(unsigned retval);
[[noreturn]] QVP_API void WINAPI ExitThread(DWORD dwExitCode);
QVP_API DWORD WINAPI ResumeThread(HANDLE hThread);
QVP_API BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
QVP_API HANDLE WINAPI GetCurrentThread(void);
QVP_API DWORD WINAPI GetThreadId(HANDLE Thread);
QVP_API HRESULT WINAPI SetThreadDescription(HANDLE hThread, PCWSTR lpThreadDescription);
QVP_API BOOL WINAPI SwitchToThread(void);
QVP_API BOOL WINAPI IsDebuggerPresent(void);

// Completion ports, used as queues (no file association).
QVP_API HANDLE WINAPI CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR CompletionKey,
                                             DWORD NumberOfConcurrentThreads);
// The byte count, key and pointer are handed to one GetQueuedCompletionStatus caller. With no file
// behind the port they mean whatever poster and receiver agree on, including who owns the memory
// at lpOverlapped.
QVP_API BOOL WINAPI PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                               ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped);
// By the Win32 contract, FALSE with *lpOverlapped set to NULL means that nothing was dequeued, as
// after a time-out, so the other outputs must not be used.
QVP_API BOOL WINAPI GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred,
                                              PULONG_PTR lpCompletionKey, LPOVERLAPPED* lpOverlapped,
                                              DWORD dwMilliseconds);

// Waitable timers. A negative due time is relative, in 100-nanosecond units; a positive one is an
// absolute FILETIME (UTC).
QVP_API HANDLE WINAPI CreateWaitableTimerW(LPSECURITY_ATTRIBUTES lpTimerAttributes, BOOL bManualReset,
                                           LPCWSTR lpTimerName);
// The two times use different units: a due time of -50,000,000 is five seconds from now, while
// lPeriod is in milliseconds and 0 means the timer fires once. Wait on the handle to learn of
// expiry, since no procedure calls are queued here.
QVP_API BOOL WINAPI SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                                     PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID lpArgToCompletionRoutine,
                                     BOOL fResume);
QVP_API BOOL WINAPI CancelWaitableTimer(HANDLE hTimer);

// Thread-pool waits.
QVP_API BOOL WINAPI RegisterWaitForSingleObject(PHANDLE phNewWaitObject, HANDLE hObject, WAITORTIMERCALLBACK Callback,
                                                PVOID Context, ULONG dwMilliseconds, ULONG dwFlags);
QVP_API BOOL WINAPI UnregisterWait(HANDLE WaitHandle);
// By the Win32 contract, INVALID_HANDLE_VALUE as CompletionEvent blocks until running callbacks
// have returned, which is what makes it possible to free their context afterwards. Doing so from
// the wait's own callback would deadlock.
QVP_API BOOL WINAPI UnregisterWaitEx(HANDLE WaitHandle, HANDLE CompletionEvent);
}

// Atomic counters (full barriers, as on Windows).
inline LONG InterlockedIncrement(LONG volatile* addend) { return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST); }
// Returns the new value, so with a reference count exactly one caller sees 0 and can destroy the
// object.
inline LONG InterlockedDecrement(LONG volatile* addend) { return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// Returns the value from before the addition, unlike InterlockedIncrement: adding 3 to 5 leaves 8
// and returns 5.
inline LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value) {
  return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
  // On a mismatch the builtin writes the value it found into comparand; on a match comparand
  // already equals the old value. Returning it therefore gives the old value either way: with 7
  // stored and comparand 5, nothing is written and 7 is returned. The false asks for the strong
  // form, which does not fail spuriously, so a result equal to the caller's comparand proves the
  // exchange happened.
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange, PVOID comparand) {
  // Works as in InterlockedCompareExchange: comparand ends up holding the pointer that was found,
  // whether or not the exchange took place.
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

// Plain text replacement: a method or variable called CreateEvent is renamed too in code that
// includes this header, so its declaration and its uses must both see the macro.
#define CreateEvent CreateEventW
#define OpenEvent OpenEventW
#define CreateSemaphore CreateSemaphoreW
#define CreateMutex CreateMutexW
#define OpenMutex OpenMutexW
#define CreateWaitableTimer CreateWaitableTimerW
