/*
 * Tests the proxy that sends DOM requests and blocks the calling thread until the answer arrives.
 * A sent request carries the caller's thread id; OnMessage uses the id in the answer to find the
 * waiting thread, compares the method name if the answer has one, and hands over the result. A
 * scripted sender stands in for the other end, and its OnSend hook produces answers either on a
 * peer thread or within the send itself. Further tests cover time-outs, late and repeated answers,
 * refused arguments and the conversion of return values.
 */
#include <gtest/gtest.h>

#include "ProxyTestSupport.h"

namespace {

using bridge_test::CPeerThread;
using bridge_test::CScriptedSender;
using bridge_test::ProxyTest;

using JScriptProxyTest = ProxyTest;

// A plain TEST without the fixture, because any other holder of the shared instance would keep it
// alive past the two releases below.
TEST(JScriptProxyLifetimeTest, OneInstanceUntilTheLastReleaseThenANewUnwiredOne) {
  CScriptedSender sender;
  qv::CObjectPtr<JScriptProxy> first;
  first.Attach(JScriptProxy::GetInstance(nullptr));
  qv::CObjectPtr<JScriptProxy> second;
  second.Attach(JScriptProxy::GetInstance(nullptr));
  ASSERT_TRUE(first);
  EXPECT_EQ(first.Get(), second.Get());
  first->SetSender(&sender);
  first.Release();
  second.Release();

  // The new object may land at the old address, so the test judges it by the missing sender and
  // does not compare pointers.
  qv::CObjectPtr<JScriptProxy> fresh;
  fresh.Attach(JScriptProxy::GetInstance(nullptr));
  ASSERT_TRUE(fresh);
  auto message = ProxyTest::Request("GetParentElement");
  EXPECT_EQ(fresh->Post(message), E_FAIL) << "a new proxy is not wired";
  qv::CObjectPtr<qv::IKeyValueCollection> result;
  EXPECT_EQ(fresh->SendAndWait(BROWSER_KIND_CHROME, message, result.Receive(), 0, true), E_FAIL);
  EXPECT_EQ(sender.SentCount(), 0u);
  // Starts non-null to show that a refused query also clears the output.
  void* out = &out;
  EXPECT_EQ(fresh->QueryInterface(qv::PRIMARY_INTERFACE_ID, &out), qv::Result::NoInterface);
  EXPECT_EQ(out, nullptr);
}

TEST_F(JScriptProxyTest, PostSendsTheMessageAsItIs) {
  qv::CObjectPtr<qv::IKeyValueCollection> built;
  ASSERT_EQ(m_proxy->BuildDomMethodCall(BROWSER_KIND_CHROME, Request("GetParentElement"), built.Receive()), S_OK);
  EXPECT_EQ(m_proxy->Post(built), S_OK);
  ASSERT_EQ(m_sender.SentCount(), 1u);
  // Comparing addresses shows that Post passes on the very same object and not a rebuilt copy.
  EXPECT_EQ(m_sender.SentMessages()[0].message.Get(), built.Get());
  EXPECT_EQ(m_proxy->Post(nullptr), E_INVALIDARG);
  m_sender.m_result = E_ABORT;
  EXPECT_EQ(m_proxy->Post(built), E_ABORT);
  // The scripted sender records a message even when it reports failure, so the aborted Post counts
  // while the null one does not.
  EXPECT_EQ(m_sender.SentCount(), 2u);
}

TEST_F(JScriptProxyTest, AnswerWithinTheTimeOutIsHandedToTheCaller) {
  CPeerThread peer;
  // The answer has to come from another thread, because this one goes on to block in SendAndWait.
  // The peer's task copies sent, as it may run after the hook has returned.
  m_sender.OnSend([&](const CScriptedSender::Sent& sent) {
    peer.Run([this, sent] {
      EXPECT_EQ(m_proxy->OnMessage(Answer(sent, R"({"id":"el-1","text":"hello","encrypted":false})")), S_OK);
    });
    return S_OK;
  });
  // The second round on the same thread shows that a delivered answer leaves nothing behind that
  // disturbs the next wait.
  for (int round = 0; round < 2; ++round) {
    qv::CObjectPtr<qv::IKeyValueCollection> result;
    ASSERT_EQ(m_proxy->SendAndWait(BROWSER_KIND_CHROME, Request("GetElementText"), result.Receive(), 60000, true),
              S_OK);
    ASSERT_TRUE(result);
    EXPECT_EQ(Text(result, DomCallKey::ElementText), "hello");
  }
  const auto sent = m_sender.SentMessages();
  ASSERT_EQ(sent.size(), 2u);
  // The message holds the thread id as a signed 32-bit number, so the unsigned id is cast the same
  // way before comparing.
  EXPECT_EQ(sent[0].json["caller_thread_id"].asInt(), static_cast<int32_t>(GetCurrentThreadId()));
}

TEST_F(JScriptProxyTest, TimeOutLeavesTheResultUntouched) {
  // A marker that is compared but never dereferenced. It sits in a raw pointer because a smart
  // pointer would try to release it.
  qv::IKeyValueCollection* const marker = reinterpret_cast<qv::IKeyValueCollection*>(0x1);
  for (uint32_t timeout : {0u, 20u}) {
    qv::IKeyValueCollection* result = marker;
    EXPECT_EQ(m_proxy->SendAndWait(BROWSER_KIND_CHROME, Request("GetElementText"), &result, timeout, true), E_FAIL);
    EXPECT_EQ(result, marker);
  }
  EXPECT_EQ(m_sender.SentCount(), 2u) << "a time-out of 0 still sends";
}

TEST_F(JScriptProxyTest, LateAnswerIsDroppedAndNeverReachesTheNextRequest) {
  qv::CObjectPtr<qv::IKeyValueCollection> result;
  // With a time-out of 0 the request is sent and given up at once, so the answer that follows is
  // certain to be late.
  ASSERT_EQ(m_proxy->SendAndWait(BROWSER_KIND_CHROME, Request("GetElementText"), result.Receive(), 0, true), E_FAIL);
  const auto first = m_sender.SentMessages().back();
  EXPECT_EQ(m_proxy->OnMessage(Answer(first, R"({"text":"late"})")), S_OK);

  CPeerThread peer;
  m_sender.OnSend([&](const CScriptedSender::Sent& sent) {
    peer.Run([this, sent] { m_proxy->OnMessage(Answer(sent, R"({"text":"fresh"})")); });
    return S_OK;
  });
  // Both requests come from one thread and name the same method, so neither would tell the late
  // answer from the right one. Getting "fresh" shows that the late answer was not kept for the
  // next waiter.
  ASSERT_EQ(m_proxy->SendAndWait(BROWSER_KIND_CHROME, Request("GetElementText"), result.Receive(), 60000, true), S_OK);
  EXPECT_EQ(Text(result, DomCallKey::ElementText), "fresh");
}

TEST_F(JScriptProxyTest, AnswerForAnotherMethodIsIgnoredAndTheWaiterGoesOn) {
  CPeerThread peer;
  m_sender.OnSend([&](const CScriptedSender::Sent& sent) {
    peer.Run([this, sent] {
      // The first answer has the right thread but another method: it is accepted with S_OK, yet
      // the wait continues. The second matches although its letter case differs.
      EXPECT_EQ(m_proxy->OnMessage(Answer(sent, R"({"method_name":"GetElementHtml","html":"<b>"})")), S_OK);
      EXPECT_EQ(m_proxy->OnMessage(Answer(sent, R"({"method_name":"getelementTEXT","text":"mine"})")), S_OK);
    });
    return S_OK;
  });
  qv::CObjectPtr<qv::IKeyValueCollection> result;
  ASSERT_EQ(m_proxy->SendAndWait(BROWSER_KIND_CHROME, Request("GetElementText"), result.Receive(), 60000, true), S_OK);
  EXPECT_EQ(Text(result, DomCallKey::ElementText), "mine");
  // Nothing of the ignored answer was mixed into the result.
  EXPECT_EQ(Text(result, DomCallKey::OuterHtml), "<absent>");
}

TEST_F(JScriptProxyTest, OfTwoAnswersBeforeTheTakeTheLaterWins) {
  // The hook runs inside the send on the caller's own thread, so the waiter must be registered
  // before the message goes out. Otherwise both answers would be dropped and the wait would run
  // its full 60 seconds.
  m_sender.OnSend([&](const CScriptedSender::Sent& sent) {
    // Both arrive before the caller waits.
    m_proxy->OnMessage(Answer(sent, R"({"text":"first"})"));
    m_proxy->OnMessage(Answer(sent, R"({"text":"second"})"));
    return S_OK;
  });
  qv::CObjectPtr<qv::IKeyValueCollection> result;
  ASSERT_EQ(m_proxy->SendAndWait(BROWSER_KIND_CHROME, Request("GetElementText"), result.Receive(), 60000, true), S_OK);
  EXPECT_EQ(Text(result, DomCallKey::ElementText), "second");
}

TEST_F(JScriptProxyTest, FailedSendIsReturnedAndLeavesNoWaiter) {
  m_sender.m_result = E_ACCESSDENIED;
  qv::CObjectPtr<qv::IKeyValueCollection> result;
  // The send error has to come back at once; waiting for an answer to a message that never left
  // would block for a minute.
  EXPECT_EQ(m_proxy->SendAndWait(BROWSER_KIND_CHROME, Request("GetElementText"), result.Receive(), 60000, true),
            E_ACCESSDENIED);
  EXPECT_EQ(m_proxy->SendAndWait(BROWSER_KIND_CHROME, Request("GetElementText", 5, 0), result.Receive(), 60000, true),
            E_INVALIDARG) << "window id 0 is refused by the send";
  // An answer for this thread now finds no waiter.
  auto sent = m_sender.SentMessages()[0];
  EXPECT_EQ(m_proxy->OnMessage(Answer(sent, R"({"text":"x"})")), S_OK);
}

TEST_F(JScriptProxyTest, BuildFailureAndBadArgumentsSendNothing) {
  qv::CObjectPtr<qv::IKeyValueCollection> request;
  request.Attach(qv::CKeyValueCollectionImpl::Create());
  qv::CObjectPtr<qv::IKeyValueCollection> result;
  // An empty collection fails when the message is built, giving E_FAIL, while a null one is
  // refused as an argument. Both happen before the send.
  EXPECT_EQ(m_proxy->SendAndWait(BROWSER_KIND_CHROME, request, result.Receive(), 0, true), E_FAIL);
  EXPECT_EQ(m_proxy->SendAndWait(BROWSER_KIND_CHROME, nullptr, result.Receive(), 0, true), E_INVALIDARG);
  EXPECT_EQ(m_sender.SentCount(), 0u);
}

TEST_F(JScriptProxyTest, ReadyMessageIsSentUnchangedAndMatchedByItsMethodName) {
  qv::CObjectPtr<qv::IKeyValueCollection> ready;
  ASSERT_EQ(m_proxy->BuildDomMethodCall(BROWSER_KIND_CHROME, Request("IsToolbarVisible"), ready.Receive()), S_OK);
  CPeerThread peer;
  m_sender.OnSend([&](const CScriptedSender::Sent& sent) {
    peer.Run([this, sent] {
      m_proxy->OnMessage(Answer(sent, R"({"method_name":"IsInfobarVisible","visibility":false})"));
      m_proxy->OnMessage(Answer(sent, R"({"visibility":true})"));
    });
    return S_OK;
  });
  qv::CObjectPtr<qv::IKeyValueCollection> result;
  // The final false says that the message is already built, so it is sent without another build
  // step. The method name to match still has to be known, or the infobar answer could be taken for
  // the toolbar's.
  ASSERT_EQ(m_proxy->SendAndWait(BROWSER_KIND_CHROME, ready, result.Receive(), 60000, false), S_OK);
  EXPECT_EQ(m_sender.SentMessages()[0].message.Get(), ready.Get());
  bool visible = false;
  EXPECT_TRUE(result->GetBool(DomCallKey::Visibility, &visible));
  EXPECT_TRUE(visible);
}

TEST_F(JScriptProxyTest, SetResultsResponseCarriesTheReturnValue) {
  // The return value is converted to a bool: a number is true unless zero, a string unless empty,
  // and null or a missing member gives false. Arrays and objects are refused.
  const struct {
    const char* returnValue;  // null: absent
    HRESULT expected;
    bool value;
  } cases[] = {
      {"true", S_OK, true},   {nullptr, S_OK, false}, {"false", S_OK, false}, {"0", S_OK, false},
      {"2.5", S_OK, true},    {"\"\"", S_OK, false},  {"\"x\"", S_OK, true},  {"null", S_OK, false},
      {"[]", E_UNEXPECTED, false},                    {"{}", E_UNEXPECTED, false},
  };
  for (const auto& c : cases) {
    bool delivered = false;
    // Starts as the opposite of the expected value, so a GetBool that writes nothing is noticed.
    bool value = !c.value;
    m_sender.OnSend([&](const CScriptedSender::Sent& sent) {
      // The message name is all lower case here and mixed case in the next test; both are
      // recognised.
      std::string text = std::string(R"({"messageName":"setresultsresponse","caller_thread_id":)") +
                         sent.json["caller_thread_id"].toStyledString();
      if (c.returnValue != nullptr) text += std::string(R"(,"returnValue":)") + c.returnValue;
      text += "}";
      Json::Value answer;
      EXPECT_EQ(JsonText::ParseMessage(text, answer), S_OK) << text;
      EXPECT_EQ(m_proxy->OnMessage(answer), c.expected) << text;
      return S_OK;
    });
    qv::CObjectPtr<qv::IKeyValueCollection> result;
    // A refused answer wakes nobody, so those cases use a time-out of 0 and do not sit out the
    // minute.
    delivered = m_proxy->SendAndWait(BROWSER_KIND_CHROME, Request("GetParentElement"), result.Receive(),
                                     c.expected == S_OK ? 60000 : 0, true) == S_OK;
    EXPECT_EQ(delivered, c.expected == S_OK) << (c.returnValue ? c.returnValue : "absent");
    if (delivered) {
      EXPECT_TRUE(result->GetBool(DomCallKey::ReturnValue, &value));
      EXPECT_EQ(value, c.value) << (c.returnValue ? c.returnValue : "absent");
    }
  }
}

TEST_F(JScriptProxyTest, UnknownNamesAreIgnoredAndAnswersNeedTheirThread) {
  // The name is judged first: an unknown one is ignored with S_OK, a missing one is E_INVALIDARG.
  // Then the thread id must be a non-zero integer, so a string and the real number 12.0 both give
  // E_FAIL. The value -2147483649 is one below the 32-bit minimum and gives E_UNEXPECTED, while
  // 123456 is well formed but has no waiter.
  const struct {
    const char* message;
    HRESULT expected;
  } cases[] = {
      {R"({"messageName":"tabRemoved"})", S_OK},
      {R"({"messageName":5})", S_OK},
      {R"({"windowId":1})", E_INVALIDARG},
      {R"({"messageName":"setResultsResponse"})", E_FAIL},
      {R"({"messageName":"setResultsResponse","caller_thread_id":0})", E_FAIL},
      {R"({"messageName":"setResultsResponse","caller_thread_id":"12"})", E_FAIL},
      {R"({"messageName":"setResultsResponse","caller_thread_id":12.0})", E_FAIL},
      {R"({"messageName":"setResultsResponse","caller_thread_id":-2147483649})", E_UNEXPECTED},
      {R"({"messageName":"setResultsResponse","caller_thread_id":123456})", S_OK},
  };
  for (const auto& c : cases) {
    Json::Value message;
    ASSERT_EQ(JsonText::ParseMessage(c.message, message), S_OK);
    EXPECT_EQ(m_proxy->OnMessage(message), c.expected) << c.message;
  }
  EXPECT_EQ(m_proxy->SetResult(nullptr, GetCurrentThreadId()), E_INVALIDARG);
}

}  // namespace
