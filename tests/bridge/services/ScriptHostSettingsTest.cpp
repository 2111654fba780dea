/*
 * Drives ScriptHost_Settings through Get, Set and Increment with JSON requests and checks the
 * HRESULT, the reply and what ends up in the settings store. The fixture connects the bridge and
 * reaches the store a second time through m_loader, so Write can prepare values without the bridge
 * and ReadDword can see what the bridge committed. The tests cover which keys are let through, how
 * JSON types map to stored ones, requests answered in place, and calls from several threads at
 * once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "BlockingVfs.h"
#include "BridgeServicesTestSupport.h"
#include "JsonText.h"
#include "ScriptHost_Settings.h"
#include "qvPrivilege.h"
#include "qvWString.h"

namespace {

using qv::CObjectPtr;
using qv::Result;

Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_EQ(JsonText::ParseMessage(text, value), S_OK) << text;
  return value;
}

std::string Text(const Json::Value& value) {
  std::string text;
  EXPECT_EQ(JsonText::Write(value, text), S_OK);
  // Cuts the one character the writer puts after the JSON, so that expectations can be plain
  // literals.
  return text.substr(0, text.size() - 1);
}

std::string Sid() {
  CStringW sid;
  EXPECT_TRUE(qv::GetProcessUserSidString(sid));
  // Narrows each wide character on its own, which loses nothing because a SID string is plain
  // ASCII.
  return std::string(sid.GetString(), sid.GetString() + sid.GetLength());
}

class SettingsBridge : public CBridgeServicesFixture {
 protected:
  void SetUp() override {
    CBridgeServicesFixture::SetUp();
    ASSERT_EQ(m_bridge.Connect(), S_OK);
    ASSERT_EQ(m_loader.GetSettingsManager(m_store.Receive()), Result::Ok);
  }
  void TearDown() override {
    m_bridge.Uninitialize();
    m_store.Release();
    CBridgeServicesFixture::TearDown();
  }

  // The store as another reader sees it, after the bridge committed.
  CObjectPtr<qv::ISettingsKey> Key(const qv::WString& path) {
    CObjectPtr<qv::ISettingsKey> key;
    // Reads open the key with CreateKey too, so a key nobody wrote is met as one without values.
    EXPECT_EQ(m_store->CreateKey(path.c_str(), key.Receive()), Result::Ok);
    return key;
  }
  bool ReadDword(const qv::WString& path, const WCHAR* name, uint32_t* value) {
    return Key(path)->GetDWORD(name, value) == Result::Ok;
  }
  void Write(const qv::WString& path, const WCHAR* name, uint32_t value) {
    auto key = Key(path);
    ASSERT_EQ(key->SetDWORD(name, value), Result::Ok);
    ASSERT_EQ(m_store->CommitKey(key), Result::Ok);
  }
  void Write(const qv::WString& path, const WCHAR* name, const WCHAR* text) {
    auto key = Key(path);
    ASSERT_EQ(key->SetString(name, text), Result::Ok);
    ASSERT_EQ(m_store->CommitKey(key), Result::Ok);
  }

  ScriptHost_Settings m_bridge;
  qv::CSettingsManagerLoader m_loader;
  CObjectPtr<qv::ISettingsManager> m_store;
};

TEST_F(SettingsBridge, KeysOutsideTheRootsOrNotPlainAreRefused) {
  const std::string sid = Sid();
  // Subkeys are allowed below Dynamic\QEL\Settings but not below QEL\Lockwell2\Global, and the
  // comparison is case-sensitive. Empty, "." and ".." parts, a slash, a control character, a part
  // of 256 characters and the SID of another user are refused, while the SID of the process user
  // passes. A malformed append_key gives E_INVALIDARG, but a foreign SID in it gives
  // E_ACCESSDENIED, even in lower case. Without append_sid, append_key is not looked at, so ".."
  // does no harm there.
  struct {
    std::string request;
    HRESULT result;
  } cases[] = {
      {R"({"key":"Dynamic\\QEL\\Settings"})", S_OK},
      {R"({"key":"Dynamic\\QEL\\Settings\\Sub\\Deeper"})", S_OK},
      {R"({"key":"Dynamic\\Wardnet\\Settings\\SUBMISSIONS"})", S_OK},
      {R"({"key":"QEL\\Lockwell2\\Global"})", S_OK},
      {R"({"key":"Dynamic\\QEL\\SettingsMore"})", E_ACCESSDENIED},
      {R"({"key":"QEL\\Lockwell2\\Global\\Sub"})", E_ACCESSDENIED},
      {R"({"key":"dynamic\\qel\\settings"})", E_ACCESSDENIED},
      {R"({"key":"Dynamic\\QEL\\Settings\\"})", E_ACCESSDENIED},
      {R"({"key":"Dynamic\\QEL\\Settings\\..\\..\\Other"})", E_ACCESSDENIED},
      {R"({"key":"Dynamic\\QEL\\Settings\\.\\x"})", E_ACCESSDENIED},
      {R"({"key":"Dynamic\\QEL\\Settings\\\\x"})", E_ACCESSDENIED},
      {R"({"key":"Dynamic\\QEL\\Settings\\a/b"})", E_ACCESSDENIED},
      {R"({"key":"Dynamic\\QEL\\Settings\\a\tb"})", E_ACCESSDENIED},
      {R"({"key":"Dynamic\\QEL\\Settings\\)" + std::string(256, 'x') + R"("})", E_ACCESSDENIED},
      {R"({"key":"Dynamic\\QEL\\Settings\\S-1-22-1-99999"})", E_ACCESSDENIED},
      {R"({"key":"Dynamic\\QEL\\Settings\\)" + sid + R"("})", S_OK},
      {R"({"key":5})", E_INVALIDARG},
      {R"({"nokey":1})", E_INVALIDARG},
      {R"({"key":"Dynamic\\QEL\\Settings","append_sid":true,"append_key":"a\\b"})", S_OK},
      {R"({"key":"Dynamic\\QEL\\Settings","append_sid":true,"append_key":".."})", E_INVALIDARG},
      {R"({"key":"Dynamic\\QEL\\Settings","append_sid":true,"append_key":"\\x"})", E_INVALIDARG},
      {R"({"key":"Dynamic\\QEL\\Settings","append_sid":true,"append_key":["x"]})", E_INVALIDARG},
      {R"({"key":"Dynamic\\QEL\\Settings","append_sid":true,"append_key":"s-1-22-1-99999"})", E_ACCESSDENIED},
      {R"({"key":"Dynamic\\QEL\\Settings","append_sid":false,"append_key":".."})", S_OK},
  };
  for (const auto& c : cases) {
    Json::Value reply = Parse(c.request);
    EXPECT_EQ(m_bridge.Get(Parse(c.request), reply), c.result) << c.request;
    EXPECT_EQ(reply["error_code"].asBool(), SUCCEEDED(c.result)) << c.request;
    Json::Value setReply = Parse(c.request);
    Json::Value set = Parse(c.request);
    // With one good value present the key alone decides, and Set must judge it as Get does.
    set["values"] = Parse(R"([{"name":"v","value":1}])");
    EXPECT_EQ(m_bridge.Set(set, setReply), c.result) << c.request;
  }
}

TEST_F(SettingsBridge, GetReadsTheWholeKeyOrTheNamedValues) {
  const qv::WString path = TEXT("Dynamic\\QEL\\Settings\\Read");
  // A stored DWORD is shown as a signed number, so 0xFFFFFFFF comes back as -1. The binary Blob
  // written below does not appear in the expected result at all.
  Write(path, TEXT("Count"), 0xFFFFFFFFu);
  Write(path, TEXT("Name"), TEXT("h\u00e9llo"));
  {
    auto key = Key(path);
    const BYTE bytes[] = {1, 2};
    ASSERT_EQ(key->SetBinary(TEXT("Blob"), bytes, sizeof(bytes)), Result::Ok);
    ASSERT_EQ(m_store->CommitKey(key), Result::Ok);
  }
  // Four ways of naming no value: no member, an empty array, an empty object and an object with
  // members. Each reads the whole key.
  for (const char* values : {"", R"(,"values":[])", R"(,"values":{})", R"(,"values":{"a":1})"}) {
    Json::Value reply(Json::objectValue);
    ASSERT_EQ(m_bridge.Get(Parse(std::string(R"({"key":"Dynamic\\QEL\\Settings\\Read")") + values + "}"), reply), S_OK);
    EXPECT_EQ(Text(reply["result"]), R"({"Count":-1,"Name":"h\u00e9llo"})") << values;
    EXPECT_TRUE(reply["error_code"].asBool());
  }
  Json::Value reply(Json::objectValue);
  // Count asks with a boolean and is read as a DWORD, giving -1. Name asks with null and then with
  // an array, neither of which is a type to read, so it is left out although it exists. Missing
  // asks for a string that is not there, and Absent asks with 0 and answers 0.
  ASSERT_EQ(m_bridge.Get(Parse(R"({"key":"Dynamic\\QEL\\Settings\\Read","values":[
      {"name":"Count","value":true},{"name":"Name","value":null},{"name":"Missing","value":""},
      {"name":"Name","value":[1]},{"name":"Absent","value":0}]})"),
                         reply),
            S_OK);
  // The type to read comes from "value"; an unreadable DWORD answers 0, a missing string nothing.
  EXPECT_EQ(Text(reply["result"]), R"({"Absent":0,"Count":-1})");

  Json::Value empty(Json::objectValue);
  ASSERT_EQ(m_bridge.Get(Parse(R"({"key":"Dynamic\\QEL\\Settings\\Nothing"})"), empty), S_OK);
  // A key without values is no error: the call succeeds and result is null, not an empty object.
  EXPECT_TRUE(empty["result"].isNull());
}

// The dispatcher answers in the request itself: what the bridge reads of it must all be read
// before the reply is written into it.
TEST_F(SettingsBridge, ARequestAnsweredInPlaceIsAnsweredAsIntoACopy) {
  Write(TEXT("Dynamic\\QEL\\Settings\\Here"), TEXT("Count"), 3);
  typedef HRESULT (ScriptHost_Settings::*Operation)(const Json::Value&, Json::Value&);
  // Every case runs twice, so the requests leave the second run the same values to read: the
  // increment steps by 0 and Set writes the same text again. The second case already carries a
  // result member, and the last key is refused, so a failing answer is compared too.
  const struct {
    Operation operation;
    const char* request;
  } cases[] = {
      {&ScriptHost_Settings::Get, R"({"key":"Dynamic\\QEL\\Settings\\Here","values":[{"name":"Count","value":0}]})"},
      {&ScriptHost_Settings::Get, R"({"key":"Dynamic\\QEL\\Settings\\Here","result":{"Stale":1}})"},
      {&ScriptHost_Settings::Set, R"({"key":"Dynamic\\QEL\\Settings\\Here","values":[{"name":"T","value":"t"}]})"},
      {&ScriptHost_Settings::Increment, R"({"key":"Dynamic\\QEL\\Settings\\Here","name":"N","value":0})"},
      {&ScriptHost_Settings::Get, R"({"key":"Dynamic\\QEL\\Other","values":[{"name":"Count","value":0}]})"},
  };
  for (const auto& c : cases) {
    const Json::Value request = Parse(c.request);
    Json::Value copy = request;
    const HRESULT expected = (m_bridge.*c.operation)(request, copy);
    Json::Value inPlace = request;
    EXPECT_EQ((m_bridge.*c.operation)(inPlace, inPlace), expected) << c.request;
    EXPECT_EQ(Text(inPlace), Text(copy)) << c.request;
  }
}

TEST_F(SettingsBridge, SetWritesTypedValuesAndReadsThemBack) {
  Json::Value reply(Json::objectValue);
  ASSERT_EQ(m_bridge.Set(Parse(R"({"key":"Dynamic\\QEL\\Settings\\W","values":[
      {"name":"Minus","value":-1},{"name":"On","value":true},{"name":"Text","value":"t"},
      {"name":7,"value":2.0},{"name":"Half","value":1.5},{"name":null,"value":1}]})"),
                         reply),
            S_OK);
  // The name 7 becomes the text "7", 2.0 is whole and stored as 2, and true is stored as 1. Half
  // is not a whole number and null is no name; both are skipped, and the call still succeeds
  // because other values were stored.
  EXPECT_EQ(Text(reply["result"]), R"({"7":2,"Minus":-1,"On":1,"Text":"t"})");
  uint32_t value = 0;
  ASSERT_TRUE(ReadDword(TEXT("Dynamic\\QEL\\Settings\\W"), TEXT("Minus"), &value));
  EXPECT_EQ(value, 0xFFFFFFFFu);
  EXPECT_FALSE(ReadDword(TEXT("Dynamic\\QEL\\Settings\\W"), TEXT("Half"), &value));

  // A write that stores nothing is refused: no values, or only values without a settings type
  // or without a usable name.
  for (const char* values : {R"([])", R"({})", R"([{"name":"x","value":1.5}])", R"([{"name":"x","value":[1]}])",
                             R"([{"name":"x","value":{"a":1}},{"name":null,"value":1},{"name":"x","value":null}])"}) {
    Json::Value refused(Json::objectValue);
    EXPECT_TRUE(FAILED(
        m_bridge.Set(Parse(std::string(R"({"key":"Dynamic\\QEL\\Settings\\E","values":)") + values + "}"), refused)))
        << values;
    EXPECT_FALSE(refused["error_code"].asBool()) << values;
    EXPECT_FALSE(refused.isMember("result")) << values;
  }
  Json::Value refused(Json::objectValue);
  EXPECT_EQ(m_bridge.Set(Parse(R"({"key":"Dynamic\\QEL\\Settings\\E"})"), refused), E_INVALIDARG);
  CObjectPtr<qv::ISettingsValueEnum> stored;
  ASSERT_EQ(Key(TEXT("Dynamic\\QEL\\Settings\\E"))->EnumValues(stored.Receive()), Result::Ok);
  int32_t count = -1;
  EXPECT_EQ(stored->GetCount(&count), Result::Ok);
  EXPECT_EQ(count, 0);
}

// Every text of a request that reaches the store is refused when it holds a NUL, which the store
// would take as its end ("a\u0000b" is "a"), and so is a key past the store's bounds; nothing is
// written then.
TEST_F(SettingsBridge, TextsTheStoreCannotTakeAsTheyStandAreRefused) {
  const qv::WString path = TEXT("Dynamic\\QEL\\Settings\\N");
  Write(path, TEXT("a"), 7u);
  Write(path, TEXT("t"), TEXT("keep"));
  std::string deep;  // with the key's 4 parts, 514: past the 512 the store takes
  // Each round adds three characters, two backslashes and a p, which JSON reads as one separator
  // and one part.
  for (int i = 0; i < 510; ++i) deep += R"(\\p)";
  const std::string key = R"("key":"Dynamic\\QEL\\Settings\\N")";
  // The answer to a NUL depends on where it stands: E_ACCESSDENIED in key, E_INVALIDARG in
  // append_key, in a value's name or in its text. A key that is too deep gives E_FAIL. The second
  // case puts a good value c before the bad one, so a bridge that wrote as it went would leave c
  // behind.
  struct {
    const char* operation;
    std::string request;
    HRESULT result;
  } cases[] = {
      {"set", "{" + key + R"(,"values":[{"name":"a\u0000b","value":1}]})", E_INVALIDARG},
      {"set", "{" + key + R"(,"values":[{"name":"c","value":2},{"name":"a\u0000","value":1}]})", E_INVALIDARG},
      {"set", "{" + key + R"(,"values":[{"name":"t","value":"x\u0000y"}]})", E_INVALIDARG},
      {"get", "{" + key + R"(,"values":[{"name":"a\u0000b","value":0}]})", E_INVALIDARG},
      {"increment", "{" + key + R"(,"name":"a\u0000b"})", E_INVALIDARG},
      {"set", R"({"key":"Dynamic\\QEL\\Settings\\N\u0000x","values":[{"name":"a","value":1}]})", E_ACCESSDENIED},
      {"set",
       R"({"key":"Dynamic\\QEL\\Settings","append_sid":true,"append_key":"N\u0000","values":[{"name":"a","value":1}]})",
       E_INVALIDARG},
      {"set", R"({"key":"Dynamic\\QEL\\Settings\\N)" + deep + R"(","values":[{"name":"a","value":1}]})", E_FAIL},
      {"increment", R"({"key":"Dynamic\\QEL\\Settings\\N)" + deep + R"(","name":"a"})", E_FAIL},
  };
  for (const auto& c : cases) {
    const Json::Value request = Parse(c.request);
    Json::Value reply(Json::objectValue);
    const std::string operation = c.operation;
    const HRESULT result = operation == "set"   ? m_bridge.Set(request, reply)
                           : operation == "get" ? m_bridge.Get(request, reply)
                                                : m_bridge.Increment(request, reply);
    EXPECT_EQ(result, c.result) << c.request.substr(0, 120);
    EXPECT_FALSE(reply["error_code"].asBool()) << c.request.substr(0, 120);
    EXPECT_FALSE(reply.isMember("result")) << c.request.substr(0, 120);
  }
  uint32_t value = 0;
  ASSERT_TRUE(ReadDword(path, TEXT("a"), &value));
  EXPECT_EQ(value, 7u);
  EXPECT_FALSE(ReadDword(path, TEXT("c"), &value));
  WCHAR text[8] = {};
  size_t characters = 8;
  EXPECT_EQ(Key(path)->GetString(TEXT("t"), text, &characters), Result::Ok);
  EXPECT_EQ(qv::WString(text), TEXT("keep"));

  // The deepest key the store takes (512 parts) is written.
  Json::Value reply(Json::objectValue);
  // substr(6) drops two of the three-character parts: 508 are left, and with the key's own 4 that
  // makes exactly 512.
  EXPECT_EQ(m_bridge.Set(Parse(R"({"key":"Dynamic\\QEL\\Settings\\N)" + deep.substr(6) +
                               R"(","values":[{"name":"a","value":1}]})"),
                         reply),
            S_OK);
}

// A read of the bridge runs while another host's write is held inside its commit.
TEST_F(SettingsBridge, AReadDoesNotWaitForAWriteInProgress) {
  qvtest::CBlockingVfs& vfs = qvtest::CBlockingVfs::Instance();
  Json::Value reply(Json::objectValue);
  ASSERT_EQ(m_bridge.Set(Parse(R"({"key":"Dynamic\\QEL\\Settings\\R","values":[{"name":"r","value":1}]})"), reply),
            S_OK);
  // Armed only after the first Set, so that the write of W is the one held and the read of R has
  // something to find.
  vfs.Arm();
  auto write = std::async(std::launch::async, [&] {
    Json::Value r(Json::objectValue);
    return m_bridge.Set(Parse(R"({"key":"Dynamic\\QEL\\Settings\\W","values":[{"name":"w","value":2}]})"), r);
  });
  // The read proves something only once the write is known to be held; started earlier, it might
  // simply run first.
  ASSERT_TRUE(vfs.WaitEntered(std::chrono::seconds(60)));
  auto read = std::async(std::launch::async, [&] {
    Json::Value r(Json::objectValue);
    const HRESULT hr = m_bridge.Get(Parse(R"({"key":"Dynamic\\QEL\\Settings\\R"})"), r);
    return SUCCEEDED(hr) ? Text(r["result"]) : std::string("failed");
  });
  // The outcome is kept and checked only after Release. A held write cannot end, and a future from
  // std::async waits for its thread when destroyed, so leaving the test before Release could hang
  // it.
  const bool readInTime = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  vfs.Release();
  EXPECT_TRUE(readInTime) << "the read waited for the write";
  EXPECT_EQ(write.get(), S_OK);
  EXPECT_EQ(read.get(), R"({"r":1})");
  uint32_t value = 0;
  EXPECT_TRUE(ReadDword(TEXT("Dynamic\\QEL\\Settings\\W"), TEXT("w"), &value));
  EXPECT_EQ(value, 2u);
}

// Increments of one counter from several threads, with writes of other values of its key
// between them, lose none.
TEST_F(SettingsBridge, ConcurrentIncrementsAreAllCounted) {
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 25;
  std::vector<std::future<int>> workers;
  for (int t = 0; t < THREADS; ++t) {
    // t is captured by value because the loop goes on changing it. A worker only counts its
    // failures and returns them through the future, and the test thread does the checking.
    workers.push_back(std::async(std::launch::async, [&, t] {
      int failures = 0;
      for (int i = 0; i < ROUNDS; ++i) {
        Json::Value r(Json::objectValue);
        if (FAILED(m_bridge.Increment(Parse(R"({"key":"Dynamic\\QEL\\Settings\\I","name":"n"})"), r))) ++failures;
        // Each worker writes a value of its own beside the counter: t = 2 and i = 7 send the name
        // s2 with the value 7. A write that put back the whole key as it was read earlier would
        // undo increments of other workers.
        const std::string set = R"({"key":"Dynamic\\QEL\\Settings\\I","values":[{"name":"s)" + std::to_string(t) +
                                R"(","value":)" + std::to_string(i) + "}]}";
        if (FAILED(m_bridge.Set(Parse(set), r))) ++failures;
      }
      return failures;
    }));
  }
  for (auto& worker : workers) EXPECT_EQ(worker.get(), 0);
  uint32_t value = 0;
  ASSERT_TRUE(ReadDword(TEXT("Dynamic\\QEL\\Settings\\I"), TEXT("n"), &value));
  // 4 threads of 25 rounds, each round adding 1 as the request names no step, make 100. Two
  // increments starting from the same count would leave less.
  EXPECT_EQ(value, static_cast<uint32_t>(THREADS * ROUNDS));
}

TEST_F(SettingsBridge, IncrementCountsAndRefusesWhatItCannotCount) {
  const qv::WString path = TEXT("Dynamic\\QEL\\Settings\\C");
  Json::Value reply(Json::objectValue);
  // Neither a counter nor a step is given: counting starts at 0 and goes up by 1, so n is 1 here
  // and the step of 4 below makes it 5.
  ASSERT_EQ(m_bridge.Increment(Parse(R"({"key":"Dynamic\\QEL\\Settings\\C","name":"n"})"), reply), S_OK);
  EXPECT_EQ(Text(reply), R"({"error_code":true})");
  ASSERT_EQ(m_bridge.Increment(Parse(R"({"key":"Dynamic\\QEL\\Settings\\C","name":"n","value":4})"), reply), S_OK);
  uint32_t value = 0;
  ASSERT_TRUE(ReadDword(path, TEXT("n"), &value));
  EXPECT_EQ(value, 5u);
  // A negative step wraps in 32 bits: m starts at 0, and 0 - 1 is stored as 0xFFFFFFFF.
  ASSERT_EQ(m_bridge.Increment(Parse(R"({"key":"Dynamic\\QEL\\Settings\\C","name":"m","value":-1})"), reply), S_OK);
  ASSERT_TRUE(ReadDword(path, TEXT("m"), &value));
  EXPECT_EQ(value, 0xFFFFFFFFu);

  // An unreadable step writes nothing; a text value is not a counter and stays.
  Write(path, TEXT("text"), TEXT("keep"));
  // A step must be a whole number that fits 32 bits; 4294967296 is one past the largest DWORD, and
  // the text "5" is not converted. The last case is a good request that fails on the stored text,
  // hence E_FAIL and not E_INVALIDARG.
  struct {
    const char* request;
    HRESULT result;
  } cases[] = {{R"({"key":"Dynamic\\QEL\\Settings\\C","name":"n","value":"5"})", E_INVALIDARG},
               {R"({"key":"Dynamic\\QEL\\Settings\\C","name":"n","value":1.5})", E_INVALIDARG},
               {R"({"key":"Dynamic\\QEL\\Settings\\C","name":"n","value":4294967296})", E_INVALIDARG},
               {R"({"key":"Dynamic\\QEL\\Settings\\C","value":1})", E_INVALIDARG},
               {R"({"key":"Dynamic\\QEL\\Settings\\C","name":"text"})", E_FAIL}};
  for (const auto& c : cases) {
    Json::Value refused(Json::objectValue);
    EXPECT_EQ(m_bridge.Increment(Parse(c.request), refused), c.result) << c.request;
    EXPECT_EQ(Text(refused), R"({"error_code":false})");
  }
  ASSERT_TRUE(ReadDword(path, TEXT("n"), &value));
  EXPECT_EQ(value, 5u);
  size_t characters = 8;
  WCHAR text[8] = {};
  EXPECT_EQ(Key(path)->GetString(TEXT("text"), text, &characters), Result::Ok);
  EXPECT_EQ(qv::WString(text), TEXT("keep"));
}

TEST_F(SettingsBridge, TheSidAndAppendedKeyGoBelowTheKey) {
  const std::string sid = Sid();
  Json::Value reply(Json::objectValue);
  ASSERT_EQ(m_bridge.Increment(
                Parse(R"({"key":"Dynamic\\QEL\\Settings","append_sid":true,"append_key":"ignored","name":"n"})"), reply),
            S_OK);
  ASSERT_EQ(m_bridge.Set(Parse(R"({"key":"Dynamic\\QEL\\Settings","append_sid":true,"append_key":"Sub",
      "values":[{"name":"v","value":3}]})"),
                         reply),
            S_OK);
  // The SID becomes a part directly under the named key, and append_key goes under the SID, so n
  // and v end up in different keys.
  const qv::WString below = TEXT("Dynamic\\QEL\\Settings\\") + qv::WString(sid.begin(), sid.end());
  uint32_t value = 0;
  EXPECT_TRUE(ReadDword(below, TEXT("n"), &value));  // Increment takes no "append_key"
  EXPECT_EQ(value, 1u);
  EXPECT_TRUE(ReadDword(below + TEXT("\\Sub"), TEXT("v"), &value));
  EXPECT_EQ(value, 3u);
}

TEST_F(SettingsBridge, WithoutAManagerEverythingIsRefused) {
  // TearDown calls Uninitialize again, so the bridge has to bear a second call.
  m_bridge.Uninitialize();
  Json::Value reply(Json::objectValue);
  // One request suits all three operations, with name for Increment and values for Get and Set, so
  // that E_POINTER comes from the absent manager and not from the request.
  const Json::Value request = Parse(R"({"key":"Dynamic\\QEL\\Settings","name":"n","values":[{"name":"v","value":1}]})");
  EXPECT_EQ(m_bridge.Get(request, reply), E_POINTER);
  EXPECT_EQ(m_bridge.Set(request, reply), E_POINTER);
  EXPECT_EQ(m_bridge.Increment(request, reply), E_POINTER);
  EXPECT_FALSE(reply["error_code"].asBool());
  // A reply that is no object gets nothing, but the outcome is still answered.
  Json::Value notAnObject(Json::arrayValue);
  EXPECT_EQ(m_bridge.Get(request, notAnObject), E_POINTER);
  EXPECT_TRUE(notAnObject.empty());
}

TEST_F(SettingsBridge, AnElementThatIsNoObjectThrowsAndLeavesTheBridgeFree) {
  Json::Value reply(Json::objectValue);
  // The first element is good and the second, 5, has no members. The throw has to come before any
  // commit, or the value a would stay stored.
  EXPECT_ANY_THROW(
      m_bridge.Set(Parse(R"({"key":"Dynamic\\QEL\\Settings\\X","values":[{"name":"a","value":1},5]})"), reply));
  uint32_t value = 0;
  EXPECT_FALSE(ReadDword(TEXT("Dynamic\\QEL\\Settings\\X"), TEXT("a"), &value)) << "nothing committed";
  // Another thread gets the lock at once.
  auto other = std::async(std::launch::async, [&] {
    Json::Value r(Json::objectValue);
    return m_bridge.Get(Parse(R"({"key":"Dynamic\\QEL\\Settings\\X"})"), r);
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(other.get(), S_OK);
}

}  // namespace
