// The class library's URL object: CUrl takes a URL apart (CrackUrl) into scheme, user name,
// password, host, port, path and extra information ("?query" or "#fragment"), with the default
// port of the known schemes.
#pragma once

#include <qvplatform/base.h>

#include <string>

enum ATL_URL_SCHEME {
  ATL_URL_SCHEME_UNKNOWN = -1,
  ATL_URL_SCHEME_FTP = 0,
  ATL_URL_SCHEME_GOPHER = 1,
  ATL_URL_SCHEME_HTTP = 2,
  ATL_URL_SCHEME_HTTPS = 3,
  ATL_URL_SCHEME_FILE = 4,
  ATL_URL_SCHEME_NEWS = 5,
  ATL_URL_SCHEME_MAILTO = 6,
  ATL_URL_SCHEME_SOCKS = 7,
};

typedef WORD ATL_URL_PORT;

#define ATL_URL_INVALID_PORT_NUMBER 0
#define ATL_URL_DEFAULT_FTP_PORT 21
#define ATL_URL_DEFAULT_GOPHER_PORT 70
#define ATL_URL_DEFAULT_HTTP_PORT 80
#define ATL_URL_DEFAULT_HTTPS_PORT 443
#define ATL_URL_DEFAULT_SOCKS_PORT 1080

#define ATL_URL_MAX_SCHEME_LENGTH 32
#define ATL_URL_MAX_HOST_NAME_LENGTH 256
#define ATL_URL_MAX_USER_NAME_LENGTH 128
#define ATL_URL_MAX_PASSWORD_LENGTH 128
#define ATL_URL_MAX_PATH_LENGTH 2048
#define ATL_URL_MAX_URL_LENGTH 2084

class QVP_API CUrl {
 public:
  CUrl() = default;

  // FALSE for a null text, one without a scheme, a part longer than its limit or a port that is
  // not a number up to 65535; the object then holds what was taken apart before the fault.
  BOOL CrackUrl(LPCWSTR lpszUrl, DWORD dwFlags = 0);

  ATL_URL_SCHEME GetScheme() const { return m_scheme; }
  LPCWSTR GetSchemeName() const { return m_schemeName.c_str(); }
  DWORD GetSchemeNameLength() const { return static_cast<DWORD>(m_schemeName.size()); }
  LPCWSTR GetHostName() const { return m_hostName.c_str(); }
  DWORD GetHostNameLength() const { return static_cast<DWORD>(m_hostName.size()); }
  ATL_URL_PORT GetPortNumber() const { return m_port; }
  LPCWSTR GetUserName() const { return m_userName.c_str(); }
  DWORD GetUserNameLength() const { return static_cast<DWORD>(m_userName.size()); }
  LPCWSTR GetPassword() const { return m_password.c_str(); }
  DWORD GetPasswordLength() const { return static_cast<DWORD>(m_password.size()); }
  LPCWSTR GetUrlPath() const { return m_urlPath.c_str(); }
  DWORD GetUrlPathLength() const { return static_cast<DWORD>(m_urlPath.size()); }
  LPCWSTR GetExtraInfo() const { return m_extraInfo.c_str(); }
  DWORD GetExtraInfoLength() const { return static_cast<DWORD>(m_extraInfo.size()); }

  // The known scheme of a name (any case), ATL_URL_SCHEME_UNKNOWN otherwise; its default port.
  static ATL_URL_SCHEME SchemeOf(const std::basic_string<WCHAR>& name);
  static ATL_URL_PORT DefaultPort(ATL_URL_SCHEME scheme);

 private:
  ATL_URL_SCHEME m_scheme = ATL_URL_SCHEME_UNKNOWN;
  ATL_URL_PORT m_port = ATL_URL_INVALID_PORT_NUMBER;
  std::basic_string<WCHAR> m_schemeName;
  std::basic_string<WCHAR> m_hostName;
  std::basic_string<WCHAR> m_userName;
  std::basic_string<WCHAR> m_password;
  std::basic_string<WCHAR> m_urlPath;
  std::basic_string<WCHAR> m_extraInfo;
};
