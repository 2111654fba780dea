// Threads: creation (also suspended), resumption, exit codes, waitable thread handles, names.
#include "KernelInternal.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <qvplatform/nls.h>
#include <qvplatform/process.h>
#include <limits.h>

namespace qvp {

namespace {

class CThreadObject : public CWaitableObject {
 public:
  bool IsSignaledFor(DWORD) const override { return m_ended; }
  bool Acquire(DWORD) override { return false; }

  // Set before the thread runs.
  LPTHREAD_START_ROUTINE m_start = nullptr;
  unsigned(__stdcall* m_crtStart)(void*) = nullptr;
  void* m_parameter = nullptr;

  // Suspension, and the thread's own report of its id for a creator that could not read it.
  std::mutex m_gateLock;
  std::condition_variable m_gate;
  bool m_idKnown = false;
  DWORD m_suspendCount = 0;

  std::atomic<DWORD> m_threadId{0};
  // Under the dispatcher lock.
  bool m_ended = false;
  DWORD m_exitCode = STILL_ACTIVE;
  // Written by the thread itself only.
  bool m_exitCodeSet = false;
  DWORD m_pendingExitCode = 0;
};

thread_local CThreadObject* t_current = nullptr;
std::atomic<void (*)()> g_threadEndHook{nullptr};

void FinishThread(CThreadObject* thread, DWORD exitCode) {
  if (void (*hook)() = g_threadEndHook.load(std::memory_order_acquire)) hook();
  AbandonMutexesOf(GetCurrentThreadId());
  {
    CDispatcherLock lock;
    thread->m_exitCode = exitCode;
    thread->m_ended = true;
    thread->SatisfyWaiters(lock);
  }
  t_current = nullptr;
  thread->Release();  // the running thread's own reference
}

// Ends the thread's record on every way out of its start routine, also ExitThread's unwinding.
struct CThreadExitGuard {
  CThreadObject* thread;
  DWORD exitCode = 0;
  bool returned = false;
  ~CThreadExitGuard() {
    DWORD code = returned ? exitCode : (thread->m_exitCodeSet ? thread->m_pendingExitCode : 0);
    FinishThread(thread, code);
  }
};

void* ThreadMain(void* parameter) {
  CThreadObject* thread = static_cast<CThreadObject*>(parameter);
  CFaultStack faultStack;  // outlives the thread's record, also through ExitThread's unwinding
  t_current = thread;
  {
    std::unique_lock<std::mutex> gate(thread->m_gateLock);
    thread->m_threadId.store(GetCurrentThreadId(), std::memory_order_relaxed);
    thread->m_idKnown = true;
    thread->m_gate.notify_all();
    thread->m_gate.wait(gate, [&] { return thread->m_suspendCount == 0; });
  }
  CThreadExitGuard guard{thread};
  if (thread->m_crtStart != nullptr)
    guard.exitCode = thread->m_crtStart(thread->m_parameter);
  else
    guard.exitCode = thread->m_start(thread->m_parameter);
  guard.returned = true;
  return nullptr;
}

// The kernel id of a thread just created, read without waiting for it to run: its CPU-time clock
// id carries it in the kernel's layout for thread clocks, (~id << 3) | per-thread | scheduler time.
// 0 when the thread has already ended (its id is cleared then) or the clock id has another form.
DWORD KernelIdOf(pthread_t thread) {
  constexpr clockid_t THREAD_SCHEDULER_CLOCK = 6;
  clockid_t clock = 0;
  if (pthread_getcpuclockid(thread, &clock) != 0 || (clock & 7) != THREAD_SCHEDULER_CLOCK) return 0;
  const clockid_t id = ~(clock >> 3);
  return id > 0 ? static_cast<DWORD>(id) : 0;
}

HANDLE StartThread(SIZE_T stackSize, LPTHREAD_START_ROUTINE start, unsigned(__stdcall* crtStart)(void*),
                   void* parameter, DWORD flags, DWORD* threadId) {
  if (start == nullptr && crtStart == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  CThreadObject* thread = new (std::nothrow) CThreadObject();
  if (thread == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  thread->m_start = start;
  thread->m_crtStart = crtStart;
  thread->m_parameter = parameter;
  thread->m_suspendCount = (flags & CREATE_SUSPENDED) != 0 ? 1 : 0;
  HANDLE handle = InsertHandle(thread);  // takes over the creation reference
  if (handle == nullptr) {
    thread->Release();
    return nullptr;
  }
  thread->AddRef();  // the running thread's own reference

  // Joinable until its id is read: a joinable thread's descriptor stays valid even if it has
  // already ended.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackSize != 0) {
    const SIZE_T minimum = static_cast<SIZE_T>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attr, stackSize < minimum ? minimum : stackSize);
  }
  pthread_t id;
  int rc = pthread_create(&id, &attr, ThreadMain, thread);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    thread->Release();
    CloseHandle(handle);
    SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD kernelId = KernelIdOf(id);
  pthread_detach(id);
  if (kernelId != 0) {
    thread->m_threadId.store(kernelId, std::memory_order_relaxed);
  } else {  // it has already ended, or the id cannot be read: it reported its id on the way
    std::unique_lock<std::mutex> gate(thread->m_gateLock);
    thread->m_gate.wait(gate, [&] { return thread->m_idKnown; });
    kernelId = thread->m_threadId.load(std::memory_order_relaxed);
  }
  if (threadId != nullptr) *threadId = kernelId;
  return handle;
}

}  // namespace

CKernelObject* CurrentThreadObject() { return t_current; }

void SetThreadEndHook(void (*hook)()) { g_threadEndHook.store(hook, std::memory_order_release); }

}  // namespace qvp

using namespace qvp;

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                           LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  return StartThread(dwStackSize, lpStartAddress, nullptr, lpParameter, dwCreationFlags, lpThreadId);
}

uintptr_t __cdecl _beginthreadex(void*, unsigned stackSize, unsigned(__stdcall* startAddress)(void*), void* argList,
                                 unsigned initFlag, unsigned* threadAddress) {
  DWORD id = 0;
  HANDLE handle = StartThread(stackSize, nullptr, startAddress, argList, initFlag, &id);
  if (handle != nullptr && threadAddress != nullptr) *threadAddress = id;
  return reinterpret_cast<uintptr_t>(handle);
}

void WINAPI ExitThread(DWORD dwExitCode) {
  CThreadObject* thread = t_current;
  if (thread != nullptr) {
    thread->m_pendingExitCode = dwExitCode;
    thread->m_exitCodeSet = true;
  }
  // Unwinds the thread's stack; the start routine's guard records the code.
  pthread_exit(nullptr);
}

void __cdecl _endthreadex(unsigned retval) { ExitThread(retval); }

DWORD WINAPI ResumeThread(HANDLE hThread) {
  CThreadObject* thread = ReferenceHandleAs<CThreadObject>(hThread);
  if (thread == nullptr) return static_cast<DWORD>(-1);
  DWORD previous;
  {
    std::lock_guard<std::mutex> gate(thread->m_gateLock);
    previous = thread->m_suspendCount;
    if (previous > 0 && --thread->m_suspendCount == 0) thread->m_gate.notify_all();
  }
  thread->Release();
  return previous;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  CDispatcherLock lock;
  CThreadObject* thread = dynamic_cast<CThreadObject*>(LookupHandleLocked(hThread, lock));
  if (thread == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpExitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpExitCode = thread->m_exitCode;
  return TRUE;
}

HANDLE WINAPI GetCurrentThread(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

DWORD WINAPI GetThreadId(HANDLE Thread) {
  if (Thread == GetCurrentThread()) return GetCurrentThreadId();
  CThreadObject* thread = ReferenceHandleAs<CThreadObject>(Thread);
  if (thread == nullptr) return 0;
  DWORD id = thread->m_threadId.load(std::memory_order_relaxed);
  thread->Release();
  return id;
}

// The kernel keeps 15 bytes of a thread's name; longer names are cut at a character boundary.
HRESULT WINAPI SetThreadDescription(HANDLE hThread, PCWSTR lpThreadDescription) {
  if (lpThreadDescription == nullptr) return E_INVALIDARG;
  if (hThread != GetCurrentThread() && GetThreadId(hThread) != GetCurrentThreadId()) {
    // Only the calling thread can be named portably here.
    return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  }
  int length = WideCharToMultiByte(CP_UTF8, 0, lpThreadDescription, -1, nullptr, 0, nullptr, nullptr);
  std::string converted;
  try {
    converted.assign(length > 0 ? static_cast<size_t>(length) : 1, '\0');
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (length > 0) WideCharToMultiByte(CP_UTF8, 0, lpThreadDescription, -1, converted.data(), length, nullptr, nullptr);
  size_t n = std::strlen(converted.c_str());
  if (n > 15) {
    n = 15;
    while (n > 0 && (static_cast<unsigned char>(converted[n]) & 0xC0) == 0x80) --n;  // not inside a character
  }
  char name[16];
  std::memcpy(name, converted.data(), n);
  name[n] = 0;
  return pthread_setname_np(pthread_self(), name) == 0 ? S_OK : E_FAIL;
}

BOOL WINAPI IsDebuggerPresent(void) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return FALSE;
  char line[256];
  BOOL present = FALSE;
  while (std::fgets(line, sizeof(line), status) != nullptr) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      present = std::atoi(line + 10) != 0 ? TRUE : FALSE;
      break;
    }
  }
  std::fclose(status);
  return present;
}

}  // extern "C"
