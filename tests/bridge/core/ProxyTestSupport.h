// A wired JScriptProxy over a scripted sender, and page requests and answers as the page objects
// and the extension make them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "BridgeTestSupport.h"
#include "DomCallKey.h"
#include "JScriptProxy.h"
#include "JsonObjectScan.h"
#include "Utf8Text.h"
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
    bool plain = false;  // the pass over the text read it, and agreed with the tree's reading
  };
  // Hands `answer` (JSON text, given this thread's "caller_thread_id" unless `nameThread` is false)
  // to the proxy while this thread waits for any answer; what the proxy said and what reached the
  // waiter. A page method's answer is handed over twice, as the delivering thread may read it:
  // from the reader's tree and from the one pass over its text, which must agree where the pass
  // reads it at all.
  Delivery Deliver(const std::string& answer, bool nameThread = true) {
    Delivery tree = DeliverOnce(answer, nameThread, false);
    Delivery plain = DeliverOnce(answer, nameThread, true);
    if (plain.plain) {
      EXPECT_EQ(plain.handled, tree.handled) << answer;
      EXPECT_EQ(Describe(plain.result), Describe(tree.result)) << answer;
      tree.plain = true;
    }
    return tree;
  }

  // Every key of a reply with its type and value (texts, numbers and flags), in key order.
  static std::string Describe(qv::IKeyValueCollection* collection) {
    if (collection == nullptr) return "<none>";
    std::map<uint64_t, std::string> keys;
    for (uint64_t i = 0; i < collection->GetCount(); ++i) {
      uint64_t key = 0;
      if (!collection->GetKeyAt(i, &key)) return "<unreadable>";
      std::string& entry = keys[key];
      entry = std::to_string(static_cast<int>(collection->GetType(key))) + "=";
      uint32_t number = 0;
      bool flag = false;
      if (collection->GetType(key) == qv::ValueType::StringA) {
        entry += Text(collection, key);
      } else if (collection->GetType(key) == qv::ValueType::Bool && collection->GetBool(key, &flag)) {
        entry += flag ? "true" : "false";
      } else if (collection->GetDWORD(key, &number)) {
        entry += std::to_string(number);
      }
    }
    std::string text;
    for (const auto& [key, entry] : keys) text += std::to_string(key) + ":" + entry + " ";
    return text;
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

 private:
  // One hand-over; `fromText`: a page method's answer through the pass over its text, and the tree
  // only where the pass leaves it (Delivery::plain says which).
  Delivery DeliverOnce(const std::string& answer, bool nameThread, bool fromText) {
    Delivery delivery;
    qv::CObjectPtr<qv::IKeyValueCollection> ready;
    EXPECT_EQ(NativeHostMessage::Create(BROWSER_KIND_CHROME, 7, "{\"messageName\":\"request\"}\n", ready.Receive()),
              S_OK);
    m_sender.OnSend([&](const CScriptedSender::Sent&) {
      const DWORD thread = GetCurrentThreadId();
      if (fromText) {
        // The thread goes in as the first member, so that the rest of the text stays as it is.
        std::string text = answer;
        const size_t open = text.find('{');
        if (nameThread && open != std::string::npos)
          text.insert(open + 1, "\"caller_thread_id\":" + std::to_string(thread) + ",");
        JsonObjectScan::Scratch scratch;
        JsonObjectScan::TopLevel top;
        if (JsonObjectScan::IsPlainObject(text, scratch, &top) &&
            top.messageName.kind == JsonObjectScan::Member::Kind::String &&
            Utf8Text::EqualsNoCase(top.messageName.text, "chromeHtmlMessage")) {
          delivery.handled = m_proxy->HandlePlainChromeHtmlMessage(top);
          delivery.plain = delivery.handled != S_FALSE;
          if (delivery.plain) return S_OK;
        }
      }
      Json::Value json;
      EXPECT_EQ(JsonText::ParseMessage(answer, json), S_OK) << answer;
      if (nameThread) json["caller_thread_id"] = static_cast<Json::Int>(thread);
      delivery.handled = m_proxy->OnMessage(json);
      return S_OK;
    });
    if (m_proxy->SendAndWait(BROWSER_KIND_CHROME, ready, delivery.result.Receive(), 0, false) != S_OK) {
      delivery.result.Release();
    }
    m_sender.OnSend(nullptr);
    return delivery;
  }

 public:
 protected:
  CScriptedSender m_sender;
  qv::CObjectPtr<JScriptProxy> m_proxy;
};

}  // namespace bridge_test
