// The two orders that go to the extension without a window: the toolbar-visibility question,
// answered within 100 ms, and the close orders.
#include <thread>

#include "SurfaceTestSupport.h"
#include "browser/BrowserModelSite.h"
#include "ui/HTMLWindowHelper.h"

namespace {

using uitest::CExtensionPeer;
using uitest::CSurfaceFixture;

class HtmlWindowHelperTest : public CSurfaceFixture {
 protected:
  void TearDown() override {
    m_peer.OnSend(nullptr);
    if (m_answerer.joinable()) m_answerer.join();
    CSurfaceFixture::TearDown();
  }
  // The extension answers the question with `members`: at once, or after `delayMs` on a thread
  // of its own.
  void AnswerAfter(DWORD delayMs, const std::string& members) {
    m_peer.OnSend([this, delayMs, members](const CExtensionPeer::Sent& sent) {
      if (sent.Method() != "IsToolbarVisible") return;
      Json::Value answer;
      ASSERT_EQ(JsonText::ParseMessage(members, answer), S_OK);
      answer["messageName"] = "chromeHtmlMessage";
      answer["method_name"] = "IsToolbarVisible";
      answer["caller_thread_id"] = sent.json["caller_thread_id"];
      answer["tabId"] = sent.json["tabId"];
      answer["windowId"] = sent.json["windowId"];
      if (delayMs == 0) {
        // At once, while the question is being sent: the asker waits only 100 ms, too short to
        // count on another thread being scheduled on a busy machine.
        m_proxy->OnMessage(answer);
        return;
      }
      if (m_answerer.joinable()) m_answerer.join();
      m_answerer = std::thread([this, delayMs, answer] {
        if (delayMs > 0) Sleep(delayMs);
        m_proxy->OnMessage(answer);
      });
    });
  }

  std::thread m_answerer;
};

TEST_F(HtmlWindowHelperTest, TheQuestionCarriesItsMembersAndAVisibleAnswerGivesTrue) {
  AnswerAfter(0, R"({"visibility":true})");
  EXPECT_TRUE(HTMLWindowHelper::IsToolbarVisible(WINDOW, TAB));
  auto sent = m_peer.Messages("IsToolbarVisible");
  ASSERT_EQ(sent.size(), 1u);
  const Json::Value& json = sent[0].json;
  EXPECT_EQ(json["callerId"].asString(), "chromeDOMMethodCall");
  EXPECT_EQ(json["messageName"].asString(), "chromeDOMMethodCall");
  EXPECT_EQ(json["windowId"].asInt(), WINDOW);
  EXPECT_EQ(json["tabId"].asUInt(), TAB);
  EXPECT_EQ(json["caller_thread_id"].asUInt(), GetCurrentThreadId());
  EXPECT_EQ(sent[0].windowId, static_cast<uint32_t>(WINDOW));
  EXPECT_EQ(sent[0].browserKind, 3u);
  // The browser model asks through the same operation.
  EXPECT_TRUE(GetBrowserModelSite()->IsToolbarVisible(WINDOW, TAB));
}

TEST_F(HtmlWindowHelperTest, EveryOtherAnswerGivesFalse) {
  const struct {
    DWORD delayMs;
    const char* members;
  } cases[] = {
      {0, R"({"visibility":false})"},
      {0, R"({})"},                     // no visibility
      {0, R"({"visibility":"true"})"},  // not a boolean
      {600, R"({"visibility":true})"},  // after the 100 ms
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    AnswerAfter(c.delayMs, c.members);
    EXPECT_FALSE(HTMLWindowHelper::IsToolbarVisible(WINDOW, TAB));
  }
  m_peer.OnSend(nullptr);
  m_answerer.join();  // the late answer is in before the next question could take it
  EXPECT_FALSE(HTMLWindowHelper::IsToolbarVisible(WINDOW, TAB));  // no answer at all
}

TEST_F(HtmlWindowHelperTest, CloseOrdersByWindowType) {
  EXPECT_TRUE(HTMLWindowHelper::CloseWindow(WINDOW, 0, HtmlWindowToolbar));  // tab id 0 goes as it is
  EXPECT_TRUE(HTMLWindowHelper::CloseWindow(WINDOW, TAB, HtmlWindowInfoBar));
  EXPECT_FALSE(HTMLWindowHelper::CloseWindow(WINDOW, TAB, 2));
  EXPECT_FALSE(HTMLWindowHelper::CloseWindow(WINDOW, TAB, HtmlWindowNotSet));
  auto sent = m_peer.Messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Method(), "CloseToolbar");
  EXPECT_EQ(sent[0].json["tabId"].asInt(), 0);
  EXPECT_EQ(sent[1].Method(), "CloseInfobar");
  for (const auto& message : sent) {
    EXPECT_EQ(message.json["callerId"].asString(), "chromeDOMMethodCall");
    EXPECT_EQ(message.json["messageName"].asString(), "chromeDOMMethodCall");
    EXPECT_EQ(message.json["windowId"].asInt(), WINDOW);
    EXPECT_FALSE(message.json.isMember("caller_thread_id"));
  }
}

TEST_F(HtmlWindowHelperTest, WindowIdZeroCannotBeSent) {
  AnswerAfter(0, R"({"visibility":true})");
  EXPECT_FALSE(HTMLWindowHelper::IsToolbarVisible(0, TAB));
  EXPECT_FALSE(HTMLWindowHelper::CloseWindow(0, TAB, HtmlWindowInfoBar));
  EXPECT_EQ(m_peer.Count(nullptr), 0u);
}

}  // namespace
