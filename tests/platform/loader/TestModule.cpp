// A test module with exports, state that an unload resets, and embedded resources.
#include <qvplatform/base.h>

#include <atomic>

namespace {
std::atomic<int> g_calls{0};
}

extern "C" QVP_API int QvTestAdd(int a, int b) {
  ++g_calls;
  return a + b;
}

extern "C" QVP_API int QvTestCalls() { return g_calls; }

// Uses the platform layer, so that its exports are reachable from here for the dynamic linker.
extern "C" QVP_API DWORD QvTestLastError() { return GetLastError(); }
