// The benchmarks' stand-in for the extension: every sent message's text handed to a thread of
// its own, which answers it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "INativeHostSender.h"
#include "NativeHostMessage.h"
#include "qvIValueCollection.h"
#include "qvStringObject.h"

namespace benchsupport {

// One-slot hand-off to a peer thread, the same for our path and the baseline.
class CPeer {
 public:
  explicit CPeer(std::function<void(std::string&)> answer) : m_answer(std::move(answer)), m_thread([this] { Loop(); }) {}
  ~CPeer() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  void Hand(std::string text) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_work = std::move(text);
      m_pending = true;
    }
    m_wake.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
      m_wake.wait(hold, [this] { return m_stop || m_pending; });
      if (!m_pending) return;
      std::string work = std::move(m_work);
      m_pending = false;
      hold.unlock();
      m_answer(work);
      hold.lock();
    }
  }

  std::function<void(std::string&)> m_answer;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::string m_work;
  bool m_pending = false;
  bool m_stop = false;
  std::thread m_thread;
};

// Hands every sent message's text to the peer.
class CPeerSender : public INativeHostSender {
 public:
  CPeer* m_peer = nullptr;
  HRESULT Send(qv::IObject* object, qv::IObject** reply) override {
    if (reply != nullptr) *reply = nullptr;
    qv::CObjectPtr<qv::IKeyValueCollection> message;
    message.QueryFrom(object, qv::IID_IKeyValueCollection);
    qv::CObjectPtr<qv::IObject> payload;
    qv::CObjectPtr<qv::IString> text;
    if (!message || !message->GetObject(NativeHostMessageKey::Payload, payload.Receive()) ||
        qv::Failed(text.QueryFrom(payload, qv::IID_IString))) {
      return E_INVALIDARG;
    }
    m_peer->Hand(text->GetStringA());
    return S_OK;
  }
};

}  // namespace benchsupport
