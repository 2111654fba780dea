#include <gtest/gtest.h>
#include <json/json.h>
#include <tomcrypt.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ObfuscationHelper.h"
#include "SiloTestSupport.h"
#include <qvplatform/trace.h>
#include "qvRegistry.h"
#include "qvWString.h"

namespace {

using namespace fieldvalue;


// Makes the output repeatable by filling the salt with 0, 1, 2 and so on. A text made with it
// therefore starts "AAECAwQF", the base64 form of the bytes 0 to 5.
bool CountingSalt(unsigned char salt[kSaltSize]) {
  for (size_t i = 0; i < kSaltSize; ++i) salt[i] = static_cast<unsigned char>(i);
  return true;
}
bool FailingSalt(unsigned char*) { return false; }

// Keeps the low byte of each character. That is lossless for base64 text, which is ASCII, but not
// for wide text in general.
std::string Narrow(const CStringW& text) {
  std::string out;
  for (int i = 0; i < text.GetLength(); ++i) out += static_cast<char>(text[i]);
  return out;
}

// Reads two digits at a time, so "0aff" gives the bytes 0x0a and 0xff. An odd last digit is
// dropped, an empty string gives an empty vector, and a pair that doesn't start with a hex digit
// makes std::stoi throw.
std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Gives each test a silo with its ini file written, plus helpers that set the password and convert
// between text and raw blob. No password is stored at the start, so a test that needs a particular
// one calls SetPassword first.
class Obfuscation : public CSiloFixture {
 protected:
  void SetUp() override {
    CSiloFixture::SetUp();
    WriteIni("Program Files/Korvane", Ini(kSilo));
  }
  void TearDown() override {
    // The salt source outlives the fixture object. Without this reset a fixed or failing salt
    // would carry over into the next test.
    SetSaltSourceForTest(nullptr);
    CSiloFixture::TearDown();
  }
  static qv::WString SettingsKey() {
    return TEXT("Software\\Korvane\\Isolation\\") + SiloWide() + TEXT("\\Browser Framework\\Chrome");
  }
  // Returns void because the ASSERT macros need it. A failed assertion leaves this helper only;
  // the calling test goes on.
  static void SetPassword(const qv::WString& value) {
    qv::CRegistry key;
    ASSERT_TRUE(key.Open(HKEY_LOCAL_MACHINE, SettingsKey().c_str(), KEY_ALL_ACCESS | KEY_WOW64_32KEY, TRUE));
    ASSERT_TRUE(key.SetStringValue(TEXT("FieldValuePassword"), value.c_str()));
  }
  // The blob a text stands for, decoded by the library directly.
  static std::vector<unsigned char> Blob(const CStringW& text) {
    const std::string narrow = Narrow(text);
    // Base64 decodes to fewer bytes than it has characters, so a buffer of the text's size is
    // large enough. The length goes in as the capacity and comes back as the count of bytes
    // written, to which the vector is then cut.
    std::vector<unsigned char> out(narrow.size());
    unsigned long length = out.size();
    EXPECT_EQ(base64_decode(reinterpret_cast<const unsigned char*>(narrow.data()), narrow.size(), out.data(), &length),
              CRYPT_OK);
    out.resize(length);
    return out;
  }
  static CStringW Text(const std::vector<unsigned char>& blob) {
    char* text = Base64EncodeWithBreaks({76, "\r\n"}, blob.data(), blob.size());
    CStringW out(text);
    std::free(text);
    return out;
  }
};

TEST_F(Obfuscation, AKnownValueGivesTheTextTheExtensionReads) {
  // Computed apart from this code: PBKDF2-HMAC-SHA-256 and AES-EAX of another implementation.
  SetSaltSourceForTest(&CountingSalt);
  CStringW text;
  // Eight characters become ten bytes of UTF-8, since each umlaut takes two. With the closing zero
  // and the 32-byte header that makes 43 bytes, hence 60 characters of base64 ending in "==".
  ASSERT_EQ(ObfuscationHelper::Obfuscate(TEXT("p\u00e4ssw\u00f6rd"), text), S_OK);
  EXPECT_EQ(Narrow(text), "AAECAwQFBgcICQoLDA0ODyQOOyulyXhrIoptmq5blgpd55UQuc+4QFv5xA==");
  CStringA plain;
  ASSERT_EQ(ObfuscationHelper::Deobfuscate(text, plain), S_OK);
  EXPECT_EQ(std::string(plain.GetString()), "p\xc3\xa4ssw\xc3\xb6rd");  // UTF-8, as the page reads it
}

TEST_F(Obfuscation, TextLengthsAndLineBreaks) {
  // Each length follows from characters + 1 closing zero + 32 header bytes, rounded up to whole
  // groups of three, four characters per group, and two more for each break. 21 characters give 54
  // bytes and 72 characters of text. 22 give 55 bytes and exactly 76, so the break comes last: 78.
  // 25 give 58 bytes and 80, and the break falls inside: 82.
  struct {
    size_t characters;
    size_t textLength;
    bool endsWithBreak;
  } cases[] = {{1, 48, false}, {21, 72, false}, {22, 78, true}, {23, 78, true}, {24, 78, true}, {25, 82, false}};
  for (const auto& c : cases) {
    const qv::WString value(c.characters, TEXT('x'));
    CStringW first, second;
    ASSERT_EQ(ObfuscationHelper::Obfuscate(value.c_str(), first), S_OK);
    ASSERT_EQ(ObfuscationHelper::Obfuscate(value.c_str(), second), S_OK);
    const std::string text = Narrow(first);
    EXPECT_EQ(text.size(), c.textLength) << c.characters;
    EXPECT_EQ(text.size() >= 2 && text.substr(text.size() - 2) == "\r\n", c.endsWithBreak) << c.characters;
    if (text.size() > 76) {
      EXPECT_EQ(text.substr(76, 2), "\r\n");
    }
    EXPECT_NE(first, second) << "every value has its own salt";
    // Both texts open although they differ, because each carries the salt its key was derived
    // from.
    for (const CStringW& t : {first, second}) {
      CStringA plain;
      ASSERT_EQ(ObfuscationHelper::Deobfuscate(t, plain), S_OK);
      EXPECT_EQ(std::string(plain.GetString()), std::string(c.characters, 'x'));
    }
  }
}

TEST_F(Obfuscation, BreaksAreOptionalOnTheWayBack) {
  CStringW text;
  // 30 characters make 63 bytes and 84 base64 characters, so a break must appear after the 76th.
  ASSERT_EQ(ObfuscationHelper::Obfuscate(TEXT("a value of thirty characters.."), text), S_OK);
  ASSERT_NE(text.Find(TEXT("\r\n")), -1);
  CStringW joined = text;
  joined.Replace(TEXT("\r\n"), TEXT(""));
  CStringA plain;
  ASSERT_EQ(ObfuscationHelper::Deobfuscate(joined, plain), S_OK);
  EXPECT_EQ(std::string(plain.GetString()), "a value of thirty characters..");
}

TEST_F(Obfuscation, RefusedInputLeavesTheOutputAlone) {
  CStringW text(TEXT("kept"));
  EXPECT_EQ(ObfuscationHelper::Obfuscate(nullptr, text), E_INVALIDARG);
  EXPECT_EQ(ObfuscationHelper::Obfuscate(TEXT(""), text), E_INVALIDARG);
  EXPECT_EQ(text, TEXT("kept"));
  // The arguments are valid now, so the error can come from the salt alone. It must surface as
  // E_FAIL, and before anything is written to the output.
  SetSaltSourceForTest(&FailingSalt);
  EXPECT_EQ(ObfuscationHelper::Obfuscate(TEXT("value"), text), E_FAIL);
  EXPECT_EQ(text, TEXT("kept"));

  CStringA plain("kept");
  struct {
    const WCHAR* text;
    HRESULT result;
  } cases[] = {{nullptr, E_INVALIDARG},
               {TEXT(""), E_FAIL},
               {TEXT("not base64 at all!"), E_FAIL},
               {TEXT("AAECAwQFBgcICQoLDA0ODwABAgMEBQYHCAkKCwwNDg8="), E_FAIL},                // 32 bytes: no ciphertext
               {TEXT("AAECAwQFBgcICQoLDA0ODyQOOyulyXhrIoptmq5blgpd55UQuc+4QFv5x"), E_FAIL}};  // cut group
  for (const auto& c : cases) {
    EXPECT_EQ(ObfuscationHelper::Deobfuscate(c.text, plain), c.result);
    EXPECT_EQ(std::string(plain.GetString()), "kept");
  }
}

TEST_F(Obfuscation, EveryChangedByteIsRefused) {
  CStringW text;
  ASSERT_EQ(ObfuscationHelper::Obfuscate(TEXT("secret"), text), S_OK);
  const std::vector<unsigned char> blob = Blob(text);
  // "secret" takes six bytes and the closing zero is the seventh.
  ASSERT_EQ(blob.size(), kBlobHeaderSize + 7);
  for (size_t i = 0; i < blob.size(); ++i) {  // salt, tag and ciphertext alike
    std::vector<unsigned char> changed = blob;
    // Flipping a single bit is the smallest possible change. A changed salt byte yields another
    // key, so it too ends in a failed tag check.
    changed[i] ^= 0x01;
    CStringA plain;
    EXPECT_EQ(ObfuscationHelper::Deobfuscate(Text(changed), plain), E_FAIL) << "byte " << i;
    EXPECT_TRUE(plain.IsEmpty());
  }
  // An appended byte counts as ciphertext, so extra data at the end is refused and not ignored.
  std::vector<unsigned char> longer = blob;
  longer.push_back(0);
  CStringA plain;
  EXPECT_EQ(ObfuscationHelper::Deobfuscate(Text(longer), plain), E_FAIL);
}

TEST_F(Obfuscation, PlaintextIsCutAtItsFirstZeroByte) {
  // The explicit lengths keep the embedded zeros, which a plain literal conversion would cut off.
  // A value without a zero passes whole, and one that starts with a zero leaves nothing and fails.
  struct {
    std::string bytes;
    HRESULT result;
    std::string want;
  } cases[] = {{std::string("whole", 5), S_OK, "whole"},
               {std::string("ab\0cd", 5), S_OK, "ab"},
               {std::string("\0cd", 3), E_FAIL, ""}};
  for (const auto& c : cases) {
    size_t length = 0;
    unsigned char* blob =
        EncryptFieldValue(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), &length);
    ASSERT_NE(blob, nullptr);
    const std::vector<unsigned char> bytes(blob, blob + length);
    // The buffer belongs to the caller and goes back with its length, so the bytes are copied out
    // first.
    FreeFieldBuffer(blob, length);
    CStringA plain;
    EXPECT_EQ(ObfuscationHelper::Deobfuscate(Text(bytes), plain), c.result);
    EXPECT_EQ(std::string(plain.GetString()), c.want);
  }
  // Starts at 7 to show that a refused call sets the length to 0.
  size_t length = 7;
  EXPECT_EQ(EncryptFieldValue(reinterpret_cast<const unsigned char*>("x"), 0, &length), nullptr);
  EXPECT_EQ(length, 0u);
}

TEST_F(Obfuscation, ThePasswordComesFromTheSettingAndIsNeverTraced) {
  SetSaltSourceForTest(&CountingSalt);
  // No setting exists yet, and the call still succeeds with a default password.
  CStringW byDefault;
  ASSERT_EQ(ObfuscationHelper::Obfuscate(TEXT("Zq7plain"), byDefault), S_OK);

  const qv::WString other = TEXT("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLM");
  ASSERT_EQ(other.size(), kPasswordLength);
  SetPassword(other);
  CStringW bySetting;
  ASSERT_EQ(ObfuscationHelper::Obfuscate(TEXT("Zq7plain"), bySetting), S_OK);
  EXPECT_NE(bySetting, byDefault);
  CStringA plain;
  // The salt is the same in both texts, so the password alone decides here: a text made under the
  // default no longer opens.
  EXPECT_EQ(ObfuscationHelper::Deobfuscate(byDefault, plain), E_FAIL);
  ASSERT_EQ(ObfuscationHelper::Deobfuscate(bySetting, plain), S_OK);
  EXPECT_EQ(std::string(plain.GetString()), "Zq7plain");

  const qv::WString malformed[] = {other.substr(1), other + TEXT("N"),
                                   TEXT("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJK\u00e9"),
                                   TEXT("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJK\t")};
  for (const auto& value : malformed) {
    SetPassword(value);
    // Created after the password is written and renewed in each round, so its records belong to
    // the calls below.
    qvp::CTraceCapture capture(TRACE_LEVEL_VERBOSE);
    CStringW text(TEXT("kept"));
    EXPECT_EQ(ObfuscationHelper::Obfuscate(TEXT("Zq7plain"), text), E_FAIL);
    EXPECT_EQ(text, TEXT("kept"));
    EXPECT_EQ(ObfuscationHelper::Deobfuscate(bySetting, plain), E_FAIL);
    EXPECT_GE(capture.Count(TRACE_LEVEL_ERROR), 1u);
    for (const auto& record : capture.Records()) {
      EXPECT_EQ(record.text.find("0123456789abcdef"), std::string::npos) << record.text;
      EXPECT_EQ(record.text.find("Zq7plain"), std::string::npos) << record.text;
    }
  }
  qv::CRegistry key;
  ASSERT_TRUE(key.Open(HKEY_LOCAL_MACHINE, SettingsKey().c_str(), KEY_ALL_ACCESS | KEY_WOW64_32KEY));
  // A value of the wrong registry type is an error as well. It does not bring back the default
  // password that an absent value gives.
  ASSERT_TRUE(key.SetDWORDValue(TEXT("FieldValuePassword"), 7));
  CStringW text;
  EXPECT_EQ(ObfuscationHelper::Obfuscate(TEXT("Zq7plain"), text), E_FAIL);
}

// The environment variable wins over the folder compiled in by the macro of the same name.
std::string VectorFolder() {
  const char* folder = std::getenv("QV_WYCHEPROOF_DIR");
  return folder != nullptr ? folder : QV_WYCHEPROOF_DIR;
}

// A file that cannot be opened and one that cannot be parsed both come back as null, which the
// callers turn into a skipped test.
Json::Value ReadVectors(const char* name) {
  std::ifstream in(VectorFolder() + "/" + name);
  Json::Value root;
  if (!in) return root;
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &root, &errors)) root = Json::Value();
  return root;
}

TEST(ObfuscationWycheproof, AesEaxVectorsSealAndOpenAsPublished) {
  const Json::Value root = ReadVectors("aes_eax_test.json");
  if (root.isNull()) GTEST_SKIP() << "no Wycheproof vectors in " << VectorFolder() << " (set QV_WYCHEPROOF_DIR)";
  size_t checked = 0;
  for (const Json::Value& group : root["testGroups"]) {
    // The vectors give sizes in bits: 128 means a 16-byte tag.
    const size_t tagLength = group["tagSize"].asUInt() / 8;
    for (const Json::Value& test : group["tests"]) {
      const auto key = FromHex(test["key"].asString()), iv = FromHex(test["iv"].asString()),
                 aad = FromHex(test["aad"].asString()), msg = FromHex(test["msg"].asString()),
                 ct = FromHex(test["ct"].asString()), tag = FromHex(test["tag"].asString());
      // Every result other than "invalid" has to open, "acceptable" included.
      const bool valid = test["result"].asString() != "invalid";
      const std::string id = "tcId " + test["tcId"].asString();
      // The extra byte keeps data() from being null when a vector has an empty message.
      std::vector<unsigned char> plain(ct.size() + 1), sealed(msg.size() + 1), sealedTag(tagLength);
      // A tag of another length than its group states counts as refused without a call to EaxOpen.
      const bool opened = tag.size() == tagLength &&
                          EaxOpen(key.data(), key.size(), iv.data(), iv.size(), aad.data(), aad.size(), ct.data(),
                                  ct.size(), tag.data(), tag.size(), plain.data());
      EXPECT_EQ(opened, valid) << id;
      if (valid) {
        EXPECT_TRUE(std::equal(msg.begin(), msg.end(), plain.begin())) << id;
        ASSERT_TRUE(EaxSeal(key.data(), key.size(), iv.data(), iv.size(), aad.data(), aad.size(), msg.data(),
                            msg.size(), sealed.data(), sealedTag.data(), tagLength))
            << id;
        EXPECT_TRUE(std::equal(ct.begin(), ct.end(), sealed.begin())) << id;
        EXPECT_EQ(sealedTag, tag) << id;
        // Tries every single-bit change of the tag, 128 for a 16-byte one. Bit 10, for example, is
        // byte 1 with mask 0x04.
        for (size_t bit = 0; bit < tag.size() * 8; ++bit) {
          std::vector<unsigned char> modified = tag;
          modified[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
          EXPECT_FALSE(EaxOpen(key.data(), key.size(), iv.data(), iv.size(), aad.data(), aad.size(), ct.data(),
                               ct.size(), modified.data(), modified.size(), plain.data()))
              << id << " bit " << bit;
        }
      }
      ++checked;
    }
  }
  // Keeps a file without any test cases from passing unnoticed.
  EXPECT_GT(checked, 0u);
}

TEST(ObfuscationWycheproof, HmacSha256VectorsThroughTheDerivationsHash) {
  const Json::Value root = ReadVectors("hmac_sha256_test.json");
  if (root.isNull()) GTEST_SKIP() << "no Wycheproof vectors in " << VectorFolder() << " (set QV_WYCHEPROOF_DIR)";
  const int hash = FieldHashIndex();
  // The library addresses hashes by table index and uses -1 for one that is not registered.
  ASSERT_GE(hash, 0);
  for (const Json::Value& group : root["testGroups"]) {
    const size_t tagLength = group["tagSize"].asUInt() / 8;
    for (const Json::Value& test : group["tests"]) {
      const auto key = FromHex(test["key"].asString()), msg = FromHex(test["msg"].asString()),
                 tag = FromHex(test["tag"].asString());
      unsigned char out[64];
      // Set anew for each vector, since the call replaces the capacity with the length it wrote.
      unsigned long outLength = sizeof(out);
      const unsigned char none = 0;  // the library refuses a null message even when it is empty
      ASSERT_EQ(hmac_memory(hash, key.empty() ? &none : key.data(), key.size(), msg.empty() ? &none : msg.data(),
                            msg.size(), out, &outLength),
                CRYPT_OK);
      // Groups with shortened tags compare just the first tagLength bytes of the 32-byte HMAC. For
      // an invalid vector the test passes when the bytes differ.
      const bool matches = tag.size() == tagLength && std::memcmp(out, tag.data(), tagLength) == 0;
      EXPECT_EQ(matches, test["result"].asString() != "invalid") << "tcId " << test["tcId"].asInt();
    }
  }
}

TEST(ObfuscationDerivation, Pbkdf2AnswersOfRfc7914) {
  // Asking for 64 bytes makes PBKDF2 join two 32-byte SHA-256 blocks, so the block counter is
  // covered too. One case uses a single iteration, the other 80000.
  struct {
    std::string password, salt;
    int iterations;
    std::string want;
  } cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd5"
       "09112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d078"
       "478f62b397f33c8d"},
  };
  for (const auto& c : cases) {
    unsigned char out[64];
    unsigned long length = sizeof(out);
    ASSERT_EQ(pkcs_5_alg2(reinterpret_cast<const unsigned char*>(c.password.data()), c.password.size(),
                          reinterpret_cast<const unsigned char*>(c.salt.data()), c.salt.size(), c.iterations,
                          FieldHashIndex(), out, &length),
              CRYPT_OK);
    EXPECT_EQ(std::vector<unsigned char>(out, out + length), FromHex(c.want));
  }
}

}  // namespace
