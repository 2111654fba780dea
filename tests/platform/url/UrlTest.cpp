// CUrl, PathIsSameRootW, the 64-bit time functions and WCHAR wcsftime.
#include <windows.h>
#include <atlutil.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(CUrl, CracksThePartsWithDefaultPorts) {
  CUrl url;
  ASSERT_TRUE(url.CrackUrl(u"https://user:secret@Example.org:8443/a/b.html?x=1#top"));
  EXPECT_EQ(url.GetScheme(), ATL_URL_SCHEME_HTTPS);
  EXPECT_EQ(std::u16string(url.GetSchemeName()), u"https");
  EXPECT_EQ(std::u16string(url.GetUserName()), u"user");
  EXPECT_EQ(std::u16string(url.GetPassword()), u"secret");
  EXPECT_EQ(std::u16string(url.GetHostName()), u"Example.org");
  EXPECT_EQ(url.GetPortNumber(), 8443);
  EXPECT_EQ(std::u16string(url.GetUrlPath()), u"/a/b.html");
  EXPECT_EQ(std::u16string(url.GetExtraInfo()), u"?x=1#top");
  struct Case {
    const char16_t* text;
    ATL_URL_SCHEME scheme;
    ATL_URL_PORT port;
    const char16_t* host;
  } cases[] = {{u"http://127.0.0.1/", ATL_URL_SCHEME_HTTP, 80, u"127.0.0.1"},
               {u"HTTPS://localhost", ATL_URL_SCHEME_HTTPS, 443, u"localhost"},
               {u"ftp://[::1]:2121/x", ATL_URL_SCHEME_FTP, 2121, u"[::1]"},
               {u"mailto:someone@example.org", ATL_URL_SCHEME_MAILTO, 0, u""},
               {u"chrome-extension://abc/page.html", ATL_URL_SCHEME_UNKNOWN, 0, u"abc"}};
  for (const Case& c : cases) {
    CUrl one;
    ASSERT_TRUE(one.CrackUrl(c.text));
    EXPECT_EQ(one.GetScheme(), c.scheme);
    EXPECT_EQ(one.GetPortNumber(), c.port);
    EXPECT_EQ(std::u16string(one.GetHostName()), c.host);
  }
}

TEST(CUrl, RefusesMalformedUrls) {
  for (const char16_t* bad : {u"", u"no scheme", u"://x", u"http://host:99999/", u"http://host:8a/", u"http://[::1/"}) {
    CUrl url;
    EXPECT_FALSE(url.CrackUrl(bad)) << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
  }
  CUrl url;
  EXPECT_FALSE(url.CrackUrl(nullptr));
  std::u16string longHost = u"http://" + std::u16string(300, u'a') + u"/";
  EXPECT_FALSE(url.CrackUrl(longHost.c_str()));
  std::u16string tooLong = u"http://a/" + std::u16string(3000, u'p');
  EXPECT_FALSE(url.CrackUrl(tooLong.c_str()));
}

TEST(PathIsSameRoot, ComparesDrivesSharesAndThePosixRoot) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    BOOL same;
  } cases[] = {{u"C:\\a\\b", u"c:\\other", TRUE},
               {u"C:\\a", u"D:\\a", FALSE},
               {u"\\\\server\\share\\x", u"\\\\SERVER\\Share\\y\\z", TRUE},
               {u"\\\\server\\share\\x", u"\\\\server\\other\\x", FALSE},
               {u"\\\\?\\C:\\long", u"C:\\short", TRUE},
               {u"\\\\?\\UNC\\server\\share\\x", u"\\\\server\\share", TRUE},
               {u"/tmp/a", u"/home/b", TRUE},
               {u"/tmp/a", u"C:\\b", FALSE},
               {u"relative\\a", u"relative\\b", FALSE}};
  for (const Case& c : cases) EXPECT_EQ(PathIsSameRootW(c.a, c.b), c.same);
  EXPECT_FALSE(PathIsSameRootW(nullptr, u"C:\\"));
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
  EXPECT_EQ(wcsftime(text, 32, u"%Y%m%d", &local), 8u);
  EXPECT_EQ(std::u16string(text), u"20260101");
  EXPECT_EQ(wcsftime(text, 4, u"%Y%m%d", &local), 0u);
  EXPECT_EQ(text[0], 0);
  __time64_t negative = -1;
  EXPECT_EQ(_localtime64_s(&local, &negative), EINVAL);
  EXPECT_EQ(local.tm_year, -1);
  EXPECT_EQ(_localtime64_s(nullptr, &fixed), EINVAL);
  EXPECT_EQ(_localtime64_s(&local, nullptr), EINVAL);
}

}  // namespace
