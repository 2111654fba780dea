#include "SysAccessTestSupport.h"
#include "qvProfileReader.h"

namespace {

std::u16string Read(const std::u16string& file, const char16_t* section, const char16_t* key, DWORD size = 64,
                    size_t* length = nullptr) {
  WCHAR out[64] = {u'x'};
  size_t n = qv::ReadProfileString(section, key, u"dflt", out, size, file.c_str());
  if (length) *length = n;
  return out;
}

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
  for (const std::string& bytes : {std::string(kIsolate), Utf16Le(kIsolate)}) {
    std::u16string file = Write("isolate.ini", bytes);
    // Prefix matching: the first header that begins with the name wins.
    EXPECT_EQ(Read(file, u"isolation", u"silo"), u"old");
    EXPECT_EQ(Read(file, u"[Isolation]", u"SILO"), u"old");
    EXPECT_EQ(Read(file, u"Isolation-", u"silo"), u"old");
    EXPECT_EQ(Read(file, u"isolationX", u"silo"), u"dflt");
    EXPECT_EQ(Read(file, u"Isolation ", u"eq"), u"dflt");  // isolation-old comes first and has none
    EXPECT_EQ(Read(file, u"other", u"later"), u"1");
    EXPECT_EQ(Read(file, u"other", u"silo"), u"dflt");
    EXPECT_EQ(Read(file, u"last", u"tail"), u"the whole value on the last line");
  }
  std::u16string file = Write("plain.ini", std::string(kIsolate).substr(std::string(kIsolate).find("[Isolation]")));
  EXPECT_EQ(Read(file, u"isolation", u"silo"), u"{value}");
  EXPECT_EQ(Read(file, u"isolation", u"eq"), u"a=b");
  EXPECT_EQ(Read(file, u"isolation", u"semi"), u";kept");
  EXPECT_EQ(Read(file, u"isolation", u"empty"), u"dflt");
  EXPECT_EQ(Read(file, u"isolation", u"missing"), u"dflt");
  size_t length = 0;
  EXPECT_EQ(Read(file, u"isolation", u"Native64", 2, &length), u"1");
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(Read(file, u"isolation", u"silo", 1, &length), u"");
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
  for (const Case& c : cases) EXPECT_EQ(Read(Write(c.name, c.bytes), u"isolation", u"silo"), u"dflt") << c.name;
  EXPECT_EQ(Read(Wide(m_folder + "/none.ini"), u"isolation", u"silo"), u"dflt");
  WCHAR out[4] = {u'x'};
  EXPECT_EQ(qv::ReadProfileString(u"a", u"b", u"d", out, 0, u"/none"), 0u);
  EXPECT_EQ(out[0], u'x');
  EXPECT_EQ(qv::ReadProfileString(u"a", u"b", nullptr, out, 4, u"/none"), 0u);
  EXPECT_EQ(out[0], 0);
}

TEST_F(ProfileReader, ListsTheEntriesOfASection) {
  std::u16string file = Write("list.ini", "[s]\r\na = 1\r\nlone\r\nb=2\r\n[t]\r\nc=3\r\n");
  WCHAR out[64];
  size_t n = qv::ReadProfileString(u"s", nullptr, u"d", out, 64, file.c_str());
  EXPECT_EQ(n, 13u);  // without the last of the two final terminators
  EXPECT_EQ(std::u16string(out, n + 1), std::u16string(u"a=1\0lone\0b=2\0\0", 14));
  n = qv::ReadProfileString(u"s", nullptr, u"d", out, 6, file.c_str());
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::u16string(out, 6), std::u16string(u"a=1\0\0\0", 6));
  EXPECT_EQ(qv::ReadProfileString(u"none", nullptr, u"d", out, 64, file.c_str()), 0u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(qv::ReadProfileString(u"s", nullptr, u"d", out, 1, file.c_str()), 0u);
}

TEST(ProfileReaderText, TrimLeadingBlanksKeepsTheLastCharacter) {
  WCHAR text[] = u" \t x";
  EXPECT_EQ(std::u16string(qv::TrimLeadingBlanks(text)), u"x");
  WCHAR blanks[] = u"   ";
  EXPECT_EQ(std::u16string(qv::TrimLeadingBlanks(blanks)), u" ");
  WCHAR empty[] = u"";
  EXPECT_EQ(qv::TrimLeadingBlanks(empty), nullptr);
}
