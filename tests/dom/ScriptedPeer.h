// The extension's side of the channel as the page DOM tests script it: records every native-host
// message the proxy sends (refusing what the channel refuses: window id or browser kind 0) and may
// answer on a thread of its own.
#pragma once

#include <windows.h>

#include <json/json.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/PeerThread.h"
#include "INativeHostSender.h"
#include "JsonText.h"
#include "qvIValueCollection.h"
#include "qvStringObject.h"

namespace domtest {

class CScriptedPeer : public INativeHostSender {
 public:
  struct Sent {
    uint32_t windowId = 0;
    uint32_t browserKind = 0;
    Json::Value json;
  };
  using Answer = std::function<void(const Sent&)>;

  HRESULT Send(qv::IObject* object, qv::IObject** reply) override {
    if (reply != nullptr) *reply = nullptr;
    qv::CObjectPtr<qv::IKeyValueCollection> message;
    Sent sent;
    if (object == nullptr ||
        object->QueryInterface(qv::IID_IKeyValueCollection, reinterpret_cast<void**>(message.Receive())) !=
            qv::Result::Ok ||
        !message->GetDWORD(4, &sent.browserKind) || !message->GetDWORD(3, &sent.windowId) || sent.browserKind == 0 ||
        sent.windowId == 0) {
      return E_INVALIDARG;
    }
    qv::CObjectPtr<qv::IObject> payload;
    qv::CObjectPtr<qv::IString> text;
    if (message->GetObject(2, payload.Receive()) &&
        payload->QueryInterface(qv::IID_IString, reinterpret_cast<void**>(text.Receive())) == qv::Result::Ok) {
      JsonText::ParseMessage(text->GetStringA(), sent.json);
    }
    Answer answer;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_sent.push_back(sent);
      answer = m_answer;
    }
    if (answer) answer(sent);
    return S_OK;
  }

  std::vector<Sent> SentMessages() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_sent;
  }
  size_t SentCount() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_sent.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_sent.clear();
  }
  void OnSend(Answer answer) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_answer = std::move(answer);
  }

 private:
  std::mutex m_lock;
  std::vector<Sent> m_sent;
  Answer m_answer;
};

// Runs queued work on a thread of its own, as the extension's answers arrive on the channel.
using CPeerThread = testsupport::CPeerThread;

}  // namespace domtest
