// Every member of the page messages' seeds replaced or removed, on the real tab model with a
// listener and subscribers in place: each message ends quietly and leaves nothing behind.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "IFrameworkEvents.h"
#include "PageMessagesFixture.h"
#include "SeedMessages.h"

namespace {

// The test takes the seed messages whose names are in its list and sends each one many times, with
// a single member changed per send, straight to OnMessage. One listener on tab 5 and four
// subscribers on context 5 prove that some variants still get through, so the run cannot pass
// merely because everything was refused early.
class HostilePageMessages : public bridge_test::CPageMessagesFixture {};

TEST_F(HostilePageMessages, EveryMemberReplacedOrRemovedEndsQuietly) {
  const std::set<std::string> names = {"chromeCallback", "zrPellick", "zrPellickScroll", "zrPellickMouseUp",
                                       "FormFillResult", "FormEvent", "showSitelumePopupBrowser", "OnSubmit"};
  bridge_test::CElementListener listener;
  ASSERT_EQ(m_script->GetScriptProxy()->RegisterDomEventListener(5, 7, &listener), S_OK);
  int published = 0;
  for (const GUID& topic : {EventTopic::ChromeCallback, EventTopic::FormElement, EventTopic::FormFillResult,
                            EventTopic::FormSubmit}) {
    OnEvent(5, topic, [&](IEvent*) { ++published; });
  }
  Json::Value deep(Json::arrayValue);
  // Wraps the array in itself 1000 times by moving, so no round copies the nesting built so far.
  for (int i = 0; i < 1000; ++i) {
    Json::Value outer(Json::arrayValue);
    outer.append(std::move(deep));
    deep = std::move(outer);
  }
  const Json::Value replacements[] = {
      Json::Value(),          Json::Value(true), Json::Value("x"), Json::Value(-1),
      Json::Value(Json::UInt64(0xFFFFFFFFFFFFFFFFull)), Json::Value(1e308), Json::Value(4294967295u),
      Json::Value(Json::arrayValue), Json::Value(Json::objectValue), deep,
  };
  int variants = 0;
  for (const char* seed : bridge_test::kSeedMessages) {
    const Json::Value original = Parse(seed);
    if (names.count(original["messageName"].asString()) == 0) continue;
    for (const auto& name : original.getMemberNames()) {
      if (name == "messageName") continue;
      // Round -1 removes the member and rounds 0 to 9 replace it, giving 11 variants per member;
      // passing the 300 mark below therefore takes at least 28 members.
      for (int r = -1; r < static_cast<int>(std::size(replacements)); ++r) {
        Json::Value message = original;
        if (r < 0) {
          message.removeMember(name);
        } else {
          message[name] = replacements[r];
        }
        EXPECT_NO_THROW(m_script->OnMessage(message)) << seed << " / " << name << " / " << r;
        ++variants;
      }
    }
  }
  // Listener calls are queued to the UI thread, so they must run before Take.
  m_ui.Drain();
  EXPECT_GT(variants, 300);
  EXPECT_GT(published, 0);
  EXPECT_GT(listener.Take().size(), 0u);
  EXPECT_EQ(m_sender->SentCount(), 0u) << "no answer asked for the analysis";
  // The listener is a local whose AddRef keeps nothing alive, so it must be unregistered before
  // the test returns.
  m_script->GetScriptProxy()->ClearDomEventListeners();
}

}  // namespace
