// The native host's check of a frame: the one-pass scan vouches only for what the bridge's reader
// takes as an object, is sure of plain messages, and leaves every other text to the reader.
#include <gtest/gtest.h>

#include <string>

#include "JsonObjectScan.h"
#include "NativeHostFrames.h"

namespace {

// Checks three functions over one table of texts, each row holding the expected answers. The scan
// may decline a text the reader takes, but no row expects it to vouch for one the reader refuses,
// so plain true comes with taken true. The final check must give the reader's verdict whether or
// not the scan was sure. Small builders make the texts whose depth, length or number of names
// matters.
struct Case {
  const char* what;
  std::string text;
  bool plain;  // the scan is sure without the reader
  bool taken;  // the reader's verdict, and so IsExtensionMessage's
};

// The outer object counts as one container and the arrays as the rest: Nested(3) is {"a":[[]]}.
// The table uses 63 and 64 for the two sides of the scan's limit and 66 for a depth the reader
// refuses. The argument must be at least 1, since a negative count would become a huge string
// length.
std::string Nested(int containers) {
  return "{\"a\":" + std::string(containers - 1, '[') + std::string(containers - 1, ']') + "}";
}

// An object whose text has `inner` after `at` plain bytes, and as many after it.
std::string Text(size_t at, const std::string& inner) {
  // The opening takes 6 bytes, so Text(45, ...) puts inner at offset 51. Varying at moves the odd
  // byte to different offsets in a long run of plain ones.
  return "{\"a\":\"" + std::string(at, 'x') + inner + std::string(at, 'y') + "\"}";
}

std::string Names(int count, bool repeatLast) {
  std::string text = "{";
  for (int k = 0; k < count; ++k) text += "\"n" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  // Each pair above ends in a comma, so one more member must close the object. With repeatLast it
  // is n3 again, a duplicate only if count is at least 4: Names(20, true) has 21 members, the last
  // repeating the fourth.
  text += repeatLast ? "\"n3\":0}" : "\"last\":0}";
  return text;
}

}  // namespace

TEST(NativeHostFrames, TheScanVouchesOnlyForWhatTheReaderTakesAndIsSureOfPlainMessages) {
  // Raw literals keep their backslashes for the JSON reader, while ordinary ones put the bytes
  // themselves into the text. A literal with a zero byte needs its explicit length, 11 here, or
  // the string would end at that byte. 1.7e308 still fits a double and 1e309 does not, hence their
  // different verdicts.
  const Case cases[] = {
      {"a settings request",
       R"({"messageName":"qvSettingsGet","windowId":1,"key":"Dynamic\\QEL","values":[{"name":"a","value":0}]})", true,
       true},
      {"every kind of value", " {\"a\":[1,-0,2.5e+3,1E-2,true,false,null,\"\",{}],\"b\":{\"c\":[]}} \r\n", true, true},
      {"escapes and a pair of surrogates", R"({"a":"\"\\\/\b\f\n\r\t\u00FC\ud83d\ude00"})", true, true},
      {"UTF-8 of two, three and four bytes", "{\"a\":\"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"}", true,
       true},
      {"the deepest nesting the scan follows", Nested(63), true, true},
      {"numbers far from the largest double", R"({"a":[1e299,-9e298,0.5e300,1e-9999,123456789012345678901234567890]})",
       true, true},
      {"the same name in two objects", R"({"a":{"a":1},"b":{"a":2}})", true, true},
      {"many names, all different", Names(20, false), true, true},
      {"a long text with a sequence and escapes far in", Text(70, "\xE2\x82\xAC\\n\\\""), true, true},
      // The reader's to judge.
      {"a long text with a raw control character far in", Text(45, "\x01"), false, true},
      {"a long text with an invalid byte far in", Text(37, "\xFF"), false, false},
      {"a long text with a zero byte far in", Text(64, std::string(1, '\0')), false, false},
      {"a long text without its end", "{\"a\":\"" + std::string(80, 'x'), false, false},
      {"an escaped name", R"({"\u0061":1})", false, true},
      {"an escaped name that repeats another", R"({"a":1,"\u0061":2})", false, false},
      {"a lone second half of a surrogate", R"({"a":"\udc00"})", false, true},
      {"a raw control character", "{\"a\":\"\x01\"}", false, true},
      {"nesting past the scan", Nested(64), false, true},
      {"a number near the largest double", R"({"a":1.7e308})", false, true},
      {"a number past the largest double", R"({"a":1e309})", false, false},
      {"an integer past the largest double", "{\"a\":1" + std::string(400, '0') + "}", false, false},
      {"an exponent of many digits", R"({"a":1e-000001})", false, true},
      {"nesting past the reader", Nested(66), false, false},
      {"a name given twice", R"({"a":1,"b":2,"a":3})", false, false},
      {"a name given twice among many", Names(20, true), false, false},
      {"a name given twice inside", R"({"o":{"x":1,"x":1}})", false, false},
      {"an array", "[1]", false, false},
      {"a trailing comma", R"({"a":1,})", false, false},
      {"something after the object", R"({"a":1} {})", false, false},
      {"a comment", R"({"a":1/* c */})", false, false},
      {"a comment behind an escaped backslash", R"({"a":"x\\"/* c */})", false, false},
      {"a comment behind a long text with escaped quotes",
       "{\"a\":\"" + std::string(100, 'x') + "\\\"" + std::string(100, 'x') + "\\\"\"//\n}", false, false},
      {"a comment's signs inside a text behind an escaped quote", R"({"a":"\"/* c */\"","b":"//"})", true, true},
      {"an invalid byte", "{\"a\":\"\xFF\"}", false, false},
      {"an overlong form", "{\"a\":\"\xC0\xAF\"}", false, false},
      {"an encoded surrogate", "{\"a\":\"\xED\xA0\x80\"}", false, false},
      {"a sequence cut short", "{\"a\":\"\xE2\x82\"}", false, false},
      {"a zero byte", std::string("{\"a\":\"b\0c\"}", 11), false, false},
      {"an unclosed string", R"({"a":"b})", false, false},
      {"an unclosed object", R"({"a":1)", false, false},
      {"a bare word", R"({"a":yes})", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nmh::IsPlainJsonObject(c.text), c.plain) << c.what;
    EXPECT_EQ(nmh::IsReaderObject(c.text), c.taken) << c.what;
    // Compared with taken, not plain: Nested(64) must pass here although the scan declines it.
    EXPECT_EQ(nmh::IsExtensionMessage(c.text), c.taken) << c.what;
  }
}
