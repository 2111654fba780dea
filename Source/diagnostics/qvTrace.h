// Trace calls of the qv library and of the modules built on it.
//
// Each module has one trace provider (registered by its entry point); library code traces through
// it. A record is formatted only when the provider is enabled at the record's level.
#pragma once

#include <windows.h>
#include <atlstr.h>
#include <qvplatform/trace.h>

namespace qv {

// The provider of the module this code is linked into; a library default until one is set.
QVTRACEHANDLE GetTraceProvider();
void SetTraceProvider(QVTRACEHANDLE provider);

inline bool IsTraceEnabled(UCHAR level) { return QvTraceIsEnabled(GetTraceProvider(), level) != FALSE; }

// Formats with the Windows printf rules and writes one record; never throws.
void TraceFormattedRaw(UCHAR level, const char* sourceFile, UINT number, const WCHAR* format, ...);

// String objects among the arguments pass as their text.
template <typename... Args>
void TraceFormatted(UCHAR level, const char* sourceFile, UINT number, const WCHAR* format, const Args&... args) {
  TraceFormattedRaw(level, sourceFile, number, format, qvp::VarArg(args)...);
}

}  // namespace qv

#define QV_TRACE_AT(level, number, ...)                                                          \
  do {                                                                                           \
    if (::qv::IsTraceEnabled(level)) ::qv::TraceFormatted(level, __FILE__, number, __VA_ARGS__); \
  } while (0)
#define QV_TRACE_ERROR(number, ...) QV_TRACE_AT(TRACE_LEVEL_ERROR, number, __VA_ARGS__)
#define QV_TRACE_WARNING(number, ...) QV_TRACE_AT(TRACE_LEVEL_WARNING, number, __VA_ARGS__)
#define QV_TRACE_INFO(number, ...) QV_TRACE_AT(TRACE_LEVEL_INFORMATION, number, __VA_ARGS__)
