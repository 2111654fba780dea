// The INI-style profile reader.
#include "qvProfileReader.h"

#include "qvExceptionInfo.h"
#include "qvSynchronize.h"
#include "qvWString.h"

#include <string>
#include <vector>

namespace qv {
namespace {

// Reads one value, or all entries of one section, from an INI-style file and falls back to a
// default text. ReadProfileString loads and decodes the whole file, calls FindProfileValue when a
// key is given and ListProfileKeys when not, and fits the result to the caller's buffer. Both
// searches prepare the section name, split the text into trimmed lines and use a flag that turns
// on at the first matching header; the next header ends the section. Nothing is kept between
// calls, so each one reads the file again.
bool IsBlank(WCHAR c) { return c == TEXT(' ') || c == TEXT('\t'); }

// Folds only A to Z; other letters, such as accented ones, have to match exactly.
WCHAR Lower(WCHAR c) { return (c >= TEXT('A') && c <= TEXT('Z')) ? static_cast<WCHAR>(c + 32) : c; }

// Trims blanks at both ends, keeping at least one character.
WString TrimLine(const WString& line) {
  // A line of three blanks shrinks to one blank, not to nothing, so IsSkipped does not treat it as
  // empty.
  size_t start = 0, end = line.size();
  while (end > 1 && IsBlank(line[end - 1])) --end;
  while (start + 1 < end && IsBlank(line[start])) ++start;
  return line.substr(start, end - start);
}

WString TrimAll(const WString& text) {
  size_t start = 0, end = text.size();
  while (start < end && IsBlank(text[start])) ++start;
  while (end > start && IsBlank(text[end - 1])) --end;
  return text.substr(start, end - start);
}

// The line begins with name, compared without regard to case over name's length.
bool BeginsWith(const WString& line, const WString& name) {
  // An empty name passes for every line: an empty section name selects the first header, and an
  // empty key the first line of the section that is not skipped.
  if (line.size() < name.size()) return false;
  for (size_t k = 0; k < name.size(); ++k)
    if (Lower(line[k]) != Lower(name[k])) return false;
  return true;
}

// The section name as callers may pass it, with or without its brackets.
WString PrepareSection(const WCHAR* section) {
  WString name = section ? WString(section).substr(0, 2046) : WString();
  name = TrimAll(name);
  if (!name.empty() && name.back() == TEXT(']')) {
    name.pop_back();
    name = TrimAll(name);
  }
  // Blanks after '[' stay, just as HeaderName leaves them: "[ main ]" becomes " main" on both
  // sides and still matches.
  if (!name.empty() && name[0] == TEXT('[')) name.erase(0, 1);
  return name;
}

// The header's name: the text after '[', without a closing ']' and the blanks before it.
WString HeaderName(const WString& line) {
  WString name = line.substr(1);
  if (!name.empty() && name.back() == TEXT(']')) {
    name.pop_back();
    while (!name.empty() && IsBlank(name.back())) name.pop_back();
  }
  return name;
}

// The trimmed lines of text: those ended by CR LF, and the text after the last CR LF.
void SplitLines(const WCHAR* text, std::vector<WString>& lines, WString& last, bool& hasLast) {
  WString all(text);
  size_t start = 0;
  for (;;) {
    // Only the pair CR LF ends a line; a lone LF stays inside it. In "a=1\r\nb=2" the pair is
    // found at 3, the next line starts at 5, and "b=2" becomes the last line.
    size_t end = all.find(TEXT("\r\n"), start);
    if (end == WString::npos) break;
    lines.push_back(TrimLine(all.substr(start, end - start)));
    start = end + 2;
  }
  // Without any CR LF there are no lines at all.
  hasLast = !lines.empty() && start < all.size();
  if (hasLast) last = TrimLine(all.substr(start));
}

// A comment sign counts only as the first character after trimming, so "a=1 ;x" has the value "1
// ;x".
bool IsSkipped(const WString& line) { return line.empty() || line[0] == TEXT(';') || line[0] == TEXT('#'); }

size_t CopyTruncated(const WString& text, WCHAR* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  // One place is kept for the terminator: "abcdef" with a capacity of 4 is written as "abc" and 3
  // is returned.
  size_t n = text.size() < capacity ? text.size() : capacity - 1;
  text.copy(out, n);
  out[n] = 0;
  return n;
}

}  // namespace

WCHAR* TrimLeadingBlanks(WCHAR* text) {
  if (text == nullptr || text[0] == 0) return nullptr;
  size_t skip = 0;
  while (IsBlank(text[skip]) && text[skip + 1] != 0) ++skip;
  if (skip > 0) {
    size_t k = 0;
    // Copying from the front is right for this overlapping move to the left. The test comes after
    // the copy, so the terminator is moved too.
    do text[k] = text[k + skip];
    while (text[k++] != 0);
  }
  return text;
}

size_t FindProfileValue(const WCHAR* text, const WCHAR* section, const WCHAR* key, WCHAR* value, size_t capacity) {
  if (value && capacity) value[0] = 0;
  if (text == nullptr) return 0;
  const WString wanted = PrepareSection(section);
  const WString keyName = TrimAll(key ? WString(key).substr(0, 2047) : WString());
  std::vector<WString> lines;
  WString last;
  bool hasLast = false;
  SplitLines(text, lines, last, hasLast);
  if (hasLast) lines.push_back(last);  // tested like the others, and whole

  bool inSection = false;
  WString found;
  bool hasValue = false;
  for (size_t i = 0; i < lines.size() && !hasValue; ++i) {
    const WString& line = lines[i];
    if (IsSkipped(line)) continue;
    if (line[0] == TEXT('[')) {
      // A section is one unbroken block; a later header with the same name is not searched.
      if (inSection) return 0;  // the next section begins: not found
      inSection = BeginsWith(HeaderName(line), wanted);
      continue;
    }
    if (!inSection || !BeginsWith(line, keyName)) continue;
    size_t equals = line.find(TEXT('='));
    // The first line that begins with the key decides: without a '=' the search ends here, and
    // later lines are not tried.
    if (equals == WString::npos) return 0;
    // Only the first '=' divides the line, so "a=b=c" gives "b=c".
    found = line.substr(equals + 1);
    hasValue = true;
  }
  if (!hasValue) return 0;
  size_t cr = found.find(TEXT('\r'));
  if (cr != WString::npos) found.erase(cr);
  found = TrimAll(found);
  // An empty value returns 0, the same as a missing one, and ReadProfileString then uses the
  // default.
  return CopyTruncated(found, value, capacity);
}

size_t ListProfileKeys(const WCHAR* text, const WCHAR* section, WCHAR* list, size_t capacity) {
  if (list == nullptr || capacity == 0) return 0;
  list[0] = 0;
  size_t used = 0;
  auto append = [&](const WString& entry) {
    // The 2 stands for the entry's own terminator and the list's final one. With a capacity of 8,
    // "a=1" uses 4 places; "b=2" would need 4 + 3 + 2 = 9 and is left out whole. This also keeps
    // used below capacity for the final write.
    if (used + entry.size() + 2 > capacity) return;
    entry.copy(list + used, entry.size());
    used += entry.size();
    list[used++] = 0;
  };
  qv::CExceptionInfo info;
  try {
    const WString wanted = PrepareSection(section);
    std::vector<WString> lines;
    WString last;
    bool hasLast = false;
    if (text) SplitLines(text, lines, last, hasLast);
    if (hasLast) lines.push_back(last);
    bool inSection = false;
    for (const WString& line : lines) {
      if (IsSkipped(line)) continue;
      if (line[0] == TEXT('[')) {
        if (inSection) break;
        inSection = BeginsWith(HeaderName(line), wanted);
        continue;
      }
      if (!inSection) continue;
      size_t equals = line.find(TEXT('='));
      if (equals == WString::npos) {
        append(line);
        continue;
      }
      // Blanks around the first '=' are dropped, so "a = 1" is listed as "a=1".
      WString name = line.substr(0, equals);
      while (!name.empty() && IsBlank(name.back())) name.pop_back();
      size_t start = equals + 1;
      while (start < line.size() && IsBlank(line[start])) ++start;
      append(name + TEXT("=") + line.substr(start));
    }
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    // A list that was only partly built is thrown away; 1 is also the length of an empty list.
    list[0] = 0;
    if (capacity > 1) list[1] = 0;
    return 1;
  }
  list[used] = 0;
  return used + 1;
}

size_t ReadProfileString(const WCHAR* section, const WCHAR* key, const WCHAR* defaultValue, WCHAR* out, DWORD size,
                         const WCHAR* file) {
  if (out == nullptr || size == 0) return 0;
  const WString fallback = defaultValue ? defaultValue : TEXT("");
  qv::CExceptionInfo info;
  try {
    // The loop runs once; each break inside leads to the default after it.
    do {
      if (file == nullptr || _waccess(file, 0) != 0) break;
      qv::CHandle handle(CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
      if (!handle.IsValid()) break;
      DWORD high = 0;
      DWORD fileSize = GetFileSize(handle, &high);
      // INVALID_FILE_SIZE can also be a real low half of a size, so the last error has to confirm
      // the failure.
      if ((fileSize == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) || fileSize == 0) break;
      std::vector<BYTE> bytes(static_cast<size_t>(fileSize) + 2, 0);
      DWORD read = 0;
      if (!ReadFile(handle, bytes.data(), fileSize, &read, nullptr)) break;
      WString text;
      // FF FE marks UTF-16 with the low byte first: 41 00 becomes 0x0041. An odd byte at the end
      // is dropped. Anything else is read in the system's ANSI code page.
      if (read >= 3 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        for (size_t k = 2; k + 1 < read; k += 2) text += static_cast<WCHAR>(bytes[k] | (bytes[k + 1] << 8));
      } else {
        // The first call only counts characters. Bytes that are invalid in the code page make it
        // return 0, and the default is used.
        int count = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, reinterpret_cast<LPCCH>(bytes.data()),
                                        static_cast<int>(read), nullptr, 0);
        if (count <= 0) break;
        text.resize(static_cast<size_t>(count));
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, reinterpret_cast<LPCCH>(bytes.data()), static_cast<int>(read),
                            text.data(), count);
      }
      text = text.c_str();  // the text ends at its first NUL
      if (key != nullptr) {
        // A value is a part of the text, so this size never cuts it; cutting to the caller's size
        // happens below.
        std::vector<WCHAR> value(text.size() + 1, 0);
        size_t length = FindProfileValue(text.c_str(), section, key, value.data(), value.size());
        if (length == 0) break;
        return CopyTruncated(WString(value.data(), length), out, size);
      }
      std::vector<WCHAR> list(static_cast<size_t>(fileSize) + 2, 0);
      size_t n = ListProfileKeys(text.c_str(), section, list.data(), list.size());
      if (size < 2) {
        out[0] = 0;
        return 0;
      }
      // A missing or empty section gives an empty string here, not the default.
      if (n <= 1) {
        out[0] = 0;
        return 0;
      }
      // Example: "a=1" and "b=2" give n = 9. With size 6, four characters are copied ("a=1" and
      // its terminator), two terminators follow, and 4 is returned.
      if (n > size) {
        std::copy(list.begin(), list.begin() + (size - 2), out);
        out[size - 2] = 0;
        out[size - 1] = 0;
        return size - 2;
      }
      // With room enough, n = 9 copies 7 characters, writes the terminators at 7 and 8 and returns
      // 8, leaving the final one uncounted.
      std::copy(list.begin(), list.begin() + static_cast<ptrdiff_t>(n - 2), out);
      out[n - 2] = 0;
      out[n - 1] = 0;
      return n - 1;
    } while (false);
    return CopyTruncated(fallback, out, size);
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return CopyTruncated(fallback, out, size);
}

}  // namespace qv
