// Calls the callback from inside an own module, so that the module's frame is on the stack.
#include <windows.h>

extern "C" __attribute__((visibility("default"), noinline)) void QvTestCallThrough(void (*callback)(void*),
                                                                                   void* argument) {
  callback(argument);
  asm volatile("" ::: "memory");
}
