// The page messages on the real tab model: a subscriber on the real event bus whose aspects run a
// test's action, and a thread standing in for the UI thread that DOM listener calls go to.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "BridgeModelFixture.h"
#include "IEventBus.h"

namespace bridge_test {

class CPageMessagesFixture : public CBridgeModelFixture {
 protected:
  void SetUp() override {
    CBridgeModelFixture::SetUp();
    m_script->GetScriptProxy()->SetSender(m_sender.get(), nullptr, m_ui.Id());
  }
  void TearDown() override {
    m_ui.Drain();
    CBridgeModelFixture::TearDown();
  }

  // Runs `action` for every event of `topic` published for the context (the tab's browser id,
  // also before the tab exists).
  void OnEvent(uint32_t contextId, const GUID& topic, std::function<void(IEvent*)> action, uint32_t priority = 1) {
    CTestSubscriber* subscriber = CTestSubscriber::New();
    subscriber->Add(new CTestAspect(contextId, topic, priority, 0, nullptr, std::move(action)));
    ASSERT_EQ(m_events->AddSubscriber(subscriber), S_OK);
    m_subscribers.push_back(subscriber);
  }

  // Makes the tab through the dispatcher, as the extension's first message does.
  void MakeTab(uint32_t windowId, uint32_t tabId) {
    ASSERT_EQ(Dispatch(R"({"messageName":"chromeSetId","windowId":)" + std::to_string(windowId) + R"(,"tabId":)" +
                       std::to_string(tabId) + R"(,"incognito":false,"windowType":"normal"})"),
              S_OK);
  }

  Json::Value Parse(const std::string& text) {
    Json::Value message;
    EXPECT_EQ(JsonText::ParseMessage(text, message), S_OK) << text;
    return message;
  }

  CTestUIThread m_ui;
};

// The text of a BSTR, empty for null.
inline std::u16string Text(BSTR text) { return text != nullptr ? std::u16string(text, SysStringLen(text)) : u""; }

// The text a BSTR getter gives, empty when it gives none.
template <class T>
std::u16string Read(T* object, HRESULT (T::*get)(BSTR*), HRESULT* result = nullptr) {
  BSTR text = nullptr;
  const HRESULT hr = (object->*get)(&text);
  if (result != nullptr) *result = hr;
  std::u16string out = Text(text);
  SysFreeString(text);
  return out;
}

}  // namespace bridge_test
