// The page objects under several threads; also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "DomTestSupport.h"
#include "JScriptProxy.h"
#include "ScriptedPeer.h"
#include "Utf8Text.h"
#include "dom/HTMLElementImpl.h"
#include "qvWString.h"

using domtest::CBstrHolder;

namespace {

class DomConcurrency : public domtest::CLiveObjectsTest {};

// Two writers change the document while four readers poll it. Only the URL's text is compared; the
// title and ready state are read so that their locking is exercised as well.
TEST_F(DomConcurrency, SettersAgainstGettersOnAPublishedDocument) {
  auto document = domtest::Document();
  document->SetUrl(TEXT("https://start.example/"));
  document->SetReadyState(TEXT("loading"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 2000; ++n) {
        // The two addresses differ in length, so a read that mixed an old and a new value would
        // match none of the allowed texts.
        document->SetUrl(n % 2 == 0 ? TEXT("https://a.example/") : TEXT("https://bb.example/path"));
        // The second writer passes null, so the title keeps switching between a text and none.
        document->SetTitle(i == 0 ? TEXT("first") : nullptr);
        document->SetReadyState(n % 3 == 0 ? TEXT("complete") : TEXT("loading"));
      }
    });
  }
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      CBstrHolder text;
      while (!stop) {
        if (SUCCEEDED(document->GetUrl(text.Out()))) {
          const qv::WString url = text.Text();
          EXPECT_TRUE(url == TEXT("https://a.example/") || url == TEXT("https://bb.example/path") ||
                      url == TEXT("https://start.example/"));
        }
        document->GetTitle(text.Out());
        bool ready = false;
        document->IsReady(&ready);
      }
    });
  }
  // The order matters: readers loop until stop is set, so the writers are joined first, then the
  // flag is raised, and only then are the readers joined.
  threads[0].join();
  threads[1].join();
  stop = true;
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
}

TEST_F(DomConcurrency, FirstGettersOfTwoThreadsOnAnUnparsedElement) {
  // Texts that leave nothing parsed: every getter parses again.
  for (const WCHAR* json : {TEXT("{}"), TEXT("not json"), TEXT("{\"attributes\":{}}")}) {
    // A new element for each text, so that both threads meet it before anything has been parsed.
    auto element = domtest::Element(json);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        CBstrHolder text;
        uint32_t number = 0;
        RECT rect = {};
        for (int n = 0; n < 500; ++n) {
          // Results are ignored because these texts hold none of the values; the calls only have
          // to run side by side without harm.
          element->GetTagName(text.Out());
          element->GetHeight(&number);
          element->GetBoundingClientRect(&rect);
          element->GetAttribute(TEXT("id"), text.Out());
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  // With a text that does parse, both threads must get their values from the very first call on.
  auto element = domtest::Element(TEXT("{\"attributes\":{\"id\":\"a\"},\"tagName\":\"A\"}"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      CBstrHolder text;
      for (int n = 0; n < 500; ++n) {
        EXPECT_EQ(element->GetTagName(text.Out()), S_OK);
        EXPECT_EQ(element->GetAttribute(TEXT("id"), text.Out()), S_OK);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST_F(DomConcurrency, EightThreadsReadThroughOneProxy) {
  domtest::CScriptedPeer peer;
  domtest::CPeerThread answers;
  JScriptProxy* proxy = JScriptProxy::GetInstance(nullptr);
  ASSERT_NE(proxy, nullptr);
  proxy->SetSender(&peer);
  // The answer repeats the request's method name and caller thread id, by which the proxy can
  // match it to the waiting thread, and carries the element's id in its HTML.
  peer.OnSend([&](const domtest::CScriptedPeer::Sent& sent) {
    Json::Value answer(Json::objectValue);
    answer["method_name"] = sent.json["method_name"];
    answer["caller_thread_id"] = sent.json["caller_thread_id"];
    answer["html"] = "html of " + sent.json["id"].asString();
    // The answer is delivered on another thread, not from inside the send, and is captured by copy
    // because the local one ends with this handler.
    answers.Run([proxy, answer] { proxy->HandleChromeHtmlMessage(answer); });
  });
  {
    // The elements live in an inner block, so they are released before the proxy loses its sender.
    std::vector<qv::CObjectPtr<IHTMLElement>> elements(8);
    const uint32_t tabId = 3, windowId = 9;
    for (int i = 0; i < 8; ++i) {
      const std::string id = "e" + std::to_string(i);
      ASSERT_EQ(HTMLElementImpl::CreateWithoutLocation(nullptr, id.c_str(), "", "", &tabId, &windowId,
                                                       elements[i].Receive()),
                S_OK);
    }
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        for (int n = 0; n < 20; ++n) {
          qv::CObjectPtr<qv::IString> text;
          // The HTML read waits up to a second, generous on a busy machine.
          if (SUCCEEDED(elements[i]->GetElementHtml(text.Receive(), 0)) && text &&
              Utf8Text::FromWide(text->GetStringW()) == "html of e" + std::to_string(i)) {
            // Counts only HTML with the thread's own element id, so an answer given to the wrong
            // reader is missed: 8 threads * 20 reads = 160.
            ++good;
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 160);
  }
  // The handler and the sender refer to locals of this test, so both are unhooked before those go
  // out of scope. The last call gives back the reference from GetInstance.
  peer.OnSend(nullptr);
  proxy->SetSender(nullptr);
  proxy->Release();
}

}  // namespace
