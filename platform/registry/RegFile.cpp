// The ".reg" text form of a hive: Windows Registry Editor Version 5.00.
#include "../file/PathText.h"
#include "../file/Utf.h"
#include "RegistryTree.h"

#include <cstdio>

namespace qvp::reg {

// Turns hive text into a tree of CRegKey objects and back, and holds the lookups on that tree.
// Parsing runs from bytes through SplitLines to lines, which CParser turns into keys and values in
// a scratch root; ParseRegFile moves the result into the caller's root only once the last line is
// accepted. FormatRegFile walks the tree the other way with FormatKey and picks for a value the
// text form that reads back to the same type and bytes. Sub-keys are filed under their folded
// names, so lookups ignore case while m_name keeps the spelling.
std::u16string Fold(const std::u16string& name) {
  std::u16string out(name);
  for (char16_t& c : out) c = qvp::path::FoldCase(c);
  return out;
}

namespace {

// A digest of the upper-case form from its length and the characters that most often tell names
// apart (value names share prefixes: "SettingA0", "SettingB0"), never 0. It only picks a hint
// slot and sorts names out cheaply; the names themselves are compared.
uint32_t NameKey(const char16_t* name, size_t length) {
  // An empty name has to leave here, because the indexes below would reach before its first
  // character.
  if (length == 0) return 1;
  using qvp::path::FoldCase;
  const uint32_t key = static_cast<uint32_t>(length) * 0x9E3779B1u ^ FoldCase(name[length - 1]) * 0x85EBCA77u ^
                       FoldCase(name[length > 1 ? length - 2 : 0]) * 0xC2B2AE3Du ^ FoldCase(name[0]) * 0x27D4EB2Fu ^
                       FoldCase(name[length / 2]) * 0x165667B1u;
  return (key ^ (key >> 15)) | 1;
}

}  // namespace

// Looks in one hinted slot first and falls back to a scan, which then records the hint for the
// next call. The pointer returned points into m_values, so it holds only until values are added or
// removed.
CRegValue* CRegKey::FindValue(const char16_t* name, size_t length) {
  // Keys hold tens of values and are read far more often than changed.
  const uint32_t key = NameKey(name, length);
  auto Matches = [&](CRegValue& value) {
    if (value.m_name.size() != length) return false;
    // A stored key of 0 means not computed yet; NameKey cannot return 0, so the digest is worked
    // out once per value.
    if (value.m_nameKey == 0) value.m_nameKey = NameKey(value.m_name.data(), length);
    return value.m_nameKey == key && qvp::path::EqualNoCase(value.m_name.data(), length, name, length);
  };
  // The key's lowest bit is always set: the slot comes from the bits above it.
  if (!m_valueHints.empty()) {
    // A hint is an index plus one, with 0 for an empty slot. It may be out of date after values
    // were removed or replaced, so it is checked against the size and the name before use. The
    // mask works because the slot count is a power of two.
    const size_t hint = m_valueHints[(key >> 1) & (m_valueHints.size() - 1)];
    if (hint != 0 && hint <= m_values.size() && Matches(m_values[hint - 1])) return &m_values[hint - 1];
  }
  CRegValue* found = nullptr;
  for (size_t k = 0; k < m_values.size() && !found; ++k)
    if (Matches(m_values[k])) found = &m_values[k];
  if (found) {
    // Keeps at least two slots per value: 8 values fit the smallest table of 16, a ninth needs 18
    // and so gets 32. The slot depends on the table size, so a new table starts empty and fills
    // again as names are looked up.
    if (m_valueHints.size() < 2 * m_values.size()) {
      size_t slots = 16;
      while (slots < 2 * m_values.size()) slots *= 2;
      m_valueHints.assign(slots, 0);
    }
    // Names that share a slot overwrite each other's hint, which costs a scan but not a wrong
    // answer.
    m_valueHints[(key >> 1) & (m_valueHints.size() - 1)] = static_cast<uint32_t>(found - m_values.data() + 1);
  }
  return found;
}

CRegKey* CRegKey::FindKey(const std::u16string& name) const {
  auto it = m_keys.find(Fold(name));
  return it == m_keys.end() ? nullptr : it->second.get();
}

// Returns the existing key when the folded name is already there, and that key keeps its first
// spelling. The map owns the child; m_parent is a plain pointer back, so it must be set again if
// the children move to another parent.
CRegKey* CRegKey::AddKey(const std::u16string& name) {
  auto& slot = m_keys[Fold(name)];
  if (!slot) {
    slot = std::make_shared<CRegKey>();
    slot->m_name = name;
    slot->m_parent = this;
  }
  return slot.get();
}

namespace {

const char16_t kHeader[] = u"Windows Registry Editor Version 5.00";

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

class CParser {
 public:
  CParser(std::vector<std::u16string> lines, CRegKey& root) : m_lines(std::move(lines)), m_root(root) {}

  // Blank lines may precede the header, but the header line itself must match exactly. After it,
  // key lines choose the current key and value lines add to it.
  bool Run(std::string& error) {
    size_t i = 0;
    while (i < m_lines.size() && IsBlankLine(m_lines[i])) ++i;
    if (i == m_lines.size() || m_lines[i] != kHeader) return Fail(i, "the first line is not the header", error);
    CRegKey* key = nullptr;
    for (++i; i < m_lines.size(); ++i) {
      const std::u16string& line = m_lines[i];
      if (IsBlankLine(line) || line[0] == u';') continue;
      if (line[0] == u'[') {
        key = OpenHeader(line);
        if (!key) return Fail(i, m_why, error);
        continue;
      }
      if (!key) return Fail(i, "a value comes before any key", error);
      // The index goes by reference: a hex value may take up several lines, and both the loop and
      // the error message go on from the last one read.
      if (!ParseValue(i, *key)) return Fail(i, m_why, error);
    }
    return true;
  }

 private:
  static bool IsBlankLine(const std::u16string& line) {
    for (char16_t c : line)
      if (!IsBlank(c)) return false;
    return true;
  }

  bool Fail(size_t line, const std::string& why, std::string& error) {
    error = "line " + std::to_string(line + 1) + ": " + why;
    return false;
  }

  CRegKey* OpenHeader(const std::u16string& line) {
    if (line.size() < 3 || line.back() != u']') return Why("a key line does not end with ']'");
    if (line[1] == u'-') return Why("a key deletion has no place in a stored hive");
    // Only the last character was checked as the closing bracket, so a key name may itself contain
    // ']'.
    std::u16string path = line.substr(1, line.size() - 2);
    std::vector<std::u16string> parts;
    size_t start = 0;
    for (;;) {
      size_t cut = path.find(u'\\', start);
      std::u16string part = path.substr(start, cut == std::u16string::npos ? std::u16string::npos : cut - start);
      if (part.empty()) return Why("a key path has an empty name");
      if (part.size() > 255) return Why("a key name is longer than 255 characters");
      parts.push_back(part);
      if (cut == std::u16string::npos) break;
      start = cut + 1;
    }
    // A root without a name takes it from the first key line; a named root accepts only its own
    // hive. The later key lines are held to the same name.
    if (m_root.m_name.empty()) m_root.m_name = parts[0];
    if (!qvp::path::EqualNoCase(parts[0], m_root.m_name)) return Why("a key lies outside this file's hive");
    CRegKey* key = &m_root;
    // Parents without a line of their own are created on the way. A key line that appears twice
    // leads to the same key, so its values are added together and duplicates are still found.
    for (size_t k = 1; k < parts.size(); ++k) key = key->AddKey(parts[k]);
    return key;
  }

  CRegKey* Why(const char* why) {
    m_why = why;
    return nullptr;
  }

  bool Error(const char* why) {
    m_why = why;
    return false;
  }

  // A quoted text with \\ and \" escapes, from pos (at the opening quote); pos ends after it.
  bool ParseQuoted(const std::u16string& line, size_t& pos, std::u16string& out) {
    out.clear();
    for (++pos; pos < line.size(); ++pos) {
      char16_t c = line[pos];
      if (c == u'"') {
        ++pos;
        return true;
      }
      // Only a backslash or a quote may be escaped. Other escapes are refused instead of being
      // kept as they are, which matches what Quote writes.
      if (c == u'\\') {
        if (pos + 1 >= line.size() || (line[pos + 1] != u'\\' && line[pos + 1] != u'"'))
          return Error("a quoted text has an unknown escape");
        c = line[++pos];
      }
      out += c;
    }
    return Error("a quoted text is not closed");
  }

  bool ParseValue(size_t& i, CRegKey& key) {
    const std::u16string& line = m_lines[i];
    size_t pos = 0;
    CRegValue value;
    if (line[0] == u'@') {
      pos = 1;
    } else if (line[0] == u'"') {
      if (!ParseQuoted(line, pos, value.m_name)) return false;
      if (value.m_name.empty()) return Error("a value name is empty (the default value is written @)");
    } else {
      return Error("a line is neither a key nor a value");
    }
    if (pos >= line.size() || line[pos] != u'=') return Error("a value name is not followed by '='");
    ++pos;
    std::u16string rest = line.substr(pos);
    if (!rest.empty() && rest[0] == u'"') {
      std::u16string text;
      size_t p = 0;
      if (!ParseQuoted(rest, p, text)) return false;
      // Even trailing blanks count as text here.
      if (p != rest.size()) return Error("text follows a string value");
      value.m_type = REG_SZ;
      // The stored bytes are UTF-16 with the low byte first, plus the terminator the text form
      // leaves out: "A" becomes 41 00 00 00.
      for (char16_t c : text) {
        value.m_data.push_back(static_cast<BYTE>(c & 0xFF));
        value.m_data.push_back(static_cast<BYTE>(c >> 8));
      }
      value.m_data.push_back(0);
      value.m_data.push_back(0);
    } else if (rest.compare(0, 6, u"dword:") == 0) {
      // Six characters of prefix and exactly eight digits make 14, so the number always fits 32
      // bits.
      if (rest.size() != 14) return Error("a dword value does not have 8 hexadecimal digits");
      uint32_t number = 0;
      for (size_t k = 6; k < 14; ++k) {
        int d = HexDigit(rest[k]);
        if (d < 0) return Error("a dword value is not hexadecimal");
        number = (number << 4) | static_cast<uint32_t>(d);
      }
      value.m_type = REG_DWORD;
      // Low byte first: dword:0000012c is stored as 2c 01 00 00.
      for (int b = 0; b < 4; ++b) value.m_data.push_back(static_cast<BYTE>(number >> (8 * b)));
    } else if (rest.compare(0, 4, u"hex:") == 0 || rest.compare(0, 4, u"hex(") == 0) {
      size_t p = 3;
      value.m_type = REG_BINARY;
      if (rest[3] == u'(') {
        size_t close = rest.find(u')', 4);
        // The digits start at index 4, so a bracket at 12 at the latest allows eight of them, as
        // many as 32 bits hold. For "hex(7):" the bracket is at 5, the type is 7 and the colon is
        // expected at 6.
        if (close == std::u16string::npos || close == 4 || close > 12) return Error("a hex type is malformed");
        uint32_t type = 0;
        for (size_t k = 4; k < close; ++k) {
          int d = HexDigit(rest[k]);
          if (d < 0) return Error("a hex type is not hexadecimal");
          type = (type << 4) | static_cast<uint32_t>(d);
        }
        value.m_type = type;
        p = close + 1;
      }
      if (p >= rest.size() || rest[p] != u':') return Error("a hex value has no ':'");
      if (!ParseHex(i, rest, p + 1, value.m_data)) return false;
    } else {
      return Error("a value has an unknown form");
    }
    // FindValue ignores case, so two spellings of one name also count as a duplicate.
    if (key.FindValue(value.m_name)) return Error("a value appears twice in one key");
    key.m_values.push_back(std::move(value));
    return true;
  }

  // Byte pairs separated by ',', continued on the next line after ",\".
  bool ParseHex(size_t& i, std::u16string text, size_t pos, std::vector<BYTE>& out) {
    if (pos == text.size()) return true;  // no bytes
    for (;;) {
      if (pos + 2 > text.size()) return Error("a hex byte is cut short");
      int high = HexDigit(text[pos]), low = HexDigit(text[pos + 1]);
      if (high < 0 || low < 0) return Error("a hex byte is not hexadecimal");
      out.push_back(static_cast<BYTE>((high << 4) | low));
      pos += 2;
      if (pos == text.size()) return true;
      if (text[pos] != u',') return Error("hex bytes are not separated by ','");
      ++pos;
      // A comma promises another byte, either on this line or after a continuation.
      if (pos == text.size()) return Error("a hex list ends with ','");
      if (text[pos] == u'\\') {
        if (pos + 1 != text.size()) return Error("text follows a line continuation");
        if (++i >= m_lines.size()) return Error("a hex list continues past the end of the file");
        // The text parameter is this method's own copy, so replacing it leaves the caller's line
        // alone.
        text = m_lines[i];
        pos = 0;
        if (text.empty() || !IsBlank(text[0])) return Error("a continued hex line is not indented");
        while (pos < text.size() && IsBlank(text[pos])) ++pos;
      }
    }
  }

  std::vector<std::u16string> m_lines;
  CRegKey& m_root;
  // Set by Why and Error just before they report failure; Run then adds the line number.
  std::string m_why;
};

std::u16string Quote(const std::u16string& text) {
  std::u16string out = u"\"";
  for (char16_t c : text) {
    if (c == u'\\' || c == u'"') out += u'\\';
    out += c;
  }
  return out + u"\"";
}

// A REG_SZ is written as text only when the text gives back the same bytes.
bool IsPlainString(const CRegValue& value) {
  const auto& d = value.m_data;
  if (value.m_type != REG_SZ || d.size() < 2 || d.size() % 2 != 0) return false;
  if (d[d.size() - 1] != 0 || d[d.size() - 2] != 0) return false;
  // The loop stops before the terminator, so a NUL found here lies inside the text and would be
  // ambiguous. Line breaks would split the line in the file. Such values are written as "hex(1):"
  // instead.
  for (size_t k = 0; k + 2 < d.size(); k += 2) {
    char16_t c = static_cast<char16_t>(d[k] | (d[k + 1] << 8));
    if (c == 0 || c == u'\r' || c == u'\n') return false;
    if (c >= 0xD800 && c <= 0xDFFF) return false;  // keeps the file valid text
  }
  return true;
}

void AppendHex(std::u16string& out, const std::u16string& prefix, const std::vector<BYTE>& data) {
  static const char16_t digits[] = u"0123456789abcdef";
  size_t lineStart = out.size();
  out += prefix;
  for (size_t k = 0; k < data.size(); ++k) {
    if (k > 0) {
      out += u',';
      // The width is counted from the prefix, not from the value name. With "hex:" the first line
      // breaks after 25 bytes, at 4 + 3 * 25 = 79 characters.
      if (out.size() - lineStart > 76) {
        out += u"\\\r\n  ";
        // Counts the two blanks of the indent as part of the new line.
        lineStart = out.size() - 2;
      }
    }
    out += digits[data[k] >> 4];
    out += digits[data[k] & 0xF];
  }
}

void FormatKey(const CRegKey& key, const std::u16string& path, std::u16string& out) {
  // Leaves out the whole subtree, since the children are reached only from the end of this
  // function.
  if (key.m_volatile) return;
  // Written even for a key without values, so that empty keys survive a round trip.
  out += u"\r\n[" + path + u"]\r\n";
  for (const CRegValue& value : key.m_values) {
    out += value.m_name.empty() ? std::u16string(u"@") : Quote(value.m_name);
    out += u'=';
    if (IsPlainString(value)) {
      std::u16string text;
      for (size_t k = 0; k + 2 < value.m_data.size(); k += 2)
        text += static_cast<char16_t>(value.m_data[k] | (value.m_data[k + 1] << 8));
      out += Quote(text);
    } else if (value.m_type == REG_DWORD && value.m_data.size() == 4) {
      char hex[16];
      uint32_t number = value.m_data[0] | (value.m_data[1] << 8) | (value.m_data[2] << 16) |
                        (static_cast<uint32_t>(value.m_data[3]) << 24);
      snprintf(hex, sizeof hex, "dword:%08x", number);
      for (const char* c = hex; *c; ++c) out += static_cast<char16_t>(*c);
    } else {
      std::u16string prefix = u"hex:";
      if (value.m_type != REG_BINARY) {
        char hex[24];
        snprintf(hex, sizeof hex, "hex(%x):", value.m_type);
        prefix.clear();
        for (const char* c = hex; *c; ++c) prefix += static_cast<char16_t>(*c);
      }
      AppendHex(out, prefix, value.m_data);
    }
    out += u"\r\n";
  }
  for (const auto& [folded, child] : key.m_keys) FormatKey(*child, path + u"\\" + child->m_name, out);
}

bool SplitLines(const void* data, size_t size, std::vector<std::u16string>& lines, std::string& error) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::u16string text;
  // The byte-order mark FF FE selects UTF-16 with the low byte first; anything else is read as
  // UTF-8, with or without its own mark.
  if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    if (size % 2 != 0) {
      error = "the UTF-16 text has an odd number of bytes";
      return false;
    }
    for (size_t k = 2; k < size; k += 2) text += static_cast<char16_t>(bytes[k] | (bytes[k + 1] << 8));
  } else {
    size_t skip = (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) ? 3 : 0;
    if (!qvp::utf::ToUtf16(reinterpret_cast<const char*>(bytes) + skip, size - skip, text)) {
      error = "the text is neither UTF-16 with a byte-order mark nor UTF-8";
      return false;
    }
  }
  if (text.find(u'\0') != std::u16string::npos) {
    error = "the text holds a NUL character";
    return false;
  }
  size_t start = 0;
  // The comparison includes the end of the text, so "a\r\n" gives "a" and an empty line, and empty
  // text gives one empty line.
  while (start <= text.size()) {
    size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    size_t stop = (end > start && text[end - 1] == u'\r') ? end - 1 : end;
    lines.push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return true;
}

}  // namespace

bool ParseRegFile(const void* data, size_t size, CRegKey& root, std::string& error) {
  std::vector<std::u16string> lines;
  if (!SplitLines(data, size, lines, error)) return false;
  // Parsing goes into a separate root, so a file refused halfway leaves the caller's tree
  // unchanged.
  CRegKey parsed;
  parsed.m_name = root.m_name;
  if (!CParser(std::move(lines), parsed).Run(error)) return false;
  root.m_name = parsed.m_name;
  root.m_values = std::move(parsed.m_values);
  root.m_keys = std::move(parsed.m_keys);
  // The direct children still point at the local root, which ends with this function. Deeper keys
  // need nothing, because their parents were not moved in memory.
  for (auto& [folded, child] : root.m_keys) child->m_parent = &root;
  return true;
}

std::u16string FormatRegFile(const CRegKey& root) {
  std::u16string out = kHeader;
  out += u"\r\n";
  if (!root.m_name.empty()) FormatKey(root, root.m_name, out);  // a file without keys names no hive
  out += u"\r\n";
  return out;
}

}  // namespace qvp::reg
