// A test module with thread-local data, which the C library keeps in a block of its own for each
// thread that touches it.
#include <qvplatform/base.h>

namespace {
thread_local int t_touches = 0;
}

extern "C" QVP_API int QvThreadDataTouch() { return ++t_touches; }
