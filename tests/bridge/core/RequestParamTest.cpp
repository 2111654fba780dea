/*
 * Pins down which JSON values the request readers and the JsonMember helpers accept, and what they
 * turn them into. A RequestParam pairs a member name with a value that starts as the default; a
 * reader either returns true and overwrites that value, or returns false and leaves it. The
 * readers differ in strictness, so each has its own table: 7.9 is refused as a signed number but
 * read as 7 by the unsigned reader. Code that swaps one reader for another therefore changes which
 * requests get through.
 */
#include "RequestParam.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "JsonText.h"
#include "qvWString.h"

namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and so can't be used in a
// function with a result. After a failed parse the test goes on with whatever `value` holds.
Json::Value Parse(const char* text) {
  Json::Value value;
  EXPECT_EQ(JsonText::ParseMessage(text, value), S_OK) << text;
  return value;
}

// Every reader is given the member "v" of {"v": <member>}.
struct ReaderCase {
  const char* member;
  bool accepted;
  // 64 bits wide so that one table type can hold both INT32_MIN and 4294967295.
  int64_t value;  // the expected value when accepted
};

TEST(RequestParamTest, ReadIntParamTakesWholeNumbersInSigned32BitRange) {
  // The value counts, not the notation: 3.0 is read as 3, but 3.5 is refused. The range ends are
  // accepted and their outer neighbours 2147483648 and -2147483649 are not. Booleans and numeric
  // text aren't converted.
  const ReaderCase cases[] = {
      {"3", true, 3},        {"3.0", true, 3},        {"-2147483648", true, INT32_MIN},
      {"2147483647", true, INT32_MAX},                {"2147483648", false, 0},
      {"-2147483649", false, 0},                      {"3.5", false, 0},
      {"1e308", false, 0},   {"true", false, 0},      {"\"7\"", false, 0},
      {"null", false, 0},    {"[]", false, 0},        {"{}", false, 0},
      {"18446744073709551615", false, 0},
  };
  for (const auto& c : cases) {
    // 42 is in no row of the table, so a default that a refusing reader had touched would show.
    RequestParam<int32_t> param{"v", 42};
    const std::string text = std::string("{\"v\":") + c.member + "}";
    EXPECT_EQ(ReadIntParam(param, Parse(text.c_str())), c.accepted) << c.member;
    EXPECT_EQ(param.value, c.accepted ? c.value : 42) << c.member;
  }
}

TEST(RequestParamTest, ReadUIntParamRefusesBelowZeroAndThrowsForWhatItCannotConvert) {
  // Looser than the signed reader: fractions are cut off (7.9 gives 7) and booleans count as 1 and
  // 0. Whole negative numbers and null are refused quietly.
  const ReaderCase cases[] = {
      {"7", true, 7},       {"7.0", true, 7},         {"7.9", true, 7},
      {"true", true, 1},    {"false", true, 0},       {"4294967295", true, 4294967295},
      {"0", true, 0},       {"-1", false, 0},         {"null", false, 0},
      {"-9223372036854775808", false, 0},
  };
  for (const auto& c : cases) {
    RequestParam<uint32_t> param{"v", 42};
    const std::string text = std::string("{\"v\":") + c.member + "}";
    EXPECT_EQ(ReadUIntParam(param, Parse(text.c_str())), c.accepted) << c.member;
    EXPECT_EQ(param.value, c.accepted ? c.value : 42) << c.member;
  }
  // These make the reader throw instead of returning false, so its callers must be ready for
  // exceptions. The line is fine: -1 is refused above, while -0.5 throws; 4294967295 is read,
  // while 4294967296 throws. The default survives the throw as well.
  for (const char* member : {"\"7\"", "[]", "{}", "-0.5", "4294967296", "1e308", "18446744073709551615"}) {
    RequestParam<uint32_t> param{"v", 42};
    const std::string text = std::string("{\"v\":") + member + "}";
    EXPECT_THROW(ReadUIntParam(param, Parse(text.c_str())), std::exception) << member;
    EXPECT_EQ(param.value, 42u) << member;
  }
}

TEST(RequestParamTest, ReadStringParamTakesTextAndTheJsonTextOfContainers) {
  // Containers come back as their JSON text, with keys sorted and a newline added: {"b":1,"a":[]}
  // becomes {"a":[],"b":1} plus the newline. Numbers, booleans and null aren't turned into text.
  const struct {
    const char* member;
    bool accepted;
    const WCHAR* value;
  } cases[] = {
      {"\"tabs\"", true, TEXT("tabs")},
      {"\"\\u00e9\"", true, TEXT("\u00e9")},
      {"\"\"", true, TEXT("")},
      {"[1,\"a\"]", true, TEXT("[1,\"a\"]\n")},
      {"{\"b\":1,\"a\":[]}", true, TEXT("{\"a\":[],\"b\":1}\n")},
      {"5", false, TEXT("dflt")},
      {"true", false, TEXT("dflt")},
      {"null", false, TEXT("dflt")},
  };
  for (const auto& c : cases) {
    RequestParam<qv::WString> param{"v", TEXT("dflt")};
    const std::string text = std::string("{\"v\":") + c.member + "}";
    EXPECT_EQ(ReadStringParam(param, Parse(text.c_str())), c.accepted) << c.member;
    EXPECT_EQ(param.value, c.value) << c.member;
  }
}

TEST(RequestParamTest, ReadBoolAndJsonParamTakeOnlyTheirType) {
  RequestParam<bool> flag{"v", false};
  EXPECT_TRUE(ReadBoolParam(flag, Parse("{\"v\":true}")));
  EXPECT_TRUE(flag.value);
  for (const char* text : {"{\"v\":1}", "{\"v\":\"true\"}", "{\"v\":null}"}) {
    RequestParam<bool> other{"v", false};
    EXPECT_FALSE(ReadBoolParam(other, Parse(text))) << text;
    EXPECT_FALSE(other.value);
  }

  RequestParam<Json::Value> list{"v", Json::Value(Json::arrayValue)};
  EXPECT_TRUE(ReadJsonParam(list, Parse("{\"v\":[1,2]}")));
  EXPECT_EQ(list.value.size(), 2u);
  RequestParam<Json::Value> wrong{"v", Json::Value(Json::arrayValue)};
  // The parameter holds a list, and an object is refused although it is a container too; the
  // default stays an empty array.
  EXPECT_FALSE(ReadJsonParam(wrong, Parse("{\"v\":{\"a\":1}}")));
  EXPECT_TRUE(wrong.value.isArray());
  EXPECT_TRUE(wrong.value.empty());
}

TEST(RequestParamTest, ReadersRefuseMissingMembersAndMessagesThatAreNoObject) {
  // The last text does hold a "v", but inside an array element, where the readers must not look.
  // JsonCpp's lookup by name is meant for objects, so the kind of the message has to be checked
  // first.
  for (const char* text : {"{\"w\":1}", "[1,2]", "[{\"v\":1}]"}) {
    const Json::Value message = Parse(text);
    RequestParam<int32_t> number{"v", 9};
    RequestParam<uint32_t> unsignedNumber{"v", 9};
    RequestParam<qv::WString> string{"v", TEXT("x")};
    RequestParam<bool> flag{"v", true};
    RequestParam<Json::Value> json{"v", Json::Value(Json::arrayValue)};
    EXPECT_FALSE(ReadIntParam(number, message)) << text;
    EXPECT_FALSE(ReadUIntParam(unsignedNumber, message)) << text;
    EXPECT_FALSE(ReadStringParam(string, message)) << text;
    EXPECT_FALSE(ReadBoolParam(flag, message)) << text;
    EXPECT_FALSE(ReadJsonParam(json, message)) << text;
    EXPECT_EQ(number.value, 9);
    EXPECT_EQ(unsignedNumber.value, 9u);
    EXPECT_EQ(string.value, TEXT("x"));
    EXPECT_TRUE(flag.value);
  }
}

TEST(RequestParamTest, AnswerIntegersAreWholeNumbersUpToInt32Max) {
  // Stricter than ReadIntParam on notation, since 10.0 is no integer here, and uneven at the ends:
  // 2147483648 is refused, but -2147483649 passes.
  const struct {
    const char* text;
    bool integer;
  } cases[] = {
      {"0", true},     {"-5", true},      {"2147483647", true}, {"-2147483648", true}, {"-2147483649", true},
      {"2147483648", false},              {"10.0", false},      {"10.5", false},       {"\"1\"", false},
      {"true", false}, {"null", false},   {"18446744073709551615", false},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("[") + c.text + "]";
    EXPECT_EQ(JsonMember::IsInteger(Parse(text.c_str())[0]), c.integer) << c.text;
  }
  // A true from IsInteger is thus no promise that the value converts: below INT32_MIN the
  // conversion throws.
  EXPECT_THROW(JsonMember::IntegerValue(Parse("[-2147483649]")[0]), std::exception);
  // Thread ids travel as signed 32-bit numbers, so -1 stands for 0xFFFFFFFF. An id above INT32_MAX
  // must be sent in its negative form: 3000000000 written out yields 0, the same as a missing
  // member.
  EXPECT_EQ(JsonMember::CallerThreadId(Parse("{\"caller_thread_id\":-1}")), 0xFFFFFFFFu);
  EXPECT_EQ(JsonMember::CallerThreadId(Parse("{\"caller_thread_id\":12.0}")), 0u);
  EXPECT_EQ(JsonMember::CallerThreadId(Parse("{\"caller_thread_id\":3000000000}")), 0u);
  EXPECT_EQ(JsonMember::CallerThreadId(Parse("{}")), 0u);
}

}  // namespace
