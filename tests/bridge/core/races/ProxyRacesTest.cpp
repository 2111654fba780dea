/*
 * Drives a script proxy from several threads at once: waits answered out of order or right at
 * their time-out, a sender taken away during a send, the shared instance fetched and released,
 * listeners changed during dispatch. The scripted sender sees a request's JSON, and the answer
 * goes back in through OnMessage with the request's method name and thread id. The element id
 * returns as the answer's text, so an answer that reaches the wrong waiter shows as a text
 * mismatch.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "ProxyTestSupport.h"

namespace {

using bridge_test::CCountingListener;
using bridge_test::CPeerThread;
using bridge_test::CScriptedSender;
using bridge_test::CTestUIThread;
using bridge_test::ProxyTest;

using ProxyRacesTest = ProxyTest;

constexpr uint32_t kLongWait = 60000;

// Two requests for the same method differ here only in caller_thread_id and text, so the copied
// thread id is what leads an answer to its waiter.
std::string AnswerText(const Json::Value& sent, const std::string& text) {
  Json::Value answer(Json::objectValue);
  answer["messageName"] = "chromeHtmlMessage";
  answer["method_name"] = sent["method_name"];
  answer["caller_thread_id"] = sent["caller_thread_id"];
  answer["text"] = text;
  std::string out;
  JsonText::Write(answer, out);
  return out;
}

// Every request is answered on `peer`, its element id as the answer's text.
void AnswerEachOnPeer(CScriptedSender& sender, JScriptProxy* proxy, CPeerThread& peer) {
  // The text is built on the sending thread and copied into the job, so nothing of `s` is used
  // after the callback returns. `peer` is held by reference and has to outlive the last send.
  sender.OnSend([proxy, &peer](const CScriptedSender::Sent& s) {
    const std::string text = AnswerText(s.json, s.json["id"].asString());
    peer.Run([proxy, text] {
      Json::Value answer;
      JsonText::ParseMessage(text, answer);
      proxy->OnMessage(answer);
    });
    return S_OK;
  });
}

TEST_F(ProxyRacesTest, TwoWaitersAnsweredInReverseOrderEachGetTheirOwn) {
  std::mutex lock;
  std::condition_variable bothSent;
  std::vector<Json::Value> sent;
  // Runs on both asking threads, hence the lock around `sent`.
  m_sender.OnSend([&](const CScriptedSender::Sent& s) {
    std::lock_guard<std::mutex> hold(lock);
    sent.push_back(s.json);
    bothSent.notify_all();
    return S_OK;
  });
  auto ask = [this](const char* id) {
    auto request = Request("GetElementText");
    qv::SetStringValueA(request, DomCallKey::ElementId, id);
    qv::CObjectPtr<qv::IKeyValueCollection> result;
    EXPECT_EQ(m_proxy->SendAndWait(BROWSER_KIND_CHROME, request, result.Receive(), kLongWait, true), S_OK);
    return result ? Text(result, DomCallKey::ElementText) : std::string("<none>");
  };
  // std::launch::async gives each call a thread of its own; run on one thread, the second request
  // would not be sent until the first was answered.
  auto first = std::async(std::launch::async, ask, "first");
  auto second = std::async(std::launch::async, ask, "second");
  {
    std::unique_lock<std::mutex> hold(lock);
    // Both requests must be out before either is answered. If this fails, the futures' destructors
    // still wait for both calls before `sent` and `lock` go.
    ASSERT_TRUE(bothSent.wait_for(hold, std::chrono::seconds(60), [&] { return sent.size() == 2; }));
  }
  // Answer the later request first, each with the id it asked about.
  for (int i = 1; i >= 0; --i) {
    Json::Value answer;
    ASSERT_EQ(JsonText::ParseMessage(AnswerText(sent[i], sent[i]["id"].asString()), answer), S_OK);
    EXPECT_EQ(m_proxy->OnMessage(answer), S_OK);
  }
  EXPECT_EQ(first.get(), "first");
  EXPECT_EQ(second.get(), "second");
}

TEST_F(ProxyRacesTest, ManyWaitersAnsweredFromAPeerThreadInAnyOrder) {
  CPeerThread peer;
  AnswerEachOnPeer(m_sender, m_proxy, peer);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Unique over the 8 x 40 = 320 requests, such as "3-17", so an answer meant for another
        // thread or an earlier round counts as wrong.
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto request = Request("GetElementText");
        qv::SetStringValueA(request, DomCallKey::ElementId, id.c_str());
        qv::CObjectPtr<qv::IKeyValueCollection> result;
        if (m_proxy->SendAndWait(BROWSER_KIND_CHROME, request, result.Receive(), kLongWait, true) != S_OK ||
            Text(result, DomCallKey::ElementText) != id) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

// An answer sets its waiter's event once it has let go of the waiters' lock. One that races its
// request's time-out must not wake the thread's next request, which reuses the waiter: each next
// request (of another method, so that the raced answer is no answer to it) gets its own answer.
TEST_F(ProxyRacesTest, AnswerRacingItsTimeOutNeverWakesTheNextRequest) {
  CPeerThread peer;
  AnswerEachOnPeer(m_sender, m_proxy, peer);
  int wrong = 0;
  // Even rounds wait 0 and odd rounds 1, so the answer may come before, at or after the end of the
  // wait.
  for (int round = 0; round < 1000; ++round) {
    qv::CObjectPtr<qv::IKeyValueCollection> result;
    // Answered or timed out: either is right for the raced request.
    m_proxy->SendAndWait(BROWSER_KIND_CHROME, Request("GetParentElement"), result.Receive(), round % 2, true);
    const std::string next = "next-" + std::to_string(round);
    auto request = Request("GetElementText");
    qv::SetStringValueA(request, DomCallKey::ElementId, next.c_str());
    // The raced request may have filled `result`; emptied here, it can hold nothing but the second
    // request's answer.
    result.Release();
    if (m_proxy->SendAndWait(BROWSER_KIND_CHROME, request, result.Receive(), kLongWait, true) != S_OK ||
        Text(result, DomCallKey::ElementText) != next) {
      ++wrong;
    }
  }
  // Late answers to timed-out requests may still be queued on the peer; they run before the test
  // ends.
  peer.Drain();
  EXPECT_EQ(wrong, 0);
}

TEST_F(ProxyRacesTest, UnwiringWakesWaitersAndWaitsForSendsInFlight) {
  std::promise<void> sendEntered;
  std::promise<void> letSendGo;
  std::shared_future<void> sendMayGo = letSendGo.get_future().share();
  std::atomic<bool> unwired{false};
  std::atomic<bool> unwiredBeforeSendEnded{false};
  m_sender.OnSend([&](const CScriptedSender::Sent&) {
    // A promise can be set once, so this callback allows a single send; the request at the end of
    // the test must fail without reaching the sender.
    sendEntered.set_value();
    sendMayGo.wait();
    unwiredBeforeSendEnded = unwired.load();
    return S_OK;
  });
  auto waiter = std::async(std::launch::async, [this] {
    qv::CObjectPtr<qv::IKeyValueCollection> result;
    return m_proxy->SendAndWait(BROWSER_KIND_CHROME, Request("GetElementText"), result.Receive(), kLongWait, true);
  });
  sendEntered.get_future().wait();
  auto unwire = std::async(std::launch::async, [&] {
    m_proxy->SetSender(nullptr);
    // Set only after SetSender has returned, so a send that reads true here was still running when
    // the unwiring ended.
    unwired = true;
  });
  // Give the unwiring a moment to reach its wait; the check below holds either way.
  EXPECT_EQ(unwire.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  letSendGo.set_value();
  unwire.get();
  EXPECT_FALSE(unwiredBeforeSendEnded);
  EXPECT_EQ(waiter.get(), E_FAIL) << "the waiter is woken, not left to its time-out";
  qv::CObjectPtr<qv::IKeyValueCollection> result;
  EXPECT_EQ(m_proxy->SendAndWait(BROWSER_KIND_CHROME, Request("GetElementText"), result.Receive(), 0, true), E_FAIL);
}

TEST(ProxyInstanceRacesTest, ConcurrentGetAndReleaseShareOneLiveObject) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        qv::CObjectPtr<JScriptProxy> proxy;
        // Attach takes over the reference GetInstance returned. The test keeps none of its own, so
        // the last release on one thread can meet a GetInstance on another.
        proxy.Attach(JScriptProxy::GetInstance(nullptr));
        if (!proxy || proxy->Post(nullptr) != E_FAIL) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(ProxyRacesTest, RegistriesChangeWhileCallsAreDispatched) {
  CTestUIThread ui;
  m_proxy->SetSender(&m_sender, nullptr, ui.Id());
  CCountingListener listeners[4];
  VARIANT value;
  VariantInit(&value);
  VARIANT extra;
  VariantInit(&extra);
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; i < 500; ++i) {
      // Each i % 4 has its own listener; the dispatcher aims at 2, so it meets listeners[2] while
      // that entry is replaced, removed and cleared.
      m_proxy->RegisterDomEventListener(5, i % 4, &listeners[i % 4]);
      if (i % 7 == 0) m_proxy->UnregisterDomEventListener(0, i % 4);
      if (i % 50 == 0) m_proxy->ClearDomEventListeners();
    }
    stop = true;
  });
  std::thread dispatcher([&] {
    while (!stop) m_proxy->DispatchToListener(5, 2, TEXT("zrPellickScroll"), value, 1, 0, extra);
  });
  changer.join();
  dispatcher.join();
  // The listeners live on this stack: calls already queued to the UI thread run first, then the
  // registry lets go of its pointers.
  ui.Drain();
  m_proxy->ClearDomEventListeners();
  ui.Stop();
  // Back to the one reference a listener starts with: registrations and dispatched calls have
  // returned what they took.
  for (auto& listener : listeners) EXPECT_EQ(listener.m_refs, 1u);
}

}  // namespace
