// Trace calls of the synchronisation layer: the library's trace macros once they are part of the
// build, else a plain record of the format text.
#pragma once

#if __has_include("qvTrace.h")
#include "qvTrace.h"
#else
#include <windows.h>
namespace qv {
QVTRACEHANDLE SyncTraceProvider();
}
#define QV_SYNC_TRACE_TEXT(level, number, format, ...) \
  QvTraceWrite(::qv::SyncTraceProvider(), level, __FILE__, number, format)
#define QV_TRACE_ERROR(number, ...) QV_SYNC_TRACE_TEXT(TRACE_LEVEL_ERROR, number, __VA_ARGS__, 0)
#define QV_TRACE_WARNING(number, ...) QV_SYNC_TRACE_TEXT(TRACE_LEVEL_WARNING, number, __VA_ARGS__, 0)
#define QV_TRACE_INFO(number, ...) QV_SYNC_TRACE_TEXT(TRACE_LEVEL_INFORMATION, number, __VA_ARGS__, 0)
#endif
