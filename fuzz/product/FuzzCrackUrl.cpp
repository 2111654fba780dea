// CUrl::CrackUrl on arbitrary UTF-16 text: parts stay within their limits and inside the text.
#include <atlutil.h>

#include <string>
#include "qvWString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::WString text(size / 2, TEXT('\0'));
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<WCHAR>(data[2 * i] | (data[2 * i + 1] << 8));
  text = text.c_str();  // up to the first NUL, as the caller's text ends
  CUrl url;
  if (url.CrackUrl(text.c_str())) {
    if (url.GetSchemeNameLength() == 0 || url.GetSchemeNameLength() > ATL_URL_MAX_SCHEME_LENGTH) __builtin_trap();
    if (url.GetHostNameLength() > ATL_URL_MAX_HOST_NAME_LENGTH) __builtin_trap();
    if (url.GetUrlPathLength() > ATL_URL_MAX_PATH_LENGTH) __builtin_trap();
    if (url.GetSchemeNameLength() + url.GetHostNameLength() + url.GetUrlPathLength() + url.GetExtraInfoLength() >
        text.size())
      __builtin_trap();
  }
  return 0;
}
