// Calendar time of the system clock (debug area): UTC and local time to the millisecond.
#pragma once

#include <qvplatform/base.h>

typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1 = January
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

extern "C" {
QVP_API void WINAPI GetSystemTime(LPSYSTEMTIME systemTime);
// In the time zone of the process (TZ, else the system's zone).
QVP_API void WINAPI GetLocalTime(LPSYSTEMTIME systemTime);
}
