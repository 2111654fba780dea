#include "qvTrace.h"

#include <atlstr.h>

#include <atomic>
#include <cstdarg>
#include <exception>

namespace qv {
namespace {

// {0B5E3C61-7A44-4E0F-9C1D-3F2B6A8E4D27}
const GUID kLibraryProvider = {0x0b5e3c61, 0x7a44, 0x4e0f, {0x9c, 0x1d, 0x3f, 0x2b, 0x6a, 0x8e, 0x4d, 0x27}};

std::atomic<QVTRACEHANDLE> g_provider{nullptr};

}  // namespace

QVTRACEHANDLE GetTraceProvider() {
  QVTRACEHANDLE provider = g_provider.load(std::memory_order_acquire);
  if (provider == nullptr) {
    // Registering twice returns the same provider, so a race here is harmless.
    provider = QvTraceRegister(&kLibraryProvider, "qv");
    QVTRACEHANDLE expected = nullptr;
    if (!g_provider.compare_exchange_strong(expected, provider, std::memory_order_acq_rel)) provider = expected;
  }
  return provider;
}

void SetTraceProvider(QVTRACEHANDLE provider) { g_provider.store(provider, std::memory_order_release); }

void TraceFormattedRaw(UCHAR level, const char* sourceFile, UINT number, const WCHAR* format, ...) {
  try {
    CStringW text;
    va_list args;
    va_start(args, format);
    struct VaEnd {
      va_list& list;
      ~VaEnd() { va_end(list); }
    } end{args};
    text.FormatV(format, args);
    QvTraceWrite(GetTraceProvider(), level, sourceFile, number, text.GetString());
  } catch (const CAtlException&) {
    QvTraceWrite(GetTraceProvider(), level, sourceFile, number, format);
  } catch (const std::exception&) {
    // A trace that cannot be formatted is dropped; tracing never changes what the caller does.
    QvTraceWrite(GetTraceProvider(), level, sourceFile, number, format);
  }
}

}  // namespace qv
