// Windows: the UTF-8 file-system paths of the siblings as the wide text the system's functions
// take, and back.
#pragma once

#include <windows.h>

#include <string>

#include "qvWString.h"

namespace qvsib {

inline qv::WString WidePath(const std::string& text) {
  int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  qv::WString out(static_cast<size_t>(units > 0 ? units : 0), TEXT('\0'));
  if (units > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), units);
  return out;
}

// `length` in code units, or -1 for text that ends with its null.
inline std::string Utf8Path(const WCHAR* text, int length) {
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
  if (length < 0 && !out.empty()) out.pop_back();
  return out;
}

}  // namespace qvsib
