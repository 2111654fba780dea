// Page messages for one tab from several workers at once, while the browser's windows come and go
// in the foreground: every listener call arrives on the UI thread with its element, every form
// event reaches its subscriber, and nothing is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../../../support/ForegroundWindow.h"
#include "BrowserInstance.h"
#include "IFrameworkEvents.h"
#include "PageMessagesFixture.h"

namespace {

constexpr int kWorkers = 4;
constexpr int kRounds = 60;

class PageMessagesRaces : public bridge_test::CPageMessagesFixture {};

TEST_F(PageMessagesRaces, WorkersAtOnceWhileTheForegroundWindowChanges) {
  MakeTab(3, 7);
  ASSERT_EQ(m_script->GetScriptProxy()->RegisterDomEventListener(7, 3, &m_listener), S_OK);
  std::atomic<int> formEvents{0};
  OnEvent(7, EventTopic::FormElement, [&](IEvent*) { ++formEvents; });

  std::atomic<bool> stop{false};
  std::thread windows([&] {
    // A browser frame with its content window, replaced again and again in the foreground.
    while (!stop.load()) {
      producttest::ForeignWindow spec;
      spec.className = TEXT("Chrome_WidgetWin_1");
      HWND frame = producttest::AddForeignWindow(spec);
      spec.className = TEXT("Chrome_RenderWidgetHostHWND");
      spec.parent = frame;
      producttest::AddForeignWindow(spec);
      testsupport::SetForegroundForTest(frame);
      std::this_thread::yield();
      producttest::RemoveForeignWindow(frame);
    }
  });
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string frame = std::to_string(w * 1000 + i);
        const std::string texts[] = {
            R"({"messageName":"zrPellick","windowId":3,"tabId":7,"frameid":)" + frame +
                R"(,"offset":"o","collectionData":[{"prop":"{\"tagName\":\"B\"}"}]})",
            R"({"messageName":"zrPellickMouseUp","windowId":3,"tabId":7,"frameid":)" + frame +
                R"(,"button":1,"collectionData":[{"prop":"{\"tagName\":\"B\"}"}]})",
            R"({"messageName":"zrPellickScroll","windowId":3,"tabId":7})",
            R"({"messageName":"FormEvent","windowId":3,"tabId":7,"frameid":)" + frame +
                R"(,"formEventType":"click","elementData":"{}"})",
        };
        for (const std::string& text : texts) {
          Json::Value message = Parse(text);
          if (FAILED(m_script->OnMessage(message))) ++failures;
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  stop = true;
  windows.join();
  testsupport::SetForegroundForTest(nullptr);

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(formEvents.load(), kWorkers * kRounds);
  m_ui.Drain();
  const auto calls = m_listener.Take();
  EXPECT_EQ(calls.size(), static_cast<size_t>(3 * kWorkers * kRounds));
  size_t withElement = 0;
  for (const auto& call : calls) {
    if (call.hasElement) {
      ++withElement;
      EXPECT_EQ(call.elementTag, TEXT("B"));
    }
  }
  EXPECT_EQ(withElement, static_cast<size_t>(2 * kWorkers * kRounds));
  m_script->GetScriptProxy()->ClearDomEventListeners();
}

}  // namespace
