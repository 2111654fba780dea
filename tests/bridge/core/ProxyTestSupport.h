// A wired JScriptProxy over a scripted sender, and page requests and answers as the page objects
// and the extension make them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "BridgeTestSupport.h"
#include "DomCallKey.h"
#include "JScriptProxy.h"
#include "qvValueCollectionConvert.h"

namespace bridge_test {

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_proxy.Attach(JScriptProxy::GetInstance(nullptr));
    ASSERT_TRUE(m_proxy);
    m_proxy->SetSender(&m_sender);
  }
  void TearDown() override {
    if (m_proxy) m_proxy->SetSender(nullptr);
    m_proxy.Release();
  }

 public:
  // A page request as the element getters make it.
  static qv::CObjectPtr<qv::IKeyValueCollection> Request(const char* method, uint32_t tabId = 5, uint32_t windowId = 7) {
    qv::CObjectPtr<qv::IKeyValueCollection> request;
    request.Attach(qv::CKeyValueCollectionImpl::Create());
    qv::SetStringValueA(request, DomCallKey::MethodName, method);
    qv::SetStringValueA(request, DomCallKey::ElementId, "el-1");
    request->SetDWORD(DomCallKey::TabId, tabId);
    request->SetDWORD(DomCallKey::WindowId, windowId);
    qv::SetStringValueA(request, DomCallKey::CallerId, "HTMLFunction");
    request->SetBool(DomCallKey::Encrypted, false);
    return request;
  }

  // The extension's answer to the sent request `sent`, with `members` added (JSON object text).
  static Json::Value Answer(const CScriptedSender::Sent& sent, const std::string& members = "{}") {
    Json::Value answer;
    EXPECT_EQ(JsonText::ParseMessage(members, answer), S_OK) << members;
    answer["messageName"] = "chromeHtmlMessage";
    if (!answer.isMember("method_name")) answer["method_name"] = sent.json["method_name"];
    answer["caller_thread_id"] = sent.json["caller_thread_id"];
    return answer;
  }

  struct Delivery {
    HRESULT handled = static_cast<HRESULT>(0x8000000Au);  // not handed over
    qv::CObjectPtr<qv::IKeyValueCollection> result;
  };
  // Hands `answer` (JSON text, given this thread's "caller_thread_id" unless `nameThread` is false)
  // to the proxy while this thread waits for any answer; what the proxy said and what reached the
  // waiter.
  Delivery Deliver(const std::string& answer, bool nameThread = true) {
    Delivery delivery;
    qv::CObjectPtr<qv::IKeyValueCollection> ready;
    EXPECT_EQ(NativeHostMessage::Create(BROWSER_KIND_CHROME, 7, "{\"messageName\":\"request\"}\n", ready.Receive()),
              S_OK);
    m_sender.OnSend([&](const CScriptedSender::Sent&) {
      Json::Value json;
      EXPECT_EQ(JsonText::ParseMessage(answer, json), S_OK) << answer;
      if (nameThread) json["caller_thread_id"] = static_cast<Json::Int>(GetCurrentThreadId());
      delivery.handled = m_proxy->OnMessage(json);
      return S_OK;
    });
    if (m_proxy->SendAndWait(BROWSER_KIND_CHROME, ready, delivery.result.Receive(), 0, false) != S_OK) {
      delivery.result.Release();
    }
    m_sender.OnSend(nullptr);
    return delivery;
  }

  static bool HasKey(qv::IKeyValueCollection* collection, uint64_t key) { return collection->Exists(key); }
  static uint32_t Number(qv::IKeyValueCollection* collection, uint64_t key) {
    uint32_t value = 0xDEADBEEF;
    collection->GetDWORD(key, &value);
    return value;
  }
  static int Flag(qv::IKeyValueCollection* collection, uint64_t key) {
    bool value = false;
    if (!collection->GetBool(key, &value)) return -1;
    return value ? 1 : 0;
  }

  static std::string Text(qv::IKeyValueCollection* collection, uint64_t key) {
    CStringA text;
    if (!qv::GetStringValueA(collection, key, text)) return "<absent>";
    return std::string(text.GetString(), static_cast<size_t>(text.GetLength()));
  }


 protected:
  CScriptedSender m_sender;
  qv::CObjectPtr<JScriptProxy> m_proxy;
};

}  // namespace bridge_test
