// On Windows a library cannot wait for a thread while it unloads (the thread's end needs the
// loader lock that the unload holds), so a thread that may still run keeps the library loaded
// itself: the system's thread pool drops that reference once the thread has ended, after the
// pool's callback has left the library's code.
#include "IpcThreads.h"

#include <windows.h>
#include <pthread.h>

#include <new>

#include "qvTrace.h"

namespace qvipc {
namespace {

struct CEnded {
  HANDLE thread;
  HMODULE module;
};

void CALLBACK OnThreadEnded(PTP_CALLBACK_INSTANCE instance, void* context, PTP_WAIT wait, TP_WAIT_RESULT) {
  CEnded* ended = static_cast<CEnded*>(context);
  HMODULE module = ended->module;
  CloseHandle(ended->thread);
  delete ended;
  CloseThreadpoolWait(wait);
  FreeLibraryWhenCallbackReturns(instance, module);
}

}  // namespace

void JoinAtUnload(std::thread&& thread) {
  if (!thread.joinable()) return;
  HANDLE handle = nullptr;
  HMODULE module = nullptr;
  PTP_WAIT wait = nullptr;
  CEnded* ended = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), pthread_gethandle(thread.native_handle()), GetCurrentProcess(), &handle,
                      SYNCHRONIZE, FALSE, 0) &&
      GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&OnThreadEnded), &module) &&
      (ended = new (std::nothrow) CEnded{handle, module}) != nullptr &&
      (wait = CreateThreadpoolWait(&OnThreadEnded, ended, nullptr)) != nullptr) {
    SetThreadpoolWait(wait, handle, nullptr);
    thread.detach();
    return;
  }
  // Without the pool the library stays loaded for good: never unmapped under a running thread.
  QV_TRACE_ERROR(40, TEXT("a channel thread cannot be waited for (%u): the library stays loaded"), GetLastError());
  delete ended;
  if (handle != nullptr) CloseHandle(handle);
  HMODULE pinned = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&OnThreadEnded), &pinned);
  if (module != nullptr) FreeLibrary(module);
  thread.detach();
}

}  // namespace qvipc
