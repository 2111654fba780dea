// _time64, _localtime64_s and WCHAR wcsftime.
#include <qvplatform/crttime.h>
#include <qvplatform/nls.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Reads the wall clock, breaks a 64-bit time into local calendar fields and formats such fields as
// UTF-16 text, on top of the C library's time, localtime_r and strftime.
constexpr __time64_t kLastTime = 32535215999LL;  // 3000-12-31 23:59:59 UTC

}  // namespace

extern "C" {

__time64_t __cdecl _time64(__time64_t* destTime) {
  __time64_t now = static_cast<__time64_t>(time(nullptr));
  if (destTime != nullptr) *destTime = now;
  return now;
}

errno_t __cdecl _localtime64_s(struct tm* tmDest, const __time64_t* sourceTime) {
  if (tmDest == nullptr) return EINVAL;
  // Every field reads -1 when a later check fails; real values arrive only after localtime_r has
  // succeeded.
  memset(tmDest, 0xFF, sizeof(*tmDest));
  if (sourceTime == nullptr || *sourceTime < 0 || *sourceTime > kLastTime) return EINVAL;
  time_t value = static_cast<time_t>(*sourceTime);
  struct tm result {};
  if (localtime_r(&value, &result) == nullptr) return EINVAL;
  *tmDest = result;
  return 0;
}

}  // extern "C"

size_t wcsftime(WCHAR* strDest, size_t maxsize, const WCHAR* format, const struct tm* timeptr) {
  if (strDest == nullptr || maxsize == 0) return 0;
  strDest[0] = 0;
  if (format == nullptr || timeptr == nullptr) return 0;
  size_t length = qvp::WideLength(format);
  std::string narrow(qvp::Utf16ToUtf8(format, length, nullptr, 0), '\0');
  qvp::Utf16ToUtf8(format, length, narrow.data(), narrow.size());
  if (narrow.empty()) return 0;
  // A UTF-16 unit takes at most three UTF-8 bytes, so four per unit hold any text that fits
  // strDest.
  std::string out(maxsize * 4 + 1, '\0');
  size_t written = strftime(out.data(), out.size(), narrow.c_str(), timeptr);
  if (written == 0) return 0;
  size_t units = qvp::Utf8ToUtf16(out.data(), written, nullptr, 0);
  // The terminator counts: ten units need a maxsize of 11; with 10 the call gives 0 and strDest
  // stays empty.
  if (units + 1 > maxsize) return 0;
  qvp::Utf8ToUtf16(out.data(), written, strDest, units);
  strDest[units] = 0;
  return units;
}
