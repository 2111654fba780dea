// The test extension's field-value obfuscation (run in node) and the module's ObfuscationHelper
// read each other's values, under the default password and under a configured one.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ObfuscationHelper.h"
#include "SiloTestSupport.h"
#include "qvRegistry.h"
#include "qvWString.h"

namespace {

using namespace fieldvalue;

bool CountingSalt(unsigned char salt[kSaltSize]) {
  for (size_t i = 0; i < kSaltSize; ++i) salt[i] = static_cast<unsigned char>(i);
  return true;
}

std::string Utf8(const qv::WString& text) {
  if (text.empty()) return {};
  // The first call only measures and the second writes. With an explicit length no terminator is
  // counted, and the early return is needed because WideCharToMultiByte fails on a length of zero.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// (Base64 texts go back to wide with the fixture's Wide, which widens ASCII.)
std::string Narrow(const CStringW& text) {
  std::string out;
  for (int i = 0; i < text.GetLength(); ++i) out += static_cast<char>(text[i]);  // base64 is ASCII
  return out;
}

// Lengths around the line breaks, text beyond ASCII, characters JSON escapes.
const std::vector<qv::WString>& Values() {
  // The last value mixes three-byte characters, a surrogate pair that becomes four bytes in UTF-8,
  // and the quotes, backslash, tab and newline that JSON must escape.
  static const std::vector<qv::WString> values = {
      TEXT("a"),
      TEXT("p\u00e4ssw\u00f6rd"),
      qv::WString(21, TEXT('x')),
      qv::WString(22, TEXT('y')),
      qv::WString(300, TEXT('z')),
      TEXT("user@example.com"),
      TEXT("\u65e5\u672c\u8a9e \U0001F511 \"quoted\" \\ / <b>&amp;</b>\ttab\nline"),
  };
  return values;
}

constexpr WCHAR kConfiguredPassword[] = TEXT("Configured-Password-For-This-Installation-0123456");

class ExtensionObfuscation : public CSiloFixture {
 protected:
  void SetUp() override {
    CSiloFixture::SetUp();
    WriteIni("Program Files/Korvane", Ini(kSilo));
  }
  void TearDown() override {
    // Runs for each test, also those that set no salt source, so the counting salt cannot leak
    // into the next one.
    SetSaltSourceForTest(nullptr);
    CSiloFixture::TearDown();
  }

  static void SetPassword(const qv::WString& value) {
    const qv::WString path = TEXT("Software\\Korvane\\Isolation\\") + SiloWide() + TEXT("\\Browser Framework\\Chrome");
    qv::CRegistry key;
    // The 32-bit view is named explicitly, so the value lands in the same place whether the test
    // is built for 32 or 64 bits. A failed ASSERT leaves only this function; the calling test goes
    // on.
    ASSERT_TRUE(key.Open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_ALL_ACCESS | KEY_WOW64_32KEY, TRUE));
    ASSERT_TRUE(key.SetStringValue(TEXT("FieldValuePassword"), value.c_str()));
  }

  // The extension's answers to the requests, one per request (null for a refusal).
  Json::Value RunExtension(const Json::Value& requests, const qv::WString& password = TEXT("")) {
    Json::Value input(Json::objectValue);
    input["requests"] = requests;
    // Without a configured password the key is left out, which makes the script use its built-in
    // default.
    if (!password.empty()) input["password"] = Utf8(password);
    const std::string in = m_folder + "/requests.json";
    const std::string out = m_folder + "/answers.json";
    {
      // The inner scope closes the file, and so flushes it, before node opens it.
      std::ofstream file(in, std::ios::binary);
      file << Json::writeString(Json::StreamWriterBuilder(), input);
    }
    const std::string command = std::string("\"") + QV_NODE + "\" \"" + QV_EXTENSION_SOURCE_DIR +
                                "/test/obfuscation_peer.js\" \"" + in + "\" \"" + out + "\"";
    // EXPECT and not ASSERT, since ASSERT's bare return does not compile in a function that
    // returns a value. After a failed run the checks below still execute and report too.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(out, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    Json::Value answers;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    const std::string body = text.str();
    EXPECT_TRUE(reader->parse(body.data(), body.data() + body.size(), &answers, &errors)) << errors;
    // Callers index the answers by request position, so a count that differs would pair values
    // wrongly.
    EXPECT_TRUE(answers.isArray() && answers.size() == requests.size()) << body;
    return answers;
  }

  static Json::Value Request(const char* op, const std::string& text) {
    Json::Value request(Json::objectValue);
    request["op"] = op;
    request["text"] = text;
    return request;
  }
};

TEST_F(ExtensionObfuscation, TheSameSaltGivesTheSameTextOnBothSides) {
  SetSaltSourceForTest(&CountingSalt);
  Json::Value requests(Json::arrayValue);
  std::vector<std::string> expected;
  for (const qv::WString& value : Values()) {
    CStringW text;
    ASSERT_EQ(ObfuscationHelper::Obfuscate(value.c_str(), text), S_OK);
    expected.push_back(Narrow(text));
    Json::Value request = Request("obfuscate", Utf8(value));
    // The hex form of the bytes CountingSalt writes: 00, 01, 02 and so on up to 0f.
    request["salt"] = "000102030405060708090a0b0c0d0e0f";
    requests.append(request);
  }
  const Json::Value answers = RunExtension(requests);
  // Compares the whole text, so the line breaks in the base64 must match as well.
  for (Json::ArrayIndex i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].asString(), expected[i]) << i;
}

TEST_F(ExtensionObfuscation, ValuesCrossInBothDirections) {
  Json::Value requests(Json::arrayValue);
  for (const qv::WString& value : Values()) {
    CStringW text;
    ASSERT_EQ(ObfuscationHelper::Obfuscate(value.c_str(), text), S_OK);
    // Each value adds two requests: the even index reads the module's text, the odd one makes the
    // extension's.
    requests.append(Request("deobfuscate", Narrow(text)));
    requests.append(Request("obfuscate", Utf8(value)));
  }
  const Json::Value answers = RunExtension(requests);
  for (size_t i = 0; i < Values().size(); ++i) {
    const std::string value = Utf8(Values()[i]);
    EXPECT_EQ(answers[static_cast<Json::ArrayIndex>(2 * i)].asString(), value) << "module to extension, value " << i;
    CStringA plain;
    ASSERT_EQ(ObfuscationHelper::Deobfuscate(Wide(answers[static_cast<Json::ArrayIndex>(2 * i + 1)].asString()).c_str(), plain),
              S_OK) << "extension to module, value " << i;
    EXPECT_EQ(std::string(plain.GetString()), value) << i;
  }
}

TEST_F(ExtensionObfuscation, AConfiguredPasswordServesBothSidesAndOnlyThem) {
  SetPassword(kConfiguredPassword);
  CStringW text;
  ASSERT_EQ(ObfuscationHelper::Obfuscate(TEXT("configured"), text), S_OK);
  Json::Value requests(Json::arrayValue);
  requests.append(Request("deobfuscate", Narrow(text)));
  requests.append(Request("obfuscate", "from the extension"));
  const Json::Value configured = RunExtension(requests, kConfiguredPassword);
  EXPECT_EQ(configured[0].asString(), "configured");
  CStringA plain;
  ASSERT_EQ(ObfuscationHelper::Deobfuscate(Wide(configured[1].asString()).c_str(), plain), S_OK);
  EXPECT_EQ(std::string(plain.GetString()), "from the extension");

  // The extension under its built-in default reads nothing of the configured module, and back.
  const Json::Value fallback = RunExtension(requests);
  // Null is the script's refusal: the text was made under the configured password and the default
  // cannot read it.
  EXPECT_TRUE(fallback[0].isNull());
  // The registry still holds the configured password here, so the module refuses what the
  // extension made under its default.
  EXPECT_EQ(ObfuscationHelper::Deobfuscate(Wide(fallback[1].asString()).c_str(), plain), E_FAIL);
}

}  // namespace
