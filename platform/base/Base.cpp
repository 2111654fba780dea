// Per-thread last error, tick counts and the process and thread ids.
#include <qvplatform/base.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {
// Initial-exec: the platform library is loaded with the program, and these are on hot paths.
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_lastError = 0;
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_threadId = 0;

ULONGLONG MonotonicMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}

// A forked child keeps the forking thread's cache; it is a new thread there.
const int g_atforkRegistered = pthread_atfork(nullptr, nullptr, [] { t_threadId = 0; });
}  // namespace

extern "C" {
DWORD WINAPI GetLastError(void) { return t_lastError; }
void WINAPI SetLastError(DWORD error) { t_lastError = error; }
DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(MonotonicMilliseconds()); }
ULONGLONG WINAPI GetTickCount64(void) { return MonotonicMilliseconds(); }

// The kernel's thread id: unique among live threads of the system, like a Windows thread id.
DWORD WINAPI GetCurrentThreadId(void) {
  if (t_threadId == 0) t_threadId = static_cast<DWORD>(syscall(SYS_gettid));
  return t_threadId;
}
DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }
}
