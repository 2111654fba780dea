// Fakes shared by the bridge tests: a scripted sender, a counting DOM listener and HTML-window
// sink, a thread standing in for the UI thread, and component fakes for the instance factory.
#pragma once

#include <windows.h>

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../support/PeerThread.h"
#include "DomListenerCall.h"
#include "FakeComponent.h"
#include "IDomEventListener.h"
#include "INativeHostSender.h"
#include "JsonText.h"
#include "NativeHostMessage.h"
#include "qvHostedObject.h"
#include "qvKeyValueCollection.h"
#include "qvStringObject.h"
#include "ui/IHTMLWindowEventSink.h"
#include "qvWString.h"

namespace bridge_test {

// Counts its references and records every call; answers `result`.
class CCountingListener : public IDomEventListener {
 public:
  // One call's arguments, with the texts copied, since the caller's strings need not outlive the
  // call.
  struct Call {
    qv::WString eventName;
    VARTYPE valueType;
    qv::WString valueText;
    uint32_t kind;
    uint64_t data;
    DWORD threadId;
  };

  // Refuses every interface, so code under test can use the listener only through the pointer it
  // was given.
  qv::Result QueryInterface(const GUID&, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint64_t AddRef() override { return ++m_refs; }
  // Counts but never deletes: the test owns the object and can compare m_refs with its starting
  // value of 1 to find a lost or an extra reference.
  uint64_t Release() override { return --m_refs; }
  HRESULT OnEvent(const WCHAR* eventName, VARIANT value, uint32_t kind, uint64_t data, VARIANT* extra) override {
    std::lock_guard<std::mutex> hold(m_lock);
    Call call{eventName != nullptr ? eventName : TEXT(""), value.vt, TEXT(""), kind, data, GetCurrentThreadId()};
    if (value.vt == VT_BSTR && value.bstrVal != nullptr) call.valueText = value.bstrVal;
    // 0xFFFF stands for a null `extra` and keeps it apart from an empty VARIANT, whose type
    // VT_EMPTY is 0. Only the last call's type is kept.
    m_extraType = extra != nullptr ? extra->vt : 0xFFFF;
    m_calls.push_back(call);
    return m_result;
  }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> hold(m_lock);
    // A copy made under the lock, so that the test can go through it while other threads still add
    // calls.
    return m_calls;
  }
  VARTYPE ExtraType() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_extraType;
  }

  std::atomic<uint64_t> m_refs{1};
  // A plain field: set it before other threads begin to call.
  HRESULT m_result = S_OK;

 private:
  std::mutex m_lock;
  std::vector<Call> m_calls;
  VARTYPE m_extraType = 0xFFFF;
};

// Records what is sent and refuses what the plug-in's send refuses (no key 3 or 4, or 0).
class CScriptedSender : public INativeHostSender {
 public:
  // One accepted message with its routing numbers and its payload, both as text and parsed. A
  // message without a string payload is recorded too, with `text` and `json` left empty.
  struct Sent {
    qv::CObjectPtr<qv::IKeyValueCollection> message;
    std::string text;
    uint32_t windowId = 0;
    uint32_t browserKind = 0;
    Json::Value json;
  };

  HRESULT Send(qv::IObject* object, qv::IObject** reply) override {
    if (reply != nullptr) *reply = nullptr;
    Sent sent;
    sent.message.QueryFrom(object, qv::IID_IKeyValueCollection);
    // A refused message raises m_refused and is not recorded, so SentCount counts the accepted
    // ones only.
    if (!sent.message || !sent.message->GetDWORD(NativeHostMessageKey::BrowserKind, &sent.browserKind) ||
        !sent.message->GetDWORD(NativeHostMessageKey::WindowId, &sent.windowId) || sent.browserKind == 0 ||
        sent.windowId == 0) {
      ++m_refused;
      return E_INVALIDARG;
    }
    qv::CObjectPtr<qv::IObject> payload;
    qv::CObjectPtr<qv::IString> text;
    if (sent.message->GetObject(NativeHostMessageKey::Payload, payload.Receive()) &&
        qv::Succeeded(text.QueryFrom(payload, qv::IID_IString))) {
      sent.text = text->GetStringA();
      JsonText::ParseMessage(sent.text, sent.json);
    }
    std::function<HRESULT(const Sent&)> onSend;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_sent.push_back(sent);
      // The callback is copied under the lock and run after it, so that it can call SentMessages
      // or OnSend without a deadlock. The message is already recorded by then.
      onSend = m_onSend;
    }
    return onSend ? onSend(sent) : m_result.load();
  }

  std::vector<Sent> SentMessages() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_sent;
  }
  size_t SentCount() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_sent.size();
  }
  // The callback's answer takes the place of m_result; an empty function brings m_result back.
  void OnSend(std::function<HRESULT(const Sent&)> onSend) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_onSend = std::move(onSend);
  }

  std::atomic<HRESULT> m_result{S_OK};
  std::atomic<int> m_refused{0};

 private:
  std::mutex m_lock;
  std::vector<Sent> m_sent;
  std::function<HRESULT(const Sent&)> m_onSend;
};

using CPeerThread = testsupport::CPeerThread;

// A thread with a message queue that runs WM_DOMLISTENER_CALL as the UI thread does and frees
// what is still queued when it ends.
class CTestUIThread {
 public:
  CTestUIThread() {
    m_thread = std::thread([this] {
      MSG msg;
      // Looking at the queue makes the system create it. A message posted to a thread that has no
      // queue yet is lost, so this comes before m_started is signalled.
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
      m_id = GetCurrentThreadId();
      m_started.set_value();
      // GetMessage gives 0 for WM_QUIT and -1 for an error; either ends the loop.
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_DOMLISTENER_CALL) {
          DomListenerCall::Run(msg.wParam);
        } else if (msg.message == WM_APP) {
          // Holds the thread until the test lets it go, so that calls queue up.
          reinterpret_cast<std::function<void()>*>(msg.wParam)->operator()();
        }
      }
      // Messages behind WM_QUIT never reach the loop, so the DOM calls among them are taken out
      // here and discarded instead of run.
      while (PeekMessageW(&msg, nullptr, WM_DOMLISTENER_CALL, WM_DOMLISTENER_CALL, PM_REMOVE)) {
        DomListenerCall::Discard(msg.wParam);
      }
    });
    // After this wait the queue exists and m_id is set, so the other methods can post at once.
    m_started.get_future().wait();
  }
  ~CTestUIThread() { Stop(); }
  void Stop() {
    // Once joined the thread is no longer joinable, so the destructor can follow an explicit Stop.
    if (m_thread.joinable()) {
      PostThreadMessageW(m_id, WM_QUIT, 0, 0);
      m_thread.join();
    }
  }
  // Waits until every message posted before this call has been handled.
  void Drain() {
    // The message queues up behind the earlier posts, so its turn shows that they are done. Not to
    // be called after Stop: no thread would run it and the wait would not end.
    std::promise<void> done;
    std::function<void()> signal = [&] { done.set_value(); };
    // Only the function's address travels in the message, so the function must live until it has
    // run. Here the wait sees to that; with Post the caller must.
    PostThreadMessageW(m_id, WM_APP, reinterpret_cast<WPARAM>(&signal), 0);
    done.get_future().wait();
  }
  // Runs `work` on the thread (it may block it).
  void Post(std::function<void()>* work) { PostThreadMessageW(m_id, WM_APP, reinterpret_cast<WPARAM>(work), 0); }
  DWORD Id() const { return m_id; }

 private:
  std::promise<void> m_started;
  std::thread m_thread;
  DWORD m_id = 0;
};

// Counts its references and its calls.
class CCountingSink : public IHTMLWindowEventSink {
 public:
  qv::Result QueryInterface(const GUID&, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint64_t AddRef() override { return ++m_refs; }
  // As in the listener above, the count starts at 1 and reaching 0 deletes nothing.
  uint64_t Release() override { return --m_refs; }
  HRESULT OnElementEvent(IHTMLElement*, const WCHAR*, uint32_t, int32_t, int32_t, qv::IObject*, bool*) override {
    ++m_elementEvents;
    return S_OK;
  }
  HRESULT OnWindowEvent(int32_t x, int32_t y) override {
    ++m_windowEvents;
    m_x = x;
    m_y = y;
    return S_OK;
  }
  HRESULT OnElementsUpdated(int32_t, int32_t, qv::IIndexValueCollection**) override {
    ++m_elementUpdates;
    return S_OK;
  }

  std::atomic<uint64_t> m_refs{1};
  std::atomic<int> m_elementEvents{0};
  std::atomic<int> m_windowEvents{0};
  std::atomic<int> m_elementUpdates{0};
  // The position from the last window event, in plain fields: read them when the events are over.
  int32_t m_x = 0;
  int32_t m_y = 0;
};

}  // namespace bridge_test
