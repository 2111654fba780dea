/*
 * Turns the text of a trust list into digest and name pairs, and digest bytes into hexadecimal,
 * without touching files. Parsed digests are folded to the lower case that HexOf writes, so a
 * computed digest can be compared with a listed one as plain text.
 */
#include <string>

#include "TrustList.h"

namespace qvtrust {

namespace {

constexpr size_t DIGEST_HEX = 64;

bool IsHexDigest(const std::string& text) {
  if (text.size() != DIGEST_HEX) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::string HexOf(const unsigned char* bytes, size_t count) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    // The high half comes first, so 0x3F gives "3f".
    text += DIGITS[bytes[i] >> 4];
    text += DIGITS[bytes[i] & 0xF];
  }
  return text;
}

bool ParseTrustList(const std::string& text, TrustEntries& entries, unsigned* badLine) {
  size_t start = 0;
  unsigned lineNumber = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts; start then passes the size and ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // "<digest>  <name>" or, in sha256sum's binary form, "<digest> *<name>".
    std::string digest = line.substr(0, DIGEST_HEX);
    // More than 66 characters means 64 digits, two separators and at least one character of name,
    // so both indexes exist.
    bool separated = line.size() > DIGEST_HEX + 2 && line[DIGEST_HEX] == ' ' &&
                     (line[DIGEST_HEX + 1] == ' ' || line[DIGEST_HEX + 1] == '*');
    std::string name = separated ? line.substr(DIGEST_HEX + 2) : std::string();
    // Names are matched against a bare file name, so a slash is refused. An embedded NUL would end
    // the name early where it is compared as a C string.
    if (!IsHexDigest(digest) || name.empty() || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      if (badLine != nullptr) *badLine = lineNumber;
      return false;
    }
    // Entries from the lines before a malformed one stay in the set, which is why a false result
    // voids them all.
    entries.emplace(Lower(digest), name);
  }
  return true;
}

}  // namespace qvtrust
