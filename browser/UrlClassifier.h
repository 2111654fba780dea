// The URL classes of tab updates: pages the extension's content script does not see, web pages,
// and search-result pages whose in-page navigations the content script does not report.
#pragma once

#include <windows.h>

#include <array>
#include <string>
#include "qvWString.h"

namespace UrlClassifier {

typedef std::array<qv::WString, 3> SearchHosts;

bool IsPageWithoutContentScript(const WCHAR* url);
bool IsWebPage(const WCHAR* url);
// Host fragment i with its marker ("#", "#", "search?") anywhere in the URL; empty fragments are
// no search engine.
bool IsSearchResultPage(const WCHAR* url, const SearchHosts& hosts);
// "SearchResultHost1" to "3" below the product's "Browser Framework\Chrome" key.
SearchHosts ReadSearchHosts();

}  // namespace UrlClassifier
