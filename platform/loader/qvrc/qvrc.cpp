// Build-time resource writer: turns a resource list into the resource table of a module.
//
//   qvrc <list> <out.cpp> <out.bin>
// The list has one tab-separated item a line:
//   fileversion a.b.c.d | productversion a.b.c.d | filetype DLL|APP | language 0409 | codepage 04b0
//   string <version field> <text>
//   resource <type> <name> <file>      type: RT_HTML, RT_RCDATA, ..., a number or a name
//   stringtable <id> <text>
// out.bin receives the table; out.cpp places it into the module as the loader expects it.
#include "../ResourceTable.h"

#include <qvplatform/nls.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Converts in two passes: the call with a null buffer measures the result so the string can be
// sized, then the second call fills it.
std::u16string Utf8ToUtf16(const std::string& text) {
  std::u16string out(qvp::Utf8ToUtf16(text.data(), text.size(), nullptr, 0), u'\0');
  qvp::Utf8ToUtf16(text.data(), text.size(), out.data(), out.size());
  return out;
}
namespace rsrc = qvp::rsrc;

// Either a number or a text, chosen by isString; the other member keeps its default and must not
// be read. BuildTable turns the choice into the entry's flags.
struct Id {
  bool isString = false;
  uint32_t number = 0;
  std::u16string text;
};

// One entry of the table before layout. The language is set late for listed resources, because the
// setting may stand anywhere in the list.
struct Resource {
  Id type, name;
  uint16_t language = 0;
  std::vector<uint8_t> data;
};

// Ends the tool with exit code 1. Being noreturn, it lets callers go on as if the check had
// passed.
[[noreturn]] void Fail(const std::string& message) {
  std::cerr << "qvrc: " << message << "\n";
  exit(1);
}

// An empty string is not a number, so std::stoul is not handed a token without digits.
bool IsNumber(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// Tries a predefined type name first, then digits, then a text name. The predefined names count
// only for types: RT_HTML as a type becomes 23, while as a resource name it stays text.
Id ParseId(const std::string& token, bool isType) {
  static const std::map<std::string, uint32_t> types = {
      {"RT_CURSOR", 1},      {"RT_BITMAP", 2},     {"RT_ICON", 3},          {"RT_MENU", 4},
      {"RT_DIALOG", 5},      {"RT_STRING", 6},     {"RT_FONTDIR", 7},       {"RT_FONT", 8},
      {"RT_ACCELERATOR", 9}, {"RT_RCDATA", 10},    {"RT_MESSAGETABLE", 11}, {"RT_GROUP_CURSOR", 12},
      {"RT_GROUP_ICON", 14}, {"RT_VERSION", 16},   {"RT_DLGINCLUDE", 17},   {"RT_PLUGPLAY", 19},
      {"RT_VXD", 20},        {"RT_ANICURSOR", 21}, {"RT_ANIICON", 22},      {"RT_HTML", 23},
      {"RT_MANIFEST", 24}};
  Id id;
  auto known = types.find(token);
  if (isType && known != types.end()) {
    id.number = known->second;
  } else if (IsNumber(token)) {
    id.number = static_cast<uint32_t>(std::stoul(token));
    if (id.number == 0 || id.number > 0xFFFF) Fail("resource number out of range: " + token);
  } else {
    // The limit counts UTF-8 bytes. UTF-16 never needs more units than that, so the converted name
    // also fits the 16-bit length that BuildTable stores.
    if (token.empty() || token.size() > 255) Fail("bad resource name: '" + token + "'");
    id.isString = true;
    id.text = Utf8ToUtf16(token);
  }
  return id;
}

// Writes the low byte first whatever the host's byte order: 0x0409 becomes 09 04. Put32 builds on
// it and keeps the same order.
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v));
  Put16(b, static_cast<uint16_t>(v >> 16));
}
// Overwrites two bytes that are already there, which is how EndNode fills in a length that was
// unknown when the node began.
void Set16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Aligns relative to the start of the vector, so the vector itself must later land on a multiple
// of 4 for the padding to hold.
void Pad4(std::vector<uint8_t>& b) {
  while (b.size() % 4) b.push_back(0);
}
void PutText(std::vector<uint8_t>& b, const std::u16string& s) {
  for (char16_t c : s) Put16(b, c);
  Put16(b, 0);
}

// One version node {length, value length, type, key, pad, value, pad, children}; End fixes its length.
size_t BeginNode(std::vector<uint8_t>& b, const std::u16string& key, uint16_t type, uint16_t valueLength,
                 const std::vector<uint8_t>& value) {
  // Padding comes before start is taken, so these bytes count towards the enclosing node and not
  // towards this one or its finished sibling.
  Pad4(b);
  size_t start = b.size();
  // Placeholder for the length, which EndNode overwrites once the children are in.
  Put16(b, 0);
  Put16(b, valueLength);
  Put16(b, type);
  PutText(b, key);
  Pad4(b);
  b.insert(b.end(), value.begin(), value.end());
  return start;
}
// Measures from start to the current end of the buffer. It must therefore run after the node's
// last child is written and before the next sibling begins. The length field has 16 bits, hence
// the limit.
void EndNode(std::vector<uint8_t>& b, size_t start) {
  if (b.size() - start > 0xFFFF) Fail("version information too long");
  Set16(b, start, static_cast<uint16_t>(b.size() - start));
}

void ParseVersion(const std::string& text, uint32_t& ms, uint32_t& ls) {
  unsigned v[4] = {0, 0, 0, 0};
  int n = sscanf(text.c_str(), "%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3]);
  if (n < 1) Fail("bad version: " + text);
  for (unsigned part : v)
    if (part > 0xFFFF) Fail("version part above 65535: " + text);
  ms = (v[0] << 16) | v[1];
  ls = (v[2] << 16) | v[3];
}

// Builds the nested version block in one buffer: the root with its fixed binary part, then
// StringFileInfo with one string table, then VarFileInfo with the translation. Nodes are closed
// from the inside out, so each length covers its children.
std::vector<uint8_t> VersionResource(const std::map<std::string, std::string>& settings,
                                     const std::vector<std::pair<std::string, std::string>>& strings, uint16_t language,
                                     uint16_t codePage) {
  uint32_t fileMs = 0, fileLs = 0, productMs = 0, productLs = 0;
  auto file = settings.find("fileversion"), product = settings.find("productversion");
  if (file != settings.end()) ParseVersion(file->second, fileMs, fileLs);
  if (product != settings.end()) ParseVersion(product->second, productMs, productLs);
  auto type = settings.find("filetype");
  // A missing filetype counts as DLL. A value other than DLL or APP gives 0 and is not refused.
  uint32_t fileType = type == settings.end() || type->second == "DLL" ? 2 : type->second == "APP" ? 1 : 0;
  std::vector<uint8_t> fixed;
  for (uint32_t v :
       {0xFEEF04BDu, 0x00010000u, fileMs, fileLs, productMs, productLs, 0x3Fu, 0u, 0x00040004u, fileType, 0u, 0u, 0u})
    Put32(fixed, v);

  std::vector<std::pair<std::string, std::string>> all = strings;
  // Strings given in the list win; the numeric settings only supply FileVersion and ProductVersion
  // when the list has no string under that exact key.
  auto has = [&all](const char* key) {
    for (auto& s : all)
      if (s.first == key) return true;
    return false;
  };
  if (!has("FileVersion") && file != settings.end()) all.emplace_back("FileVersion", file->second);
  if (!has("ProductVersion") && product != settings.end()) all.emplace_back("ProductVersion", product->second);

  std::vector<uint8_t> b;
  size_t root = BeginNode(b, u"VS_VERSION_INFO", 0, static_cast<uint16_t>(fixed.size()), fixed);
  size_t sfi = BeginNode(b, u"StringFileInfo", 1, 0, {});
  char tableKey[16];
  // The table's key is language and code page as eight hex digits, such as "040904b0" for the
  // defaults. The Translation value below carries the same pair in binary.
  snprintf(tableKey, sizeof(tableKey), "%04x%04x", language, codePage);
  size_t table = BeginNode(b, Utf8ToUtf16(tableKey), 1, 0, {});
  for (auto& [key, text] : all) {
    std::u16string value = Utf8ToUtf16(text);
    std::vector<uint8_t> bytes;
    PutText(bytes, value);
    size_t node = BeginNode(b, Utf8ToUtf16(key), 1, static_cast<uint16_t>(value.size() + 1), bytes);
    EndNode(b, node);
  }
  EndNode(b, table);
  EndNode(b, sfi);
  size_t vfi = BeginNode(b, u"VarFileInfo", 1, 0, {});
  std::vector<uint8_t> translation;
  Put16(translation, language);
  Put16(translation, codePage);
  size_t var = BeginNode(b, u"Translation", 0, 4, translation);
  EndNode(b, var);
  EndNode(b, vfi);
  EndNode(b, root);
  return b;
}

// An unreadable file ends the tool, whereas an empty one yields an empty resource.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Lays the table out as header, entries, strings, data. Offsets count from the start of the table,
// so the entry count has to be final before the first offset is worked out.
std::vector<uint8_t> BuildTable(const std::vector<Resource>& resources) {
  std::vector<uint8_t> strings, data;
  // Relies on HEADER_SIZE and ENTRY_SIZE matching the fields written further down, 16 bytes for
  // the header and 24 for an entry. A field added there without changing the constants would shift
  // every offset.
  const uint32_t stringsAt = rsrc::HEADER_SIZE + rsrc::ENTRY_SIZE * static_cast<uint32_t>(resources.size());
  std::vector<rsrc::Entry> entries;
  auto addString = [&](const std::u16string& s) {
    uint32_t at = stringsAt + static_cast<uint32_t>(strings.size());
    // The stored length leaves out the terminator that PutText adds after the text.
    Put16(strings, static_cast<uint16_t>(s.size()));
    PutText(strings, s);
    return at;
  };
  for (const Resource& r : resources) {
    rsrc::Entry e{};
    e.language = r.language;
    // The field holds either the number itself or the offset of a string. Only the flags tell a
    // reader which, so the two must be set together.
    e.type = r.type.isString ? addString(r.type.text) : r.type.number;
    e.name = r.name.isString ? addString(r.name.text) : r.name.number;
    e.flags = static_cast<uint16_t>((r.type.isString ? rsrc::FLAG_TYPE_IS_STRING : 0) |
                                    (r.name.isString ? rsrc::FLAG_NAME_IS_STRING : 0));
    entries.push_back(e);
  }
  // The strings must be complete and padded before dataAt is taken, as the data begins right
  // behind them.
  Pad4(strings);
  const uint32_t dataAt = stringsAt + static_cast<uint32_t>(strings.size());
  for (size_t i = 0; i < resources.size(); ++i) {
    // Each resource starts on a multiple of 4, but dataSize keeps the real size: after a resource
    // of 5 bytes the next one begins 8 bytes further on.
    Pad4(data);
    entries[i].dataOffset = dataAt + static_cast<uint32_t>(data.size());
    entries[i].dataSize = static_cast<uint32_t>(resources[i].data.size());
    data.insert(data.end(), resources[i].data.begin(), resources[i].data.end());
  }
  Pad4(data);
  std::vector<uint8_t> table;
  // Summed in 64 bits, so a table too big for the 32-bit offsets is caught here instead of
  // wrapping to a small total.
  uint64_t total = static_cast<uint64_t>(dataAt) + data.size();
  if (total > 0x7FFFFFFF) Fail("resources too large");
  for (uint32_t v :
       {rsrc::TABLE_MAGIC, rsrc::TABLE_VERSION, static_cast<uint32_t>(entries.size()), static_cast<uint32_t>(total)})
    Put32(table, v);
  for (const rsrc::Entry& e : entries) {
    Put32(table, e.type);
    Put32(table, e.name);
    Put16(table, e.language);
    Put16(table, e.flags);
    Put32(table, e.dataOffset);
    Put32(table, e.dataSize);
    Put32(table, 0);
  }
  table.insert(table.end(), strings.begin(), strings.end());
  table.insert(table.end(), data.begin(), data.end());
  return table;
}

// Escapes for two readers, the C++ compiler and then the assembler. A quote is written as three
// backslashes and the quote; the compiler leaves one backslash and the quote, and the assembler
// reads a plain quote.
std::string AsmQuoted(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += "\\\\\\";
    out += c;
  }
  return out;
}

}  // namespace

// Collects the whole list first, then adds the version and string table resources, then writes the
// table and the source that includes it.
int main(int argc, char** argv) {
  if (argc != 4) Fail("usage: qvrc <list> <out.cpp> <out.bin>");
  std::ifstream list(argv[1]);
  if (!list) Fail(std::string("cannot read ") + argv[1]);
  std::map<std::string, std::string> settings;
  std::vector<std::pair<std::string, std::string>> versionStrings;
  std::vector<std::pair<uint32_t, std::u16string>> tableStrings;
  std::vector<Resource> resources;
  std::string line;
  while (std::getline(list, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    // A trailing tab yields no empty last field, which is why the string and stringtable items
    // accept two fields and take the text as empty.
    for (std::string part; std::getline(ss, part, '\t');) f.push_back(part);
    const std::string& kind = f[0];
    if (f.size() == 2 && (kind == "fileversion" || kind == "productversion" || kind == "filetype" ||
                          kind == "language" || kind == "codepage")) {
      // A setting given twice keeps its last value.
      settings[kind] = f[1];
    } else if (kind == "string" && f.size() >= 2) {
      versionStrings.emplace_back(f[1], f.size() > 2 ? f[2] : "");
    } else if (kind == "stringtable" && f.size() >= 2 && IsNumber(f[1]) && std::stoul(f[1]) <= 0xFFFF) {
      tableStrings.emplace_back(static_cast<uint32_t>(std::stoul(f[1])), Utf8ToUtf16(f.size() > 2 ? f[2] : ""));
    } else if (kind == "resource" && f.size() == 4) {
      resources.push_back({ParseId(f[1], true), ParseId(f[2], false), 0, ReadFile(f[3])});
    } else {
      Fail("bad line: " + line);
    }
  }
  uint16_t language =
      static_cast<uint16_t>(std::stoul(settings.count("language") ? settings["language"] : "0409", nullptr, 16));
  uint16_t codePage =
      static_cast<uint16_t>(std::stoul(settings.count("codepage") ? settings["codepage"] : "04b0", nullptr, 16));
  // Done after the whole list is read, so one language applies to all resources wherever its line
  // stands.
  for (Resource& r : resources) r.language = language;
  if (settings.count("fileversion") || settings.count("productversion") || !versionStrings.empty()) {
    Resource version{ParseId("RT_VERSION", true), ParseId("1", false), language,
                     VersionResource(settings, versionStrings, language, codePage)};
    resources.insert(resources.begin(), std::move(version));
  }
  std::map<uint32_t, std::vector<std::u16string>> blocks;
  for (auto& [id, text] : tableStrings) {
    // String tables are stored in blocks of 16, numbered from 1. Id 1000 goes to block (1000 >> 4)
    // + 1 = 63, slot 1000 & 15 = 8. An id given twice keeps the later text.
    auto& block = blocks[(id >> 4) + 1];
    block.resize(16);
    block[id & 15] = text;
  }
  for (auto& [blockId, texts] : blocks) {
    Resource r{ParseId("RT_STRING", true), ParseId(std::to_string(blockId), false), language, {}};
    for (const std::u16string& t : texts) {
      // Each slot is a length followed by its text without a terminator. Unused slots must still
      // be written, as length 0, because a string is found by counting from the block's start.
      Put16(r.data, static_cast<uint16_t>(t.size()));
      for (char16_t c : t) Put16(r.data, c);
    }
    resources.push_back(std::move(r));
  }
  std::vector<uint8_t> table = BuildTable(resources);
  {
    std::ofstream bin(argv[3], std::ios::binary | std::ios::trunc);
    bin.write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size()));
    if (!bin) Fail(std::string("cannot write ") + argv[3]);
  }
  std::ofstream cpp(argv[2], std::ios::trunc);
  // The note has name size 7 ("QVRSRC" with its terminator), the table's size, type 1, the name
  // and the table. The size is fixed here while the bytes are pulled in at assembly time, so both
  // output files must come from the same run. The "a" flag makes the section part of the loaded
  // image.
  cpp << "// Generated by qvrc: the module's resource table as an ELF note.\n"
      << "__asm__(\".pushsection .note.qvrsrc,\\\"a\\\",@note\\n\"\n"
      << "        \".balign 4\\n\"\n"
      << "        \".long 7\\n\"\n"
      << "        \".long " << table.size() << "\\n\"\n"
      << "        \".long 1\\n\"\n"
      << "        \".asciz \\\"QVRSRC\\\"\\n\"\n"
      << "        \".balign 4\\n\"\n"
      << "        \".incbin \\\"" << AsmQuoted(argv[3]) << "\\\"\\n\"\n"
      << "        \".balign 4\\n\"\n"
      << "        \".popsection\\n\");\n";
  if (!cpp) Fail(std::string("cannot write ") + argv[2]);
  return 0;
}
