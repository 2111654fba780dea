// The UI surface tests' world: real tabs of a private installation with the real information bar,
// the real page-call proxy wired to a scripted extension that records every message (with the
// thread that sent it) and may answer, and a plug-in content over a fixture module of pages.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BrowserTestSupport.h"
#include "INativeHostSender.h"
#include "JScriptProxy.h"
#include "JsonText.h"
#include "NativeHostMessage.h"
#include "dom/IHTMLElement.h"
#include "ui/IHTMLWindowEventSink.h"
#include "ui/IInfoBarContent.h"
#include "ui/IKeyboardEvent.h"
#include "ui/IUIElement.h"
#include "ui/InfoBarSvcImpl.h"
#include "ui/UISurfaceSite.h"
#include "qvWString.h"

namespace uitest {

// Bound for waits that should succeed, so that a broken test fails instead of hanging. A test that
// expects nothing to come passes a shorter time of its own, as it always waits that out.
constexpr DWORD WAIT_MS = 10000;

// The extension: records every native-host message, refuses what the channel refuses (window id
// or browser kind 0), and answers through `m_answer` when one is set.
class CExtensionPeer : public INativeHostSender {
 public:
  struct Sent {
    uint32_t windowId = 0;
    uint32_t browserKind = 0;
    DWORD threadId = 0;
    std::chrono::steady_clock::time_point at;
    Json::Value json;
    // Empty when the message has no method name or came without a payload.
    std::string Method() const { return json.get("method_name", "").asString(); }
  };

  // Runs on the sender's thread, which is how tests learn where a render happened. A refused
  // message is not recorded, so counts cover only what the channel would accept.
  HRESULT Send(qv::IObject* object, qv::IObject** reply) override {
    if (reply != nullptr) *reply = nullptr;
    qv::CObjectPtr<qv::IKeyValueCollection> message;
    Sent sent;
    // Thread and time are taken before parsing and locking, so neither adds to the moment that the
    // delay test measures.
    sent.threadId = GetCurrentThreadId();
    sent.at = std::chrono::steady_clock::now();
    // The order matters: `message` is only used once QueryFrom has filled it.
    if (object == nullptr || qv::Failed(message.QueryFrom(object, qv::IID_IKeyValueCollection)) ||
        !message->GetDWORD(NativeHostMessageKey::BrowserKind, &sent.browserKind) ||
        !message->GetDWORD(NativeHostMessageKey::WindowId, &sent.windowId) || sent.browserKind == 0 ||
        sent.windowId == 0) {
      return E_INVALIDARG;
    }
    qv::CObjectPtr<qv::IObject> payload;
    qv::CObjectPtr<qv::IString> text;
    if (message->GetObject(NativeHostMessageKey::Payload, payload.Receive()) &&
        qv::Succeeded(text.QueryFrom(payload, qv::IID_IString))) {
      EXPECT_EQ(JsonText::ParseMessage(text->GetStringA(), sent.json), S_OK);
    }
    std::function<void(const Sent&)> answer;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_sent.push_back(sent);
      // The answer is copied under the lock and called after it is released. An answer may make
      // the proxy send again or read the messages, and m_lock is not recursive, so calling it here
      // would deadlock.
      answer = m_answer;
    }
    // Waiters are woken before the answer runs, so a message can be seen while its Send has not
    // returned yet.
    m_changed.notify_all();
    if (answer) answer(sent);
    return S_OK;
  }

  // Returns copies, so the caller can inspect them while other threads go on sending. Null selects
  // the messages of every method.
  std::vector<Sent> Messages(const char* method = nullptr) {
    std::lock_guard<std::mutex> hold(m_lock);
    return Filter(method);
  }
  size_t Count(const char* method) { return Messages(method).size(); }
  // Waits until `count` messages of `method` went out; false when the bound passed.
  bool WaitFor(const char* method, size_t count, DWORD timeoutMs = WAIT_MS) {
    std::unique_lock<std::mutex> hold(m_lock);
    // Messages already recorded count as well, so a message sent before the wait starts is not
    // missed.
    return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                              [&] { return Filter(method).size() >= count; });
  }
  // Forgets the messages only; an installed answer stays.
  void Clear() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_sent.clear();
  }
  // Null removes the answer. A Send that copied the old one just before may still call it, so what
  // it captures must outlive that call.
  void OnSend(std::function<void(const Sent&)> answer) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_answer = std::move(answer);
  }

 private:
  // The caller must hold m_lock; it is not taken here because WaitFor calls this with the lock
  // already held.
  std::vector<Sent> Filter(const char* method) {
    std::vector<Sent> out;
    for (const Sent& sent : m_sent) {
      if (method == nullptr || sent.Method() == method) out.push_back(sent);
    }
    return out;
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Sent> m_sent;
  std::function<void(const Sent&)> m_answer;
};

// Something that happened, with the thread it happened on.
struct CNoted {
  std::string what;
  DWORD threadId;
};

class CJournalOf {
 public:
  // The lock is dropped before waiters are notified, so a woken thread does not run straight into
  // it.
  void Add(const std::string& what) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_lines.push_back(CNoted{what, GetCurrentThreadId()});
    }
    m_changed.notify_all();
  }
  std::vector<CNoted> Lines() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_lines;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const CNoted& line : Lines()) texts.push_back(line.what);
    return texts;
  }
  // A line already in the journal satisfies this at once. To wait for a new occurrence, call Clear
  // before triggering it, as DrainTabThread does.
  bool WaitFor(const std::string& what, DWORD timeoutMs = WAIT_MS) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
      for (const CNoted& line : m_lines)
        if (line.what == what) return true;
      return false;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_lines.clear();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<CNoted> m_lines;
};

// Once armed, holds the next thread that passes it until opened, so that what is queued behind
// that thread stays pending meanwhile.
class CThreadHold {
 public:
  // Good for one hold. m_open is reset because an earlier Open leaves it true, and the next thread
  // would then pass without stopping.
  void Arm() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_armed = true;
    m_open = false;
  }
  void Pass() {
    std::unique_lock<std::mutex> hold(m_lock);
    if (!m_armed) return;
    // Disarmed on entry, so later threads pass freely while this one is held.
    m_armed = false;
    m_held = true;
    m_changed.notify_all();
    // Bounded, so a test that fails before calling Open does not block the held thread for good.
    m_changed.wait_for(hold, std::chrono::milliseconds(WAIT_MS), [&] { return m_open; });
    m_held = false;
    // Tells Open that the held thread is on its way out.
    m_changed.notify_all();
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::milliseconds(WAIT_MS), [&] { return m_held; });
  }
  // Lets the held thread go and waits until it has left.
  bool Open() {
    std::unique_lock<std::mutex> hold(m_lock);
    // If no thread is held yet, this returns true at once, and the armed hold lets the next thread
    // through without a stop.
    m_open = true;
    m_changed.notify_all();
    return m_changed.wait_for(hold, std::chrono::milliseconds(WAIT_MS), [&] { return !m_held; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_armed = false;
  bool m_held = false;
  bool m_open = false;
};

// A plug-in's content over a page resource of `module`; journals the bar's calls.
class CTestContent : public IInfoBarContent {
 public:
  CTestContent(HMODULE module, const WCHAR* page, const WCHAR* kind) : m_module(module), m_page(page), m_kind(kind) {}

  qv::Result QueryInterface(const GUID&, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  // Counts only; the test owns the object, and its own reference is the initial 1. The fixture
  // expects that value again at teardown, which shows that the bar released the content.
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override { return --m_refs; }

  HRESULT GetResource(uint32_t* which, HMODULE* module, uintptr_t* reserved, BSTR* name) override {
    // `which` and `reserved` are inputs as well as outputs: the bar has to fill them in before it
    // asks.
    EXPECT_EQ(*which, 2u);
    EXPECT_EQ(*reserved, 0u);
    // A refusal leaves the module and the name unwritten. An empty page name instead succeeds with
    // a null name, so the bar has to cope with both.
    if (FAILED(m_resourceResult)) return m_resourceResult;
    *module = m_module;
    *name = m_page.empty() ? nullptr : SysAllocString(m_page.c_str());
    return S_OK;
  }
  HRESULT OnVisibilityChanged(uint32_t state) override {
    m_journal.Add("visibility " + std::to_string(state));
    return S_OK;
  }
  HRESULT OnDocumentLoaded() override {
    // Journalled before the hold, so a test waiting for "loaded" is served even while this thread
    // is stopped in the next line.
    m_journal.Add("loaded");
    m_loadHold.Pass();
    return S_OK;
  }
  // Writes one line per event: kind 3 on "save" without an element gives "event 3 save -". With an
  // element and key code 13 whose first flag alone is set, it gives "event 3 save element key 13
  // 1000".
  HRESULT OnEvent(uint32_t kind, const WCHAR* elementId, IUIElement* element, IKeyboardEvent* keyEvent,
                  bool* handled) override {
    std::string line = "event " + std::to_string(kind) + " " + Narrow(elementId);
    line += element != nullptr ? " element" : " -";
    if (keyEvent != nullptr) {
      uint32_t code = 0;
      bool flags[4] = {};
      keyEvent->GetKeyCode(&code);
      keyEvent->GetFlag1(&flags[0]);
      keyEvent->GetFlag2(&flags[1]);
      keyEvent->GetFlag3(&flags[2]);
      keyEvent->GetFlag4(&flags[3]);
      line += " key " + std::to_string(code) + " ";
      for (bool flag : flags) line += flag ? "1" : "0";
    }
    // Runs before the line is added, so whoever sees the line knows that the callback has
    // finished.
    if (m_onEvent) m_onEvent();
    *handled = true;
    m_journal.Add(line);
    return S_OK;
  }
  HRESULT GetKind(BSTR* kind) override {
    // Lets a test switch the kind while another thread is asking for it.
    std::lock_guard<std::mutex> hold(m_kindLock);
    *kind = SysAllocString(m_kind.c_str());
    return S_OK;
  }
  void SetKind(const WCHAR* kind) {
    std::lock_guard<std::mutex> hold(m_kindLock);
    m_kind = kind;
  }

  // Keeps the low byte of each character, which is enough for the ASCII names used here. Null
  // gives an empty string.
  static std::string Narrow(const WCHAR* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) out += static_cast<char>(*text);
    return out;
  }

  std::atomic<uint64_t> m_refs{1};
  HRESULT m_resourceResult = S_OK;
  CJournalOf m_journal;
  std::function<void()> m_onEvent;
  CThreadHold m_loadHold;

 private:
  HMODULE m_module;
  // Set once by the constructor and read without a lock, unlike m_kind, which changes during a
  // test.
  qv::WString m_page;
  std::mutex m_kindLock;
  qv::WString m_kind;
};

// An HTML window's owner that counts its references and the events it gets.
class CTestSink : public IHTMLWindowEventSink {
 public:
  qv::Result QueryInterface(const GUID&, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override { return --m_refs; }
  HRESULT OnElementEvent(IHTMLElement* element, const WCHAR*, uint32_t, int32_t, int32_t, qv::IObject* event,
                         bool*) override {
    // The references to the element and the event pass to the sink with the call, so it must
    // release both or they leak. Either may be null.
    if (element != nullptr) element->Release();
    if (event != nullptr) event->Release();
    ++m_elementEvents;
    return S_OK;
  }
  HRESULT OnWindowEvent(int32_t, int32_t) override {
    ++m_windowEvents;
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
};

// Real tabs whose information bar is the module's; the proxy talks to m_peer.
class CSurfaceFixture : public browsertest::CBrowserFixture {
 protected:
  // Must not be 0, as CExtensionPeer refuses messages with that window id.
  static constexpr int32_t WINDOW = 7;
  static constexpr uint32_t TAB = 42;

  void SetUp() override {
    browsertest::CBrowserFixture::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so it has to be checked
    // for here.
    if (HasFatalFailure()) return;
    m_proxy.Attach(JScriptProxy::GetInstance(nullptr));
    ASSERT_TRUE(m_proxy);
    // The proxy is given the address of a member, so TearDown has to take it back before the
    // fixture is destroyed.
    m_proxy->SetSender(&m_peer);
    ui::InstallInfoBarSite();
  }
  // Also runs after a SetUp that stopped halfway, hence the null checks. The tabs go first, while
  // the peer is still connected, so what their bars send on closing still has a receiver; only
  // then is the sender removed and the proxy released.
  void TearDown() override {
    m_tab.Release();
    if (m_manager) m_manager->RemoveAllBrowsers();
    if (m_proxy) m_proxy->SetSender(nullptr);
    m_proxy.Release();
    browsertest::CBrowserFixture::TearDown();
  }

  // The tab, bound to `tab`, in window `window`.
  qv::CObjectPtr<TabInstance> MakeTab(int32_t window = WINDOW, uint32_t tab = TAB) {
    qv::CObjectPtr<TabInstance> made = Tab(window, tab);
    if (made) made->SetBoundTabId(tab);
    return made;
  }
  // The tab's bar as plug-ins find it.
  qv::CObjectPtr<IInfoBarSvc> FindBar(TabInstance* tab) {
    qv::CObjectPtr<IServiceRegistry> registry;
    EXPECT_EQ(m_manager->GetServiceRegistry(registry.Receive()), S_OK);
    qv::CObjectPtr<qv::IObject> found;
    qv::CObjectPtr<IInfoBarSvc> bar;
    // A success code alone does not prove that a service was found, so the pointer is tested too.
    // Without a bar the result is empty.
    if (SUCCEEDED(registry->QueryServiceForContext(tab->GetCreationId(), IID_IInfoBarSvc, found.Receive())) && found)
      bar.QueryFrom(found, IID_IInfoBarSvc);
    return bar;
  }
  // An unchecked downcast: it holds only for tabs whose bar is the module's own, which SetUp
  // installs before any tab is made.
  static InfoBarSvcImpl* Impl(TabInstance* tab) { return static_cast<InfoBarSvcImpl*>(tab->GetInfoBar()); }

  // An extension "HtmlEvent" for a tab's window of `windowType`, with `members` added.
  HRESULT HtmlEvent(const char* eventType, uint32_t windowType, const std::string& members = "{}",
                    int32_t window = WINDOW, uint32_t tab = TAB) {
    Json::Value message;
    // Parsed first, so the fields set below win over members of the same name.
    EXPECT_EQ(JsonText::ParseMessage(members, message), S_OK) << members;
    message["messageName"] = "chromeHtmlMessage";
    message["method_name"] = "HtmlEvent";
    message["event_type"] = eventType;
    message["tabId"] = static_cast<Json::Int>(tab);
    message["windowId"] = window;
    message["window_type"] = static_cast<Json::Int>(windowType);
    // Delivered directly on the calling thread, which lets a test play the extension from any
    // thread it likes.
    return m_proxy->OnMessage(message);
  }

  // Declared before m_proxy and so destroyed after it.
  CExtensionPeer m_peer;
  qv::CObjectPtr<JScriptProxy> m_proxy;
  qv::CObjectPtr<TabInstance> m_tab;
};

}  // namespace uitest
