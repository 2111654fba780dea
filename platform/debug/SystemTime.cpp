// GetSystemTime and GetLocalTime from the real-time clock.
#include <qvplatform/systime.h>

#include <ctime>

namespace {

void Fill(LPSYSTEMTIME out, bool local) {
  if (out == nullptr) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  if (local)
    localtime_r(&now.tv_sec, &parts);
  else
    gmtime_r(&now.tv_sec, &parts);
  out->wYear = static_cast<WORD>(parts.tm_year + 1900);
  out->wMonth = static_cast<WORD>(parts.tm_mon + 1);
  out->wDayOfWeek = static_cast<WORD>(parts.tm_wday);
  out->wDay = static_cast<WORD>(parts.tm_mday);
  out->wHour = static_cast<WORD>(parts.tm_hour);
  out->wMinute = static_cast<WORD>(parts.tm_min);
  // A leap second reads as the last second of its minute, as Windows never shows 60.
  out->wSecond = static_cast<WORD>(parts.tm_sec > 59 ? 59 : parts.tm_sec);
  out->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

}  // namespace

extern "C" {

void WINAPI GetSystemTime(LPSYSTEMTIME systemTime) { Fill(systemTime, false); }

void WINAPI GetLocalTime(LPSYSTEMTIME systemTime) { Fill(systemTime, true); }

}  // extern "C"
