// The root of a path in the Windows grammar, and PathIsSameRootW.
#include <qvplatform/shlpath.h>

#include <string>

namespace {

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

WCHAR Fold(WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c + 32) : c; }

// The folded root of a path, empty when it has none.
std::u16string RootOf(const WCHAR* path) {
  std::u16string text(path);
  for (WCHAR& c : text) c = Fold(c);
  size_t start = 0;
  bool unc = false;
  if (text.compare(0, 8, u"\\\\?\\unc\\") == 0) {
    start = 8;
    unc = true;
  } else if (text.compare(0, 4, u"\\\\?\\") == 0) {
    start = 4;
  } else if (text.size() >= 2 && text[0] == u'\\' && text[1] == u'\\') {
    start = 2;
    unc = true;
  }
  if (unc) {
    size_t server = text.find_first_of(u"\\/", start);
    if (server == start || server == std::u16string::npos) return {};
    size_t share = text.find_first_of(u"\\/", server + 1);
    if (share == server + 1) return {};
    // \\?\UNC\Srv\Data\x and \\srv\data both become \\srv\data.
    std::u16string root = u"\\\\" + text.substr(start, server - start) + u"\\";
    return root + text.substr(server + 1, share == std::u16string::npos ? std::u16string::npos : share - server - 1);
  }
  if (text.size() >= start + 2 && text[start + 1] == u':' && text[start] >= u'a' && text[start] <= u'z')
    return text.substr(start, 2);
  if (start == 0 && !text.empty() && text[0] == u'/') return u"/";
  if (start == 0 && !text.empty() && IsSeparator(text[0])) return u"\\";
  return {};
}

}  // namespace

extern "C" {

BOOL WINAPI PathIsSameRootW(LPCWSTR pszPath1, LPCWSTR pszPath2) {
  if (pszPath1 == nullptr || pszPath2 == nullptr) return FALSE;
  std::u16string first = RootOf(pszPath1);
  // Two relative paths both give an empty root, which must not count as equal.
  return !first.empty() && first == RootOf(pszPath2) ? TRUE : FALSE;
}

}  // extern "C"
