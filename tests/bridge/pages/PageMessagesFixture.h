// The page messages on the real tab model: a subscriber on the real event bus whose aspects run a
// test's action, and a thread standing in for the UI thread that DOM listener calls go to.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "BridgeModelFixture.h"
#include "IEventBus.h"
#include "dom/IDOMElement.h"
#include "qvWString.h"

namespace bridge_test {

// The text of a BSTR, empty for null.
inline qv::WString Text(BSTR text) { return text != nullptr ? qv::WString(text, SysStringLen(text)) : TEXT(""); }

// The text a BSTR getter gives, empty when it gives none.
template <class T>
qv::WString Read(T* object, HRESULT (T::*get)(BSTR*), HRESULT* result = nullptr) {
  BSTR text = nullptr;
  const HRESULT hr = (object->*get)(&text);
  if (result != nullptr) *result = hr;
  qv::WString out = Text(text);
  SysFreeString(text);
  return out;
}

// Records each call with the items of its value; reads the element it is handed, which it owns, and
// releases it.
class CElementListener : public IDomEventListener {
 public:
  struct Call {
    qv::WString eventName;
    VARTYPE valueType = VT_EMPTY;
    std::vector<qv::WString> items;  // BSTR items as text, VT_I4 items as decimal text
    std::vector<VARTYPE> itemTypes;
    uint32_t kind = 0;
    qv::WString elementTag;
    bool hasElement = false;
    VARTYPE extraType = 0xFFFF;
    DWORD threadId = 0;
  };

  qv::Result QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint64_t AddRef() override { return 2; }
  uint64_t Release() override { return 1; }
  HRESULT OnEvent(const WCHAR* eventName, VARIANT value, uint32_t kind, uint64_t data, VARIANT* extra) override {
    Call call;
    call.eventName = eventName;
    call.valueType = value.vt;
    call.kind = kind;
    call.extraType = extra != nullptr ? extra->vt : 0xFFFF;
    call.threadId = GetCurrentThreadId();
    if (value.vt == (VT_ARRAY | VT_VARIANT)) {
      LONG lower = -1, upper = -1;
      SafeArrayGetLBound(value.parray, 1, &lower);
      SafeArrayGetUBound(value.parray, 1, &upper);
      EXPECT_EQ(lower, 0);
      for (LONG i = lower; i <= upper; ++i) {
        VARIANT item;
        VariantInit(&item);
        SafeArrayGetElement(value.parray, &i, &item);
        call.itemTypes.push_back(item.vt);
        call.items.push_back(item.vt == VT_BSTR ? Text(item.bstrVal)
                             : item.vt == VT_I4 ? ToWide(std::to_string(item.lVal))
                                                : TEXT("?"));
        VariantClear(&item);
      }
    }
    if (data != 0) {
      qv::CObjectPtr<IDOMElement> element;
      element.Attach(reinterpret_cast<IDOMElement*>(static_cast<uintptr_t>(data)));
      call.elementTag = Read(element.Get(), &IDOMElement::GetTagName);
      call.hasElement = true;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_calls.push_back(call);
    return S_OK;
  }
  std::vector<Call> Take() {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<Call> calls;
    calls.swap(m_calls);
    return calls;
  }

 private:
  static qv::WString ToWide(const std::string& text) { return qv::WString(text.begin(), text.end()); }
  std::mutex m_lock;
  std::vector<Call> m_calls;
};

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
  CElementListener m_listener;
};

}  // namespace bridge_test
