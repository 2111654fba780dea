// Trace providers by GUID with levels, standing in for Windows event tracing.
//
// A provider writes a record only when it is enabled at the record's level. Enabling comes from
// the environment: QV_TRACE=level (all providers) and/or QV_TRACE=name=level,{guid}=level,...
// with level one of error, warning, information, verbose (or 1..5). Records go to stderr, or to the
// file named by QV_TRACE_FILE; a CTraceCapture (tests) receives every record up to its level.
#pragma once

#include <qvplatform/base.h>

#include <string>
#include <vector>

#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

struct QvTraceProvider;
typedef QvTraceProvider* QVTRACEHANDLE;

extern "C" {
// Registers (or finds) the provider with this control id; the name is used by QV_TRACE and in
// records. Providers live as long as the process.
QVP_API QVTRACEHANDLE QvTraceRegister(const GUID* controlId, const char* name);
QVP_API BOOL QvTraceIsEnabled(QVTRACEHANDLE provider, UCHAR level);
// Writes one record (when enabled). sourceFile may be NULL.
QVP_API void QvTraceWrite(QVTRACEHANDLE provider, UCHAR level, const char* sourceFile, UINT messageNumber,
                          LPCWSTR text);
QVP_API void QvTraceWriteA(QVTRACEHANDLE provider, UCHAR level, const char* sourceFile, UINT messageNumber,
                           const char* utf8Text);
// The platform layer's own provider.
QVP_API QVTRACEHANDLE QvPlatformTraceProvider(void);
}

namespace qvp {

struct TraceRecord {
  GUID provider;
  std::string providerName;
  UCHAR level;
  std::string sourceFile;
  UINT messageNumber;
  std::string text;  // UTF-8
};

// Collects the records of every provider and thread written while it lives, up to `level`.
class QVP_API CTraceCapture {
 public:
  explicit CTraceCapture(UCHAR level = TRACE_LEVEL_VERBOSE);
  ~CTraceCapture();
  CTraceCapture(const CTraceCapture&) = delete;
  CTraceCapture& operator=(const CTraceCapture&) = delete;

  std::vector<TraceRecord> Records() const;
  size_t Count(UCHAR level) const;  // records of exactly this level
  bool Contains(const std::string& textPart) const;
  void Clear();

  struct State;

 private:
  State* m_state;
};

}  // namespace qvp

// The platform layer's own traces.
#define QVP_TRACE(level, number, utf8Text) QvTraceWriteA(QvPlatformTraceProvider(), level, __FILE__, number, utf8Text)
