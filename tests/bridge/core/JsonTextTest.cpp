/*
 * Tests the JSON reader and writer and the UTF-8 decoder. ParseMessage accepts only strict objects
 * and arrays, while ParseDocument takes any root up to a size bound; a refused text leaves the
 * value null. Write has to produce what jsoncpp's compact writer produces plus a line feed, so the
 * broader writer tests compare against Json::writeString instead of fixed text. The decoder test
 * checks that the result lands in the buffer which the target string already owns.
 */
#include "JsonText.h"
#include "Utf8Text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>
#include "qvWString.h"

namespace {

// The depth counts every array, the innermost included: Nested(3) is [[[]]].
std::string Nested(unsigned depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The text is a std::string and not a char pointer, so that a case can contain zero bytes.
struct ParseCase {
  const char* name;
  std::string text;
  HRESULT expected;
};

TEST(JsonTextTest, MessageReaderAcceptsOnlyStrictObjectsAndArrays) {
  // The zero-byte cases state their lengths because a literal would otherwise end at the zero and
  // pass as valid. The object alone is 7 bytes, so 8 takes in the zero and 12 takes in "junk" as
  // well.
  const ParseCase cases[] = {
      {"object", R"({"messageName":"x","windowId":5})", S_OK},
      {"array", "[1,2,3]", S_OK},
      {"surrounding white space", " \n{\"a\":1}\t ", S_OK},
      {"number root", "5", E_FAIL},
      {"string root", "\"text\"", E_FAIL},
      {"null root", "null", E_FAIL},
      {"empty text", "", E_FAIL},
      {"line comment", "{\"a\":1}// c", E_FAIL},
      {"block comment", "{/* c */\"a\":1}", E_FAIL},
      {"comment between members", "{\"a\":1,/**/\"b\":2}", E_FAIL},
      {"slashes inside a string", R"({"u":"http://x/y","q":"a\"/b"})", S_OK},
      {"text after the value", "{\"a\":1}x", E_FAIL},
      {"second value", "{\"a\":1}{\"b\":2}", E_FAIL},
      {"duplicate key", R"({"a":1,"a":2})", E_FAIL},
      {"trailing comma", "{\"a\":1,}", E_FAIL},
      {"single quotes", "{'a':1}", E_FAIL},
      {"not a number", "[NaN]", E_FAIL},
      {"dropped placeholder", "[1,,2]", E_FAIL},
      {"numeric key", "{1:2}", E_FAIL},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", E_FAIL},
      {"unterminated", "{\"a\":", E_FAIL},
      {"64 levels", Nested(JsonText::MAX_DEPTH), S_OK},
      {"65 levels", Nested(JsonText::MAX_DEPTH + 1), E_FAIL},
      {"100000 levels", Nested(100000), E_FAIL},
      {"zero byte after the value", std::string("{\"a\":1}\0", 8), E_FAIL},
      {"zero byte then text", std::string("{\"a\":1}\0junk", 12), E_FAIL},
  };
  for (const auto& c : cases) {
    // Starts as 7, so a refusal has to reset the value to null and cannot just leave it alone.
    Json::Value value(7);
    EXPECT_EQ(JsonText::ParseMessage(c.text, value), c.expected) << c.name;
    if (c.expected != S_OK) {
      EXPECT_TRUE(value.isNull()) << c.name;
    }
  }
}

TEST(JsonTextTest, MessageReaderKeepsValuesAndUtf8) {
  Json::Value value;
  ASSERT_EQ(JsonText::ParseMessage(R"({"n":18446744073709551615,"s":"\u00e9\ud83d\ude00","t":true})", value), S_OK);
  EXPECT_TRUE(value["n"].isUInt64());
  EXPECT_EQ(value["s"].asString(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_TRUE(value["t"].asBool());
}

// Readers are kept from one parse to the next and shared by the threads that parse.
TEST(JsonTextTest, EachParseStartsAfreshWhateverTheOneBeforeItAndTheOtherThreadsDo) {
  Json::Value value;
  // The three texts leave a reader in different states: refused for its depth, cut off inside open
  // containers, and finished normally.
  for (const std::string& before : {Nested(100000), std::string(R"({"a":[1,2,{"b":)"), std::string("[1]")}) {
    (void)JsonText::ParseMessage(before, value);
    ASSERT_EQ(JsonText::ParseMessage(R"({"c":3})", value), S_OK) << before.substr(0, 20);
    EXPECT_EQ(value.size(), 1u);
    EXPECT_EQ(value["c"], 3);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int k = 0; k < 200; ++k) {
        Json::Value mine;
        const std::string text = "{\"t\":" + std::to_string(t) + ",\"k\":[" + std::to_string(k) + "]}";
        // Every third round parses a text that is too deep, so failed parses mix with good ones
        // across the threads. Only the good rounds are checked, and mistakes are counted for one
        // check after the join.
        if (FAILED(JsonText::ParseMessage(k % 3 == 0 ? Nested(JsonText::MAX_DEPTH + 1) : text, mine)) && k % 3 != 0)
          ++wrong;
        if (k % 3 != 0 && (mine["t"] != t || mine["k"][0] != k)) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(JsonTextTest, DocumentReaderTakesAnyRootWithinItsBound) {
  Json::Value value;
  EXPECT_EQ(JsonText::ParseDocument("5", value), S_OK);
  EXPECT_EQ(value.asInt(), 5);
  EXPECT_EQ(JsonText::ParseDocument("\"s\"", value), S_OK);
  EXPECT_EQ(JsonText::ParseDocument("{\"a\":1}// c", value), E_FAIL);
  EXPECT_EQ(JsonText::ParseDocument(R"({"a":1,"a":1})", value), E_FAIL);
  EXPECT_EQ(JsonText::ParseDocument(Nested(JsonText::MAX_DEPTH + 1), value), E_FAIL);

  // Two quotes and MAX_DOCUMENT_BYTES - 2 letters hit the bound exactly and pass. One more byte,
  // even a blank after the value, is refused with E_INVALIDARG, where bad syntax gives E_FAIL.
  std::string big = "\"" + std::string(JsonText::MAX_DOCUMENT_BYTES - 2, 'a') + "\"";
  EXPECT_EQ(JsonText::ParseDocument(big, value), S_OK);
  big.push_back(' ');
  EXPECT_EQ(JsonText::ParseDocument(big, value), E_INVALIDARG);
  EXPECT_TRUE(value.isNull());
}

TEST(JsonTextTest, WriterIsCompactSortedAndEndsWithLineFeed) {
  Json::Value reply(Json::objectValue);
  // The members are set in the order callerId, windowId, tabId but written sorted by name, so the
  // order of assignment does not affect the text.
  reply["callerId"] = "TabReplaced";
  reply["windowId"] = 5;
  reply["tabId"] = 9;
  std::string text;
  ASSERT_EQ(JsonText::Write(reply, text), S_OK);
  EXPECT_EQ(text, "{\"callerId\":\"TabReplaced\",\"tabId\":9,\"windowId\":5}\n");

  Json::Value nested(Json::objectValue);
  nested["list"].append(1);
  nested["list"].append(Json::Value(Json::objectValue));
  nested["e"] = true;
  ASSERT_EQ(JsonText::Write(nested, text), S_OK);
  EXPECT_EQ(text, "{\"e\":true,\"list\":[1,{}]}\n");

  // What the writer produces, the reader takes back unchanged.
  Json::Value back;
  ASSERT_EQ(JsonText::ParseMessage(text, back), S_OK);
  EXPECT_EQ(back, nested);
}

// The writer's text is jsoncpp's compact text, also where that takes escapes, reals and odd
// UTF-8: the extension and the native host read it as they always have.
TEST(JsonTextTest, WriterGivesTheTextOfJsoncppsCompactWriter) {
  // The reference writer. An empty indentation makes jsoncpp leave out line breaks and blanks.
  Json::StreamWriterBuilder builder;
  builder.settings_["indentation"] = "";
  builder.settings_["commentStyle"] = "None";
  Json::Value texts(Json::objectValue);
  // Covers escapes, control characters, valid UTF-8 and broken sequences. For the broken ones the
  // test has no opinion of its own on the right output; it only demands the same as jsoncpp.
  const std::string odd[] = {"plain",
                             "quote \"",
                             "back\\slash",
                             "\b\f\n\r\t\x01\x1f\x7f",
                             "/slash/",
                             "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                             "cut \xE2\x82",
                             "lone \x80 \xFF",
                             "surrogate \xED\xA0\x80",
                             "overlong \xC0\xAF",
                             ""};
  for (const std::string& text : odd) {
    texts["v"].append(text);
    texts[text] = text;  // as a member name too
  }
  Json::Value numbers(Json::arrayValue);
  // Negative zero, NaN and the infinities are included because JSON has no number form for the
  // last two kinds and a hand-made formatter easily differs on all of them.
  for (double real : {0.0, -0.0, 1.0, 0.1, 1e300, -2.5e-7, 123456789012345678.0, std::nan(""), HUGE_VAL, -HUGE_VAL})
    numbers.append(real);
  for (Json::Int64 whole : {Json::Int64(0), Json::Int64(-1), std::numeric_limits<Json::Int64>::min()})
    numbers.append(whole);
  numbers.append(std::numeric_limits<Json::UInt64>::max());
  Json::Value nested(Json::objectValue);
  nested["z"]["y"] = Json::Value(Json::arrayValue);
  nested["z"]["x"] = Json::Value(Json::objectValue);
  nested["a"].append(Json::Value());
  nested["a"].append(false);
  nested["a"].append(numbers);
  // A capital B sorts before a and z in byte order, so a writer that sorted without regard to case
  // would show up here.
  nested["B"] = texts;
  // A text with a NUL anywhere in the value.
  Json::Value withNul(Json::arrayValue);
  withNul.append(texts);
  // The length is 3 + 1 + 6 = 10 bytes; without it the string would end at the zero.
  withNul.append(std::string("nul\0inside", 10));
  for (const Json::Value& value :
       {nested, texts, numbers, withNul, Json::Value("top"), Json::Value(Json::arrayValue)}) {
    std::string text;
    ASSERT_EQ(JsonText::Write(value, text), S_OK);
    EXPECT_EQ(text, Json::writeString(builder, value) + "\n");
  }
}

// Long texts go by words and blocks of plain bytes: whatever byte ends a run, where in the word or
// block it stands and whatever follows it, the text stays jsoncpp's.
TEST(JsonTextTest, WriterKeepsJsoncppsTextWhereverALongTextsRunEnds) {
  Json::StreamWriterBuilder builder;
  builder.settings_["indentation"] = "";
  builder.settings_["commentStyle"] = "None";
  const std::string odd[] = {"\"",
                             "\\",
                             "\n",
                             "\x01",
                             "\x1f",
                             "\x7f",
                             "\xC3\xA9",
                             "\xE2\x82",
                             "\x80",
                             "\xF0\x9F\x98\x80",
                             std::string("\0", 1)};
  constexpr size_t LENGTH = 75;  // two blocks past a word, and a tail
  for (const std::string& special : odd) {
    for (size_t at = 0; at < LENGTH; ++at) {
      std::string text(LENGTH, 'a');
      // Changing letters, unlike a single repeated one, reveal a block that was copied twice or to
      // the wrong place.
      for (size_t k = 0; k < LENGTH; ++k) text[k] = static_cast<char>('A' + k % 26);
      // One byte gives way to the whole sequence, so a four-byte character makes the text 78 bytes
      // long and shifts all that follows it.
      text.replace(at, 1, special);
      Json::Value value(Json::objectValue);
      // Used as both name and value, so that the writer is tested on each.
      value[text] = text;
      Json::Value twice = value;
      twice["b"] = text + text;  // and runs that start after one
      for (const Json::Value& v : {value, twice}) {
        std::string written;
        ASSERT_EQ(JsonText::Write(v, written), S_OK);
        // An ASSERT, so the first difference ends the test instead of repeating through up to 1650
        // comparisons (11 sequences, 75 positions, 2 values).
        ASSERT_EQ(written, Json::writeString(builder, v) + "\n") << "byte " << at << " of " << special.size();
      }
    }
  }
}

// Clear text is decoded straight into the string that is wiped later: a string with room keeps its
// buffer, so no copy of the text is left anywhere else.
TEST(Utf8TextTest, DecodingIntoAStringReplacesItsTextInPlace) {
  // An invalid byte becomes U+FFFD and the text before it is kept, so decoding does not fail as a
  // whole.
  const struct {
    const char* name;
    std::string utf8;
    qv::WString wide;
  } cases[] = {
      {"short", "pw1", TEXT("pw1")},
      {"long", "a password longer than a string holds inline", TEXT("a password longer than a string holds inline")},
      {"non-ASCII", "\xC3\xA9\xF0\x9F\x98\x80", TEXT("\u00e9\U0001F600")},
      {"invalid byte", "a\xFF", TEXT("a\uFFFD")},
      {"empty", "", TEXT("")},
  };
  for (const auto& c : cases) {
    qv::WString wide = TEXT("previous text");
    // Room for 64 characters exceeds every case, so no growth is needed and an unchanged data
    // pointer proves that the buffer was reused. The old text is longer than some results, which
    // would expose leftovers.
    wide.reserve(64);
    const WCHAR* const buffer = wide.data();
    Utf8Text::ToWide(c.utf8, wide);
    EXPECT_EQ(wide, c.wide) << c.name;
    EXPECT_EQ(wide.data(), buffer) << c.name;
    // The form that returns a new string must agree with the one that decodes in place.
    EXPECT_EQ(Utf8Text::ToWide(c.utf8), c.wide) << c.name;
  }
}

}  // namespace
