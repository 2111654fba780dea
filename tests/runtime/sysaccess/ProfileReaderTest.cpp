/*
 * Tests reading values and whole sections from ini files by section and key. Each test writes
 * small files into a temporary folder and reads them back, comparing text, returned length and the
 * default given on failure. The cases fix the odd rules that callers depend on, such as section
 * names matched as prefixes, the accepted encodings and line ends, and what happens when the
 * buffer is too small.
 */
#include "SysAccessTestSupport.h"
#include "qvProfileReader.h"
#include "qvWString.h"

namespace {

// Size may be at most 64, the length of the buffer. The buffer starts with an x, so a call that
// wrote nothing would not look like an empty result.
qv::WString Read(const qv::WString& file, const WCHAR* section, const WCHAR* key, DWORD size = 64,
                 size_t* length = nullptr) {
  WCHAR out[64] = {TEXT('x')};
  size_t n = qv::ReadProfileString(section, key, TEXT("dflt"), out, size, file.c_str());
  if (length) *length = n;
  return out;
}

// The section isolation-old stands before Isolation on purpose, to show which one a prefix finds.
// The last line has no line end, so reading up to the end of the file is covered too.
const char kIsolate[] =
    "; comment\r\n"
    "[isolation-old]\r\n"
    "silo=old\r\n"
    "[Isolation]\r\n"
    "  silo = {value}  \r\n"
    "eq=a=b\r\n"
    "semi=;kept\r\n"
    "# silo=commented\r\n"
    "empty=\r\n"
    "Native64=10\r\n"
    "[other]\r\n"
    "later=1\r\n"
    "[last]\r\n"
    "tail=the whole value on the last line";

}  // namespace

using ProfileReader = CTempFolder;

TEST_F(ProfileReader, ReadsValuesByTheSystemsRules) {
  // The same text must read alike as single bytes and as UTF-16.
  for (const std::string& bytes : {std::string(kIsolate), Utf16Le(kIsolate)}) {
    qv::WString file = Write("isolate.ini", bytes);
    // Prefix matching: the first header that begins with the name wins.
    EXPECT_EQ(Read(file, TEXT("isolation"), TEXT("silo")), TEXT("old"));
    // The section may be given with its brackets, and case matters neither there nor in the key.
    EXPECT_EQ(Read(file, TEXT("[Isolation]"), TEXT("SILO")), TEXT("old"));
    EXPECT_EQ(Read(file, TEXT("Isolation-"), TEXT("silo")), TEXT("old"));
    EXPECT_EQ(Read(file, TEXT("isolationX"), TEXT("silo")), TEXT("dflt"));
    EXPECT_EQ(Read(file, TEXT("Isolation "), TEXT("eq")), TEXT("dflt"));  // isolation-old comes first and has none
    EXPECT_EQ(Read(file, TEXT("other"), TEXT("later")), TEXT("1"));
    EXPECT_EQ(Read(file, TEXT("other"), TEXT("silo")), TEXT("dflt"));
    EXPECT_EQ(Read(file, TEXT("last"), TEXT("tail")), TEXT("the whole value on the last line"));
  }
  // Cuts off everything before [Isolation], so that the prefix now leads to this section and its
  // own entries can be read.
  qv::WString file = Write("plain.ini", std::string(kIsolate).substr(std::string(kIsolate).find("[Isolation]")));
  EXPECT_EQ(Read(file, TEXT("isolation"), TEXT("silo")), TEXT("{value}"));
  EXPECT_EQ(Read(file, TEXT("isolation"), TEXT("eq")), TEXT("a=b"));
  EXPECT_EQ(Read(file, TEXT("isolation"), TEXT("semi")), TEXT(";kept"));
  // A key with nothing after the equals sign counts as missing.
  EXPECT_EQ(Read(file, TEXT("isolation"), TEXT("empty")), TEXT("dflt"));
  EXPECT_EQ(Read(file, TEXT("isolation"), TEXT("missing")), TEXT("dflt"));
  size_t length = 0;
  // A size of 2 holds one character and the terminator, so 10 is cut to 1; a size of 1 holds the
  // terminator alone.
  EXPECT_EQ(Read(file, TEXT("isolation"), TEXT("Native64"), 2, &length), TEXT("1"));
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(Read(file, TEXT("isolation"), TEXT("silo"), 1, &length), TEXT(""));
  EXPECT_EQ(length, 0u);
}

TEST_F(ProfileReader, FilesThatCannotBeReadGiveTheDefault) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"lf.ini", "[isolation]\nsilo=x\n"},
      {"nocrlf.ini", "[isolation]"},
      {"header-last.ini", "[a]\r\nk=1\r\n[isolation]"},
      {"nomark.ini", Utf16Le("[isolation]\r\nsilo=x\r\n", false)},
      {"badutf8.ini", "[isolation]\r\nsilo=\xC3\x28\r\n"},
      {"empty.ini", ""},
      {"noequals.ini", "[isolation]\r\nsilo\r\nsilo=x\r\n"},
  };
  // Each file breaks one rule: lines must end in CR LF, also after the header, UTF-16 needs its
  // byte order mark and UTF-8 must be valid. In noequals.ini the bare line silo comes first and
  // hides the good entry after it.
  for (const Case& c : cases)
    EXPECT_EQ(Read(Write(c.name, c.bytes), TEXT("isolation"), TEXT("silo")), TEXT("dflt")) << c.name;
  EXPECT_EQ(Read(Wide(m_folder + "/none.ini"), TEXT("isolation"), TEXT("silo")), TEXT("dflt"));
  WCHAR out[4] = {TEXT('x')};
  // With a size of 0 not even a terminator is written, so the x stays.
  EXPECT_EQ(qv::ReadProfileString(TEXT("a"), TEXT("b"), TEXT("d"), out, 0, TEXT("/none")), 0u);
  EXPECT_EQ(out[0], TEXT('x'));
  EXPECT_EQ(qv::ReadProfileString(TEXT("a"), TEXT("b"), nullptr, out, 4, TEXT("/none")), 0u);
  EXPECT_EQ(out[0], 0);
}

TEST_F(ProfileReader, ListsTheEntriesOfASection) {
  qv::WString file = Write("list.ini", "[s]\r\na = 1\r\nlone\r\nb=2\r\n[t]\r\nc=3\r\n");
  WCHAR out[64];
  size_t n = qv::ReadProfileString(TEXT("s"), nullptr, TEXT("d"), out, 64, file.c_str());
  // a=1, lone and b=2 take 4, 5 and 4 characters with their terminators, 13 in all. Blanks around
  // the equals sign are dropped, and a line without one is listed as it is.
  EXPECT_EQ(n, 13u);  // without the last of the two final terminators
  EXPECT_EQ(qv::WString(out, n + 1), qv::WString(TEXT("a=1\0lone\0b=2\0\0"), 14));
  // After a=1 and its terminator only 2 of the 6 places are left. The next entry needs 5, so it is
  // left out whole and the list is closed with zeros.
  n = qv::ReadProfileString(TEXT("s"), nullptr, TEXT("d"), out, 6, file.c_str());
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(qv::WString(out, 6), qv::WString(TEXT("a=1\0\0\0"), 6));
  // A listing does not fall back on the default: a missing section gives an empty buffer.
  EXPECT_EQ(qv::ReadProfileString(TEXT("none"), nullptr, TEXT("d"), out, 64, file.c_str()), 0u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(qv::ReadProfileString(TEXT("s"), nullptr, TEXT("d"), out, 1, file.c_str()), 0u);
}

// When the text is all blanks the last one stays, and an empty text gives null, which callers have
// to expect.
TEST(ProfileReaderText, TrimLeadingBlanksKeepsTheLastCharacter) {
  WCHAR text[] = TEXT(" \t x");
  EXPECT_EQ(qv::WString(qv::TrimLeadingBlanks(text)), TEXT("x"));
  WCHAR blanks[] = TEXT("   ");
  EXPECT_EQ(qv::WString(qv::TrimLeadingBlanks(blanks)), TEXT(" "));
  WCHAR empty[] = TEXT("");
  EXPECT_EQ(qv::TrimLeadingBlanks(empty), nullptr);
}
