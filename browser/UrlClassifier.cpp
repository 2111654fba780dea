/*
 * Sorts a tab's URL by its leading scheme and recognises search-result pages by pairing host
 * fragments with fixed markers. The fragments come from ReadSearchHosts, which reads them from the
 * registry on each call; the caller passes them on to IsSearchResultPage. Slot i of the fragments
 * belongs to marker i, so their order matters.
 */
#include "UrlClassifier.h"

#include <algorithm>

#include "qvRegistry.h"
#include "qvSiloInfo.h"
#include "qvStringConvert.h"
#include "qvWString.h"

namespace UrlClassifier {

namespace {

// Ignores case. A URL shorter than the prefix already differs at its terminator, so nothing behind
// it is read.
bool HasPrefix(const WCHAR* url, const WCHAR* prefix) {
  return _wcsnicmp(url, prefix, std::char_traits<WCHAR>::length(prefix)) == 0;
}

WCHAR Lower(WCHAR c) { return (c >= TEXT('A') && c <= TEXT('Z')) ? static_cast<WCHAR>(c - TEXT('A') + TEXT('a')) : c; }

bool ContainsNoCase(const qv::WString& text, const qv::WString& part) {
  // std::search finds an empty part at the start of any text, so an unset host would otherwise
  // match every page with its marker.
  if (part.empty()) return false;
  auto it = std::search(text.begin(), text.end(), part.begin(), part.end(),
                        [](WCHAR a, WCHAR b) { return Lower(a) == Lower(b); });
  return it != text.end();
}

}  // namespace

bool IsPageWithoutContentScript(const WCHAR* url) {
  if (url == nullptr) return false;
  return HasPrefix(url, TEXT("file:///")) || HasPrefix(url, TEXT("chrome://")) || HasPrefix(url, TEXT("about:")) ||
         HasPrefix(url, TEXT("view-source:"));
}

bool IsWebPage(const WCHAR* url) {
  return url != nullptr && (HasPrefix(url, TEXT("http:")) || HasPrefix(url, TEXT("https:")));
}

bool IsSearchResultPage(const WCHAR* url, const SearchHosts& hosts) {
  if (!IsWebPage(url)) return false;
  static const WCHAR* const markers[3] = {TEXT("#"), TEXT("#"), TEXT("search?")};
  const qv::WString text(url);
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (ContainsNoCase(text, hosts[i]) && ContainsNoCase(text, markers[i])) return true;
  }
  return false;
}

SearchHosts ReadSearchHosts() {
  SearchHosts hosts;
  const WCHAR* root = qv::CSiloInfo::GetRegistryRoot();
  if (root == nullptr) return hosts;
  CStringW path;
  if (!qv::CStringConvert::Copy(root, path) || !qv::CStringConvert::AppendPath(path, TEXT("Browser Framework")) ||
      !qv::CStringConvert::AppendPath(path, TEXT("Chrome"))) {
    return hosts;
  }
  qv::CRegistry key;
  if (!key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ | qv::CSiloInfo::GetRegistryView())) return hosts;
  static const WCHAR* const names[3] = {TEXT("SearchResultHost1"), TEXT("SearchResultHost2"),
                                        TEXT("SearchResultHost3")};
  for (size_t i = 0; i < hosts.size(); ++i) {
    CStringW value;
    // A value that cannot be read leaves only its own slot empty, which matches no page.
    if (key.QueryStringValue(names[i], value)) hosts[i].assign(static_cast<const WCHAR*>(value));
  }
  return hosts;
}

}  // namespace UrlClassifier
