// The input-method library's stand-in: there is no input method here, so turning it off for a
// thread always succeeds; the call is traced so that its callers can be checked.
#include <qvplatform/trace.h>

#include <string>

extern "C" __attribute__((visibility("default"))) BOOL WINAPI ImmDisableIME(DWORD idThread) {
  // 0 names the calling thread, (DWORD)-1 every thread of the process.
  DWORD thread = idThread == 0 ? GetCurrentThreadId() : idThread;
  std::string text = "ImmDisableIME: input method off for thread " +
                     (idThread == 0xFFFFFFFFu ? std::string("all") : std::to_string(thread));
  QVP_TRACE(TRACE_LEVEL_INFORMATION, 3100, text.c_str());
  return TRUE;
}
