// CUrl::CrackUrl.
#include <atlutil.h>

namespace {

// Splits a URL into scheme, credentials, host, port, path and extra info in one pass from left to
// right. The scheme also picks the default port, an authority is parsed only after "//", and the
// rest is cut at the first ? or #. Members are set as the scan goes, so FALSE can come after some
// have changed.
bool IsSchemeChar(WCHAR c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'+' ||
         c == u'-' || c == u'.';
}

WCHAR Fold(WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c + 32) : c; }

}  // namespace

ATL_URL_SCHEME CUrl::SchemeOf(const std::basic_string<WCHAR>& name) {
  static const struct {
    const WCHAR* name;
    ATL_URL_SCHEME scheme;
  } kSchemes[] = {{TEXT("ftp"), ATL_URL_SCHEME_FTP},       {TEXT("gopher"), ATL_URL_SCHEME_GOPHER},
                  {TEXT("http"), ATL_URL_SCHEME_HTTP},     {TEXT("https"), ATL_URL_SCHEME_HTTPS},
                  {TEXT("file"), ATL_URL_SCHEME_FILE},     {TEXT("news"), ATL_URL_SCHEME_NEWS},
                  {TEXT("mailto"), ATL_URL_SCHEME_MAILTO}, {TEXT("socks"), ATL_URL_SCHEME_SOCKS}};
  // Folds a copy, so m_schemeName keeps the caller's spelling: "HTTP" is stored as given and still
  // matches "http".
  std::basic_string<WCHAR> folded = name;
  for (WCHAR& c : folded) c = Fold(c);
  for (const auto& known : kSchemes) {
    if (folded == known.name) return known.scheme;
  }
  return ATL_URL_SCHEME_UNKNOWN;
}

ATL_URL_PORT CUrl::DefaultPort(ATL_URL_SCHEME scheme) {
  switch (scheme) {
    case ATL_URL_SCHEME_FTP: return ATL_URL_DEFAULT_FTP_PORT;
    case ATL_URL_SCHEME_GOPHER: return ATL_URL_DEFAULT_GOPHER_PORT;
    case ATL_URL_SCHEME_HTTP: return ATL_URL_DEFAULT_HTTP_PORT;
    case ATL_URL_SCHEME_HTTPS: return ATL_URL_DEFAULT_HTTPS_PORT;
    case ATL_URL_SCHEME_SOCKS: return ATL_URL_DEFAULT_SOCKS_PORT;
    default: return ATL_URL_INVALID_PORT_NUMBER;
  }
}

BOOL CUrl::CrackUrl(LPCWSTR lpszUrl, DWORD) {
  if (lpszUrl == nullptr) return FALSE;
  const std::basic_string<WCHAR> url(lpszUrl);
  if (url.size() > ATL_URL_MAX_URL_LENGTH) return FALSE;

  size_t colon = 0;
  while (colon < url.size() && IsSchemeChar(url[colon])) ++colon;
  if (colon == 0 || colon >= url.size() || url[colon] != u':' || colon > ATL_URL_MAX_SCHEME_LENGTH) return FALSE;
  m_schemeName = url.substr(0, colon);
  m_scheme = SchemeOf(m_schemeName);
  m_port = DefaultPort(m_scheme);

  size_t pos = colon + 1;
  if (url.compare(pos, 2, TEXT("//")) == 0) {
    pos += 2;
    size_t end = url.find_first_of(TEXT("/?#"), pos);
    if (end == std::basic_string<WCHAR>::npos) end = url.size();
    std::basic_string<WCHAR> authority = url.substr(pos, end - pos);
    pos = end;
    // The last @ ends the credentials: "a@b@h" gives user "a@b" and host "h".
    size_t at = authority.rfind(u'@');
    if (at != std::basic_string<WCHAR>::npos) {
      std::basic_string<WCHAR> user = authority.substr(0, at);
      authority.erase(0, at + 1);
      // The first colon splits, so a password may hold colons.
      size_t split = user.find(u':');
      if (split != std::basic_string<WCHAR>::npos) {
        m_password = user.substr(split + 1);
        user.erase(split);
      }
      m_userName = user;
      if (m_userName.size() > ATL_URL_MAX_USER_NAME_LENGTH || m_password.size() > ATL_URL_MAX_PASSWORD_LENGTH)
        return FALSE;
    }
    size_t portAt = std::basic_string<WCHAR>::npos;
    // A bracketed host has colons of its own, so the port is looked for only after the bracket:
    // "[::1]:80" gives host "[::1]" and portAt 5.
    if (!authority.empty() && authority[0] == u'[') {
      size_t close = authority.find(u']');
      if (close == std::basic_string<WCHAR>::npos) return FALSE;
      m_hostName = authority.substr(0, close + 1);
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != u':') return FALSE;
        portAt = close + 1;
      }
    } else {
      portAt = authority.find(u':');
      m_hostName = authority.substr(0, portAt);
    }
    if (m_hostName.size() > ATL_URL_MAX_HOST_NAME_LENGTH) return FALSE;
    if (portAt != std::basic_string<WCHAR>::npos && portAt + 1 < authority.size()) {
      uint32_t port = 0;
      for (size_t i = portAt + 1; i < authority.size(); ++i) {
        WCHAR c = authority[i];
        if (c < u'0' || c > u'9') return FALSE;
        port = port * 10 + (c - u'0');
        // Checked after each digit, so port never exceeds 655359 and cannot overflow.
        if (port > 65535) return FALSE;
      }
      m_port = static_cast<ATL_URL_PORT>(port);
    }
  }
  size_t extra = url.find_first_of(TEXT("?#"), pos);
  m_urlPath = url.substr(pos, extra == std::basic_string<WCHAR>::npos ? std::basic_string<WCHAR>::npos : extra - pos);
  if (m_urlPath.size() > ATL_URL_MAX_PATH_LENGTH) return FALSE;
  if (extra != std::basic_string<WCHAR>::npos) {
    m_extraInfo = url.substr(extra);
    if (m_extraInfo.size() > ATL_URL_MAX_PATH_LENGTH) return FALSE;
  }
  return TRUE;
}
