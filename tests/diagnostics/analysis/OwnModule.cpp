// Calls the callback from inside an own module, so that the module's frame is on the stack.
#include <windows.h>

#if defined(_WIN32)
#define OWN_MODULE_EXPORT extern "C" __declspec(dllexport)
#else
#define OWN_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

OWN_MODULE_EXPORT __attribute__((noinline)) void QvTestCallThrough(void (*callback)(void*), void* argument) {
  callback(argument);
  asm volatile("" ::: "memory");
}
