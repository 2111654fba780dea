/*
 * Checks the system and local time calls against the C library's clock and a time zone set for the
 * test.
 */
#include <qvplatform/systime.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {
// Minutes since Sunday 00:00, from 0 to 10079.
long long MinutesOfWeek(const SYSTEMTIME& t) { return (t.wDayOfWeek * 24LL + t.wHour) * 60 + t.wMinute; }
}  // namespace

TEST(SystemTime, FieldsAreInRangeAndAgreeWithTheClock) {
  SYSTEMTIME t{};
  time_t before = time(nullptr);
  GetSystemTime(&t);
  time_t after = time(nullptr);
  tm b{}, a{};
  gmtime_r(&before, &b);
  gmtime_r(&after, &a);
  // Either year will do, since a year may end between the two clock readings.
  EXPECT_TRUE(t.wYear == b.tm_year + 1900 || t.wYear == a.tm_year + 1900);
  EXPECT_GE(t.wMonth, 1);
  EXPECT_LE(t.wMonth, 12);
  EXPECT_GE(t.wDay, 1);
  EXPECT_LE(t.wDay, 31);
  EXPECT_LE(t.wDayOfWeek, 6);
  EXPECT_LE(t.wHour, 23);
  EXPECT_LE(t.wMinute, 59);
  EXPECT_LE(t.wSecond, 59);
  EXPECT_LE(t.wMilliseconds, 999);
  GetSystemTime(nullptr);
  GetLocalTime(nullptr);
}

TEST(SystemTime, LocalTimeFollowsTheProcessTimeZone) {
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  setenv("TZ", "QVT-03:30", 1);  // 3 h 30 min east of UTC
  tzset();
  SYSTEMTIME utc{}, local{}, utcAfter{};
  for (int attempt = 0; attempt < 5; ++attempt) {  // until no minute ends between the readings
    GetSystemTime(&utc);
    GetLocalTime(&local);
    GetSystemTime(&utcAfter);
    if (MinutesOfWeek(utc) == MinutesOfWeek(utcAfter)) break;
  }
  // Adding a week before the modulo handles a local time already in the next week: Saturday 23:00
  // UTC is 10020, Sunday 02:30 is 150, and 150 - 10020 + 10080 = 210.
  long long difference = (MinutesOfWeek(local) - MinutesOfWeek(utc) + 7 * 24 * 60) % (7 * 24 * 60);
  EXPECT_EQ(difference, 210);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}
