// Real tabs of a private installation with the real toolbar host, the page-call proxy wired to a
// scripted peer that records what the extension would receive, and plug-in sinks written here over
// the fixture module of pages.
#pragma once

#include <windows.h>

#include <atlbase.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../browser/BrowserTestSupport.h"
#include "../../dom/ScriptedPeer.h"
#include "JScriptProxy.h"
#include "ui/IKeyboardEvent.h"
#include "ui/IUIElement.h"
#include "ui/IUIHostEventSink.h"
#include "ui/IUIHostSrvc.h"
#include "ui/UIHostSrvcImpl.h"
#include "ui/UiEventKind.h"
#include "qvWString.h"

namespace uitest {

constexpr int32_t WINDOW = 7;
constexpr uint32_t TAB = 42;
// Generous bound for what the tab thread does for a test.
constexpr auto WAIT = std::chrono::seconds(20);

inline qv::WString Wide(const std::string& text) { return qv::WString(text.begin(), text.end()); }

inline std::string Narrow(const WCHAR* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

// One OnEvent as a sink saw it.
struct SinkCall {
  uint32_t kind = 0;
  std::string elementId;
  IUIElement* element = nullptr;  // compared only, never used after the call
  qv::IObject* data = nullptr;
  bool onTabThread = false;
  // Key events: key code and flags 1 to 4.
  uint32_t keyCode = 0;
  bool flags[4] = {false, false, false, false};
  bool hasKeyboard = false;
};

// A plug-in's sink over pages of the fixture module; counts its own references.
class CTestSink : public IUIHostEventSink {
 public:
  CTestSink(HMODULE module, const WCHAR* fullPage, const WCHAR* compactPage)
      : m_module(module),
        m_fullPage(fullPage != nullptr ? fullPage : TEXT("")),
        m_hasFull(fullPage != nullptr),
        m_compactPage(compactPage != nullptr ? compactPage : TEXT("")) {}

  qv::Result QueryInterface(const GUID& id, void** out) override {
    if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IUIHostEventSink) return qv::AnswerInterface(this, out);
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override { return --m_refs; }

  HRESULT GetResources(uint32_t format, HMODULE* module, HMODULE* secondModule, BSTR* fullPage,
                       BSTR* compactPage) override {
    m_format = format;
    *module = m_module;
    *secondModule = nullptr;
    *fullPage = m_hasFull ? SysAllocString(m_fullPage.c_str()) : nullptr;
    *compactPage = m_compactPage.empty() ? nullptr : SysAllocString(m_compactPage.c_str());
    return m_resourcesResult;
  }
  HRESULT OnDocumentLoaded() override {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_loaded;
    m_changed.notify_all();
    return S_OK;
  }
  HRESULT OnEvent(uint32_t kind, const WCHAR* elementId, IUIElement* element, qv::IObject* data,
                  bool* handled) override {
    SinkCall call;
    call.kind = kind;
    call.elementId = Narrow(elementId);
    call.element = element;
    call.data = data;
    call.onTabThread = m_tabThread != 0 && GetCurrentThreadId() == m_tabThread;
    qv::CObjectPtr<IKeyboardEvent> keyboard;
    if (data != nullptr && qv::Succeeded(keyboard.QueryFrom(data, IID_IKeyboardEvent))) {
      call.hasKeyboard = true;
      keyboard->GetKeyCode(&call.keyCode);
      keyboard->GetFlag1(&call.flags[0]);
      keyboard->GetFlag2(&call.flags[1]);
      keyboard->GetFlag3(&call.flags[2]);
      keyboard->GetFlag4(&call.flags[3]);
    }
    if (m_onEvent) m_onEvent(call);
    if (m_handles) *handled = true;
    std::lock_guard<std::mutex> guard(m_lock);
    m_calls.push_back(call);
    m_changed.notify_all();
    return S_OK;
  }

  // Waits until the sink saw `count` events.
  std::vector<SinkCall> WaitForCalls(size_t count) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait_for(guard, WAIT, [&] { return m_calls.size() >= count; });
    return m_calls;
  }
  std::vector<SinkCall> Calls() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls;
  }
  bool WaitForLoaded(int count) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, WAIT, [&] { return m_loaded >= count; });
  }
  int Loaded() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_loaded;
  }
  uint64_t References() const { return m_refs.load(); }

  HRESULT m_resourcesResult = S_OK;
  bool m_handles = false;
  DWORD m_tabThread = 0;
  uint32_t m_format = 0;
  std::function<void(const SinkCall&)> m_onEvent;

 private:
  HMODULE m_module;
  qv::WString m_fullPage;
  bool m_hasFull;
  qv::WString m_compactPage;
  std::atomic<uint64_t> m_refs{0};
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<SinkCall> m_calls;
  int m_loaded = 0;
};

// A counted object that only stands for someone, as a main-menu owner.
class COwner : public qv::IObject {
 public:
  qv::Result QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override { return --m_refs; }
  std::atomic<uint64_t> m_refs{0};
};

class CToolbarFixture : public browsertest::CBrowserFixture {
 protected:
  void SetUp() override {
    browsertest::CBrowserFixture::SetUp();
    if (HasFatalFailure()) return;
    m_fixture = LoadLibraryExW(Wide(QV_UI_FIXTURE).c_str(), nullptr, 0);
    ASSERT_NE(m_fixture, nullptr);
    m_proxy = JScriptProxy::GetInstance(nullptr);
    ASSERT_NE(m_proxy, nullptr);
    m_proxy->SetSender(&m_peer);
    BrowserModelSite site = *GetBrowserModelSite();
    site.CreateInfoBar = nullptr;
    SetBrowserModelSite(site);
    ui::InstallToolbarHostSite();
    CToolbarVisibilitySetting::SetProcessFlag(ToolbarVisibilityUnknown);
    if (m_openTabOnSetUp) OpenTab();
  }
  void TearDown() override {
    m_host.Release();
    m_tab.Release();
    if (m_proxy != nullptr) {
      m_proxy->SetSender(nullptr);
      m_proxy->Release();
    }
    browsertest::CBrowserFixture::TearDown();
    m_sinks.clear();  // after the tabs, which held them
    if (m_fixture != nullptr) FreeLibrary(m_fixture);
  }

  // A sink over pages of the fixture module that lives until the test's tabs are gone.
  CTestSink& MakeSink(const WCHAR* full, const WCHAR* compact) {
    m_sinks.push_back(std::make_unique<CTestSink>(m_fixture, full, compact));
    return *m_sinks.back();
  }

  void OpenTab() {
    m_tab = Tab(WINDOW, TAB);
    ASSERT_TRUE(m_tab);
    m_host = static_cast<UIHostSrvcImpl*>(m_tab->GetToolbarHost());
    ASSERT_TRUE(m_host);
  }

  // The host as plug-ins find it: in the tab's context of the service registry.
  qv::CObjectPtr<IUIHostSrvc> FindHost(uint32_t context) {
    qv::CObjectPtr<IServiceRegistry> registry;
    EXPECT_EQ(m_manager->GetServiceRegistry(registry.Receive()), S_OK);
    qv::CObjectPtr<qv::IObject> service;
    qv::CObjectPtr<IUIHostSrvc> host;
    if (SUCCEEDED(registry->QueryServiceForContext(context, IID_IUIHostSrvc, service.Receive())) && service) {
      host.QueryFrom(service, IID_IUIHostSrvc);
    }
    return host;
  }

  // The messages of one method the extension received so far.
  std::vector<Json::Value> Sent(const char* method) {
    std::vector<Json::Value> out;
    for (const auto& sent : m_peer.SentMessages()) {
      const Json::Value& json = sent.json;
      if ((json.isMember("method_name") && json["method_name"].asString() == method) ||
          (json.isMember("callerId") && json["callerId"].asString() == method)) {
        out.push_back(json);
      }
    }
    return out;
  }
  std::string LastRenderedHtml() {
    auto renders = Sent("RenderHtml");
    return renders.empty() ? std::string() : renders.back()["html"].asString();
  }

  // An event of the toolbar page as the extension reports it.
  HRESULT SendHtmlEvent(const char* type, const char* id, int32_t x = 0, int32_t y = 0, int32_t windowId = WINDOW,
                        const std::function<void(Json::Value&)>& more = nullptr) {
    Json::Value message(Json::objectValue);
    message["messageName"] = "chromeHtmlMessage";
    message["method_name"] = "HtmlEvent";
    message["event_type"] = type;
    message["tabId"] = TAB;
    message["windowId"] = windowId;
    message["window_type"] = 0;
    if (id != nullptr) message["id"] = id;
    message["screenX"] = x;
    message["screenY"] = y;
    if (more) more(message);
    return m_proxy->OnMessage(message);
  }

  // The stored "ChromeToolbarVisible" of the user, -1 when there is none.
  int64_t StoredVisibility() {
    qv::WString sid;
    EXPECT_EQ(m_manager->GetUserSid(sid), S_OK);
    qv::CObjectPtr<qv::ISettingsKey> key;
    if (qv::Failed(Settings()->OpenKey((TEXT("Dynamic\\QEL\\Settings\\Toolbar\\") + sid).c_str(), key.Receive())) ||
        !key)
      return -1;
    uint32_t value = 0;
    return qv::Succeeded(key->GetDWORD(TEXT("ChromeToolbarVisible"), &value)) ? static_cast<int64_t>(value) : -1;
  }

  // Waits until the tab thread has run every task posted before: a "docloaded" event reaches the
  // sinks only after them.
  void Drain(CTestSink& sink) {
    const int before = sink.Loaded();
    ASSERT_EQ(SendHtmlEvent("docloaded", nullptr), S_OK);
    ASSERT_TRUE(sink.WaitForLoaded(before + 1));
  }

  std::vector<std::unique_ptr<CTestSink>> m_sinks;
  bool m_openTabOnSetUp = true;
  HMODULE m_fixture = nullptr;
  domtest::CScriptedPeer m_peer;
  JScriptProxy* m_proxy = nullptr;
  qv::CObjectPtr<TabInstance> m_tab;
  qv::CObjectPtr<UIHostSrvcImpl> m_host;
};

}  // namespace uitest
