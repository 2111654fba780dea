// The shell's path-root comparison and the CRT's time functions, which the system serves on Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(PathIsSameRoot, ComparesDrivesSharesAndThePosixRoot) {
  struct Case {
    const WCHAR* a;
    const WCHAR* b;
    BOOL same;
  } cases[] = {{TEXT("C:\\a\\b"), TEXT("c:\\other"), TRUE},
               {TEXT("C:\\a"), TEXT("D:\\a"), FALSE},
               {TEXT("\\\\server\\share\\x"), TEXT("\\\\SERVER\\Share\\y\\z"), TRUE},
               {TEXT("\\\\server\\share\\x"), TEXT("\\\\server\\other\\x"), FALSE},
               {TEXT("\\\\?\\C:\\long"), TEXT("C:\\short"), TRUE},
               {TEXT("\\\\?\\UNC\\server\\share\\x"), TEXT("\\\\server\\share"), TRUE},
               {TEXT("/tmp/a"), TEXT("/home/b"), TRUE},
               {TEXT("/tmp/a"), TEXT("C:\\b"), FALSE},
               {TEXT("relative\\a"), TEXT("relative\\b"), FALSE}};
  for (const Case& c : cases) EXPECT_EQ(PathIsSameRootW(c.a, c.b), c.same);
  EXPECT_FALSE(PathIsSameRootW(nullptr, TEXT("C:\\")));
}

TEST(CrtTime, LocalTimeAndWideFormat) {
  setenv("TZ", "UTC", 1);
  tzset();
  __time64_t now = 0;
  EXPECT_EQ(_time64(&now), now);
  EXPECT_GT(now, 1600000000);
  struct tm local {};
  __time64_t fixed = 1767225600;  // 2026-01-01 00:00:00 UTC
  ASSERT_EQ(_localtime64_s(&local, &fixed), 0);
  WCHAR text[32] = {};
  EXPECT_EQ(wcsftime(text, 32, TEXT("%Y%m%d"), &local), 8u);
  EXPECT_EQ(std::basic_string<WCHAR>(text), TEXT("20260101"));
  EXPECT_EQ(wcsftime(text, 4, TEXT("%Y%m%d"), &local), 0u);
  EXPECT_EQ(text[0], 0);
  __time64_t negative = -1;
  EXPECT_EQ(_localtime64_s(&local, &negative), EINVAL);
  EXPECT_EQ(local.tm_year, -1);
  EXPECT_EQ(_localtime64_s(nullptr, &fixed), EINVAL);
  EXPECT_EQ(_localtime64_s(&local, nullptr), EINVAL);
}

}  // namespace
