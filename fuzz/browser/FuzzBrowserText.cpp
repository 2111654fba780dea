// URL classes and version texts from arbitrary UTF-16 text.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "PluginManager.h"
#include "UrlClassifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text(reinterpret_cast<const char16_t*>(data), size / 2);
  const size_t zero = text.find(u'\0');
  if (zero != std::u16string::npos) text.resize(zero);
  const UrlClassifier::SearchHosts hosts = {u"search.one.example", u"two.example", u""};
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
