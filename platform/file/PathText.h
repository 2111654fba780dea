// Text operations on Windows paths, shared by the file functions and the shell's path helpers.
#pragma once

#include "UpperCaseRanges.h"

#include <qvplatform/base.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qvp::path {

inline bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

inline bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// The upper-case table as two levels: a block number for each high byte, and for each block in use
// the delta of its 256 code points (block 0 is all zeros). Built at compile time from the ranges.
inline constexpr size_t CountUpperBlocks() {
  bool used[256] = {};
  size_t count = 0;
  for (const CUpperRange& range : kUpperRanges)
    for (unsigned c = range.first; c <= range.last; c += range.step)
      if (!used[c >> 8]) {
        used[c >> 8] = true;
        ++count;
      }
  return count;
}

struct CUpperTable {
  unsigned char m_block[256];
  char16_t m_delta[CountUpperBlocks() + 1][256];
};

inline constexpr CUpperTable BuildUpperTable() {
  CUpperTable table{};
  unsigned char next = 1;
  for (const CUpperRange& range : kUpperRanges) {
    for (unsigned c = range.first; c <= range.last; c += range.step) {
      unsigned char& block = table.m_block[c >> 8];
      if (block == 0) block = next++;
      table.m_delta[block][c & 0xFF] = static_cast<char16_t>(range.delta);
    }
  }
  return table;
}

inline constexpr CUpperTable kUpperTable = BuildUpperTable();

// Upper-case form used for comparisons without regard to case: the simple upper-case mapping of
// every character, as Windows compares names. Its table covers the Basic Multilingual Plane only,
// so the two halves of a surrogate pair stay as they are and characters beyond it compare exactly.
inline char16_t FoldCase(char16_t c) {
  if (c < 0x80) return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;  // most names
  return static_cast<char16_t>(c + kUpperTable.m_delta[kUpperTable.m_block[c >> 8]][c & 0xFF]);
}

inline bool EqualNoCase(const char16_t* a, size_t an, const char16_t* b, size_t bn) {
  if (an != bn) return false;
  for (size_t i = 0; i < an; ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

inline bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
  return EqualNoCase(a.data(), a.size(), b.data(), b.size());
}

// Two leading separators of either kind: a network path ("\\server\share", "//server/share") or a
// device path ("\\?\", "\\.\"), as Windows reads them.
inline bool HasDoubleSeparator(const std::u16string& p) { return p.size() >= 2 && IsSep(p[0]) && IsSep(p[1]); }

// Length of the root of a path: "C:\" 3, "C:" 2, "\" 1, "\\server\share\" up to and including
// the separator after the share, "\\?\C:\" 7; 0 for a relative path. Separators of either kind.
inline size_t RootLength(const std::u16string& p) {
  size_t start = 0;
  auto serverAndShare = [&p](size_t from) {
    size_t server = p.find_first_of(u"\\/", from);
    if (server == std::u16string::npos) return p.size();
    size_t share = p.find_first_of(u"\\/", server + 1);
    return share == std::u16string::npos ? p.size() : share + 1;
  };
  if (HasDoubleSeparator(p) && p.size() >= 4 && (p[2] == u'?' || p[2] == u'.') && IsSep(p[3])) {
    start = 4;
    if (p.size() >= 8 && (p[4] == u'U' || p[4] == u'u') && (p[5] == u'N' || p[5] == u'n') &&
        (p[6] == u'C' || p[6] == u'c') && IsSep(p[7]))
      return serverAndShare(8);
  } else if (HasDoubleSeparator(p)) {
    return serverAndShare(2);
  }
  if (p.size() >= start + 2 && IsLetter(p[start]) && p[start + 1] == u':')
    return start + ((p.size() > start + 2 && IsSep(p[start + 2])) ? 3 : 2);
  if (p.size() > start && IsSep(p[start])) return start + 1;
  return start;
}

// Resolves "." and ".." (never above the root) and writes every separator as '\', except a
// leading '/' (a path of this file system, where "\" would be rooted on the current drive). With
// trim, each name loses the dots and spaces that end it, as Windows reads names.
inline std::u16string Canonicalize(const std::u16string& p, bool trim = false) {
  size_t root = RootLength(p);
  std::u16string out = p.substr(0, root);
  for (size_t k = (root == 1 && p[0] == u'/') ? 1 : 0; k < out.size(); ++k)
    if (out[k] == u'/') out[k] = u'\\';
  std::vector<std::u16string> parts;
  size_t i = root;
  bool trailing = false;
  while (i < p.size()) {
    size_t j = i;
    while (j < p.size() && !IsSep(p[j])) ++j;
    std::u16string part = p.substr(i, j - i);
    trailing = j < p.size();
    if (trim && part != u"." && part != u"..")
      while (!part.empty() && (part.back() == u'.' || part.back() == u' ')) part.pop_back();
    if (part == u"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += u'\\';
    out += parts[k];
  }
  if (trailing && !parts.empty()) out += u'\\';
  return out;
}

}  // namespace qvp::path
