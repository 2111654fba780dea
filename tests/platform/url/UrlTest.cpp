// CUrl: a URL taken apart.
#include <windows.h>
#include <atlutil.h>

#include <gtest/gtest.h>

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

}  // namespace
