// URL classes and version texts from arbitrary UTF-16 text.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "PluginManager.h"
#include "UrlClassifier.h"
#include "qvWString.h"

// Traps when two answers about one text contradict each other: a search result page that is no web
// page, a web page said to have no content script, or a version read in full without its major
// part.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::WString text(reinterpret_cast<const WCHAR*>(data), size / 2);
  // The callees get only c_str(), so the text is cut at the first zero.
  const size_t zero = text.find(TEXT('\0'));
  if (zero != qv::WString::npos) text.resize(zero);
  const UrlClassifier::SearchHosts hosts = {TEXT("search.one.example"), TEXT("two.example"), TEXT("")};
  const bool web = UrlClassifier::IsWebPage(text.c_str());
  const bool search = UrlClassifier::IsSearchResultPage(text.c_str(), hosts);
  if (search && !web) __builtin_trap();
  if (web && UrlClassifier::IsPageWithoutContentScript(text.c_str())) __builtin_trap();
  uint32_t major = 0, minor = 0;
  bool haveMajor = false;
  const bool both = ParseVersionText(text.c_str(), &major, &haveMajor, &minor);
  if (both && !haveMajor) __builtin_trap();
  return 0;
}
