// CUrl, PathIsSameRootW, the 64-bit time functions and WCHAR wcsftime.
#include <windows.h>
#include <atlutil.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(CUrl, CracksThePartsWithDefaultPorts) {
  CUrl url;
  ASSERT_TRUE(url.CrackUrl(TEXT("https://user:secret@Example.org:8443/a/b.html?x=1#top")));
  EXPECT_EQ(url.GetScheme(), ATL_URL_SCHEME_HTTPS);
  EXPECT_EQ(std::basic_string<WCHAR>(url.GetSchemeName()), TEXT("https"));
  EXPECT_EQ(std::basic_string<WCHAR>(url.GetUserName()), TEXT("user"));
  EXPECT_EQ(std::basic_string<WCHAR>(url.GetPassword()), TEXT("secret"));
  EXPECT_EQ(std::basic_string<WCHAR>(url.GetHostName()), TEXT("Example.org"));
  EXPECT_EQ(url.GetPortNumber(), 8443);
  EXPECT_EQ(std::basic_string<WCHAR>(url.GetUrlPath()), TEXT("/a/b.html"));
  EXPECT_EQ(std::basic_string<WCHAR>(url.GetExtraInfo()), TEXT("?x=1#top"));
  struct Case {
    const WCHAR* text;
    ATL_URL_SCHEME scheme;
    ATL_URL_PORT port;
    const WCHAR* host;
  } cases[] = {{TEXT("http://127.0.0.1/"), ATL_URL_SCHEME_HTTP, 80, TEXT("127.0.0.1")},
               {TEXT("HTTPS://localhost"), ATL_URL_SCHEME_HTTPS, 443, TEXT("localhost")},
               {TEXT("ftp://[::1]:2121/x"), ATL_URL_SCHEME_FTP, 2121, TEXT("[::1]")},
               {TEXT("mailto:someone@example.org"), ATL_URL_SCHEME_MAILTO, 0, TEXT("")},
               {TEXT("chrome-extension://abc/page.html"), ATL_URL_SCHEME_UNKNOWN, 0, TEXT("abc")}};
  for (const Case& c : cases) {
    CUrl one;
    ASSERT_TRUE(one.CrackUrl(c.text));
    EXPECT_EQ(one.GetScheme(), c.scheme);
    EXPECT_EQ(one.GetPortNumber(), c.port);
    EXPECT_EQ(std::basic_string<WCHAR>(one.GetHostName()), c.host);
  }
}

TEST(CUrl, RefusesMalformedUrls) {
  for (const WCHAR* bad : {TEXT(""), TEXT("no scheme"), TEXT("://x"), TEXT("http://host:99999/"),
                           TEXT("http://host:8a/"), TEXT("http://[::1/")}) {
    CUrl url;
    EXPECT_FALSE(url.CrackUrl(bad)) << std::string(bad, bad + std::char_traits<WCHAR>::length(bad));
  }
  CUrl url;
  EXPECT_FALSE(url.CrackUrl(nullptr));
  std::basic_string<WCHAR> longHost = TEXT("http://") + std::basic_string<WCHAR>(300, TEXT('a')) + TEXT("/");
  EXPECT_FALSE(url.CrackUrl(longHost.c_str()));
  std::basic_string<WCHAR> tooLong = TEXT("http://a/") + std::basic_string<WCHAR>(3000, TEXT('p'));
  EXPECT_FALSE(url.CrackUrl(tooLong.c_str()));
}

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
