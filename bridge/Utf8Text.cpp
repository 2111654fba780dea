/*
 * Converts text between UTF-8 and UTF-16 through the Win32 conversion calls and compares byte
 * strings with ASCII case folded. Each direction sizes its output for the worst case, converts
 * once and trims to the count the call returned, which saves a separate measuring call.
 */
#include "Utf8Text.h"

#include <climits>
#include <new>
#include "qvWString.h"

namespace Utf8Text {

qv::WString ToWide(std::string_view utf8) {
  qv::WString wide;
  ToWide(utf8, wide);
  return wide;
}

void ToWide(std::string_view utf8, qv::WString& wide) {
  wide.clear();
  if (utf8.empty()) {
    return;
  }
  // The Win32 call takes int lengths, so a larger size would not survive the cast below.
  if (utf8.size() > static_cast<size_t>(INT_MAX)) {
    throw std::bad_alloc();
  }
  const int length = static_cast<int>(utf8.size());
  // One UTF-16 unit per byte at most.
  wide.resize(utf8.size());
  const int written = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, wide.data(), length);
  wide.resize(written > 0 ? static_cast<size_t>(written) : 0);
}

std::string FromWide(qv::WStringView wide) {
  std::string utf8;
  if (wide.empty()) {
    return utf8;
  }
  // Dividing the limit by three keeps the tripled buffer size within int too.
  if (wide.size() > static_cast<size_t>(INT_MAX) / 3) {
    throw std::bad_alloc();
  }
  const int length = static_cast<int>(wide.size());
  // Three bytes per UTF-16 unit at most (a surrogate pair takes four for two units).
  utf8.resize(wide.size() * 3);
  const int written =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, utf8.data(), static_cast<int>(utf8.size()), nullptr, nullptr);
  // A failed conversion returns 0 and so leaves the result empty.
  utf8.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return utf8;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) {
      return false;
    }
  }
  return true;
}

}  // namespace Utf8Text
