/*
 * Feeds the script manager altered copies of the seed messages and checks that none of them makes
 * it throw. For each top-level member of a seed, one variant lacks the member and nine others hold
 * a replacement value in its place. A scripted sender records what goes out, and the end of the
 * test checks that only requests with an expected answer caused any output.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "BridgeServicesTestSupport.h"
#include "BridgeTestSupport.h"
#include "NoTabModel.h"
#include "ScriptManager.h"
#include "SeedMessages.h"
#include "qvInstanceFactory.h"
#include "qvNewObject.h"

namespace {

using bridge_test::CFakeHostResolver;
using bridge_test::CFakeUsageStats;
using bridge_test::CScriptedSender;

// Wraps the value in one more array per round, giving depth + 1 arrays in all: Deep(2) is [[[]]].
Json::Value Deep(int depth) {
  Json::Value value(Json::arrayValue);
  for (int i = 0; i < depth; ++i) {
    Json::Value outer(Json::arrayValue);
    outer.append(std::move(value));
    value = std::move(outer);
  }
  return value;
}

// On a settings store, so that the dispatcher has its table.
class HostileJsonTest : public CBridgeServicesFixture {};

TEST_F(HostileJsonTest, EveryMemberOfEveryMessageReplacedOrRemovedIsHandledQuietly) {
  qv::IInstanceFactory* factory = qv::GetInstanceFactory();
  ASSERT_NE(factory, nullptr);
  factory->RegisterCreateFunction(qv::CLSID_UsageStats, &CFakeUsageStats::Create);
  CScriptedSender sender;
  qv::CObjectPtr<ScriptManager> manager;
  manager.Attach(qv::NewCountedObject([] { return new bridge_test::CScriptManagerWithoutTabModel(); }));
  ASSERT_EQ(manager->Initialize(&sender), S_OK);
  manager->GetScriptProxy()->SetSender(&sender);

  // Built as values and not parsed from text, since ParseMessage would refuse the nesting of
  // Deep(1000).
  const Json::Value replacements[] = {
      Json::Value(),
      Json::Value(true),
      Json::Value("x"),
      Json::Value(-1),
      Json::Value(Json::UInt64(0xFFFFFFFFFFFFFFFFull)),
      Json::Value(1e308),
      Json::Value(Json::arrayValue),
      Json::Value(Json::objectValue),
      Deep(1000),
  };
  int variants = 0;
  for (const char* seed : bridge_test::kSeedMessages) {
    Json::Value original;
    ASSERT_EQ(JsonText::ParseMessage(seed, original), S_OK) << seed;
    for (const auto& name : original.getMemberNames()) {
      // Round -1 removes the member; rounds 0 to 8 pick a replacement.
      for (int r = -1; r < static_cast<int>(std::size(replacements)); ++r) {
        Json::Value message = original;
        if (r < 0) {
          message.removeMember(name);
        } else {
          message[name] = replacements[r];
        }
        // Success and refusal are equally acceptable here, so the result is dropped and only an
        // exception counts.
        HRESULT hr = S_OK;
        EXPECT_NO_THROW(hr = manager->OnMessage(message)) << seed << " / " << name << " / " << r;
        (void)hr;
        ++variants;
      }
    }
  }
  // Ten variants per member means that at least 101 members were tried, which guards against loops
  // that ran over little or nothing.
  EXPECT_GT(variants, 1000);
  // Only the requests that the extension hears an answer to send anything, whatever their members.
  const std::set<std::string> answering = {
      "qvSettingsGet", "qvSettingsSet", "qvSettingsIncrement", "Get_SitelumeSearchURLs", "productInfo",
      "resolveIp", "getExtensionFeedbackParams", "getLandingPageParams", "ShowKeepChangeDlg", "TabReplaced"};
  for (const auto& sent : sender.SentMessages()) {
    // The text, not the parsed reply: a copied request with a deeply nested member does not parse.
    bool known = false;
    for (const std::string& name : answering) {
      // A reply can carry the request's name under either key. The search text has no blank after
      // the colon, so it relies on compact output.
      known = known || sent.text.find("\"messageName\":\"" + name + "\"") != std::string::npos ||
              sent.text.find("\"callerId\":\"" + name + "\"") != std::string::npos;
    }
    EXPECT_TRUE(known) << sent.text.substr(0, 200);
  }

  // The sender is a local of this test, so the proxy has to drop its pointer before the sender
  // goes away.
  manager->GetScriptProxy()->SetSender(nullptr);
  manager.Release();
  factory->Unregister(qv::CLSID_UsageStats);
}

}  // namespace
