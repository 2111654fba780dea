// Element reads on the user-session plug-in's pool workers, their answers coming back from a
// native-messaging host through the plug-in's channel intake: with every worker waiting for a page
// answer, the answers still reach their readers.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../browser/BrowserTestSupport.h"
#include "JScriptProxy.h"
#include "JsonText.h"
#include "NativeHostMessage.h"
#include "UserSessionChromePlugin.h"
#include "Utf8Text.h"
#include "dom/HTMLElementImpl.h"
#include "qvCreateObjectFromPath.h"
#include "qvIpc.h"
#include "qvKeyValueCollection.h"
#include "qvStringObject.h"
#include "qvWString.h"

namespace {

constexpr int32_t WINDOW = 7;
constexpr uint32_t TAB = 42;
constexpr int READS = 10;
constexpr int BOUND_MS = 30000;  // generous: the machine is shared

// The host's side: holds the page requests until all the reads asked, then answers each, the last
// first, with the HTML "for <id>".
class CAnsweringHost : public qv::IIpcMessageHandler {
 public:
  qv::Result QueryInterface(const GUID& id, void** out) override {
    if (id == qv::PRIMARY_INTERFACE_ID || id == qv::IID_IIpcMessageHandler) return qv::AnswerInterface(this, out);
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint64_t AddRef() override { return 2; }
  uint64_t Release() override { return 1; }
  HRESULT OnMessage(void*, const WCHAR*, qv::IObject* message, qv::IObject**) override {
    qv::CObjectPtr<qv::IKeyValueCollection> kv;
    qv::CObjectPtr<qv::IObject> payload;
    qv::CObjectPtr<qv::IString> text;
    if (message == nullptr || qv::Failed(kv.QueryFrom(message, qv::IID_IKeyValueCollection)) ||
        !kv->GetObject(NativeHostMessageKey::Payload, payload.Receive()) ||
        qv::Failed(text.QueryFrom(payload, qv::IID_IString)) || text->GetStringA() == nullptr)
      return S_OK;
    Json::Value request;
    if (FAILED(JsonText::ParseMessage(text->GetStringA(), request)) || !request.isMember("caller_thread_id"))
      return S_OK;  // the reconnect message
    std::vector<Json::Value> all;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_requests.push_back(request);
      if (m_requests.size() == READS) all.swap(m_requests);
    }
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      Json::Value answer(Json::objectValue);
      answer["messageName"] = "chromeHtmlMessage";
      answer["windowId"] = WINDOW;
      answer["method_name"] = (*it)["method_name"];
      answer["caller_thread_id"] = (*it)["caller_thread_id"];
      answer["html"] = "for " + (*it)["id"].asString();
      ++answered;
      Post(answer);
    }
    return S_OK;
  }
  HRESULT Post(const Json::Value& json) {
    qv::CObjectPtr<qv::IKeyValueCollection> kv;
    kv.Attach(qv::CKeyValueCollectionImpl::Create());
    qv::CObjectPtr<qv::IString> text;
    text.Attach(qv::CStringImpl::CreateA(Json::FastWriter().write(json).c_str()));
    kv->SetObject(NativeHostMessageKey::Payload, text);
    kv->SetDWORD(NativeHostMessageKey::BrowserKind, kind);
    return channel->Post(CMDID_NATIVEHOST_FROMEXTENSION, kv);
  }

  qv::CObjectPtr<qv::IIpcClientChannel> channel;
  uint32_t kind = 0;
  std::atomic<int> answered{0};

 private:
  std::mutex m_lock;
  std::vector<Json::Value> m_requests;
};

// What the reads on the workers gave; reached by the seam's plain functions.
struct CReads {
  qv::CObjectPtr<TabInstance> tab;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> texts;
  int failed = 0;
};
CReads* g_reads = nullptr;

// A read of one element's HTML through the real page-call proxy, on a pool worker.
void ReadElement(const std::string& id) {
  qv::CObjectPtr<IHTMLElement> element;
  const uint32_t tabId = TAB;
  const uint32_t windowId = WINDOW;
  qv::CObjectPtr<qv::IString> text;
  HRESULT hr = HTMLElementImpl::Create(g_reads->tab.Get(), id.c_str(), "input", "nm", &tabId, &windowId, nullptr,
                                       element.Receive());
  if (SUCCEEDED(hr)) hr = element->GetElementHtml(text.Receive(), 0);
  std::lock_guard<std::mutex> hold(g_reads->lock);
  if (SUCCEEDED(hr) && text && text->GetStringW() != nullptr)
    g_reads->texts.push_back(Utf8Text::FromWide(text->GetStringW()));
  else if (SUCCEEDED(hr) && text && text->GetStringA() != nullptr)
    g_reads->texts.push_back(text->GetStringA());
  else
    ++g_reads->failed;
  g_reads->changed.notify_all();
}

// The plug-in's seam: stand-ins for the browser model and the dispatcher, whose dispatch
// hands page answers to the real proxy (as the dispatcher does) and runs "read" messages as reads.
UserSessionSeam ReadingSeam() {
  UserSessionSeam s;
  // Any counted object stands for the broker and the dispatcher: the plug-in only holds them.
  s.getBroker = [](qv::IModuleLifetimeMgr*) -> qv::IObject* { return qv::CKeyValueCollectionImpl::Create(); };
  s.shutdownPluginManager = [](qv::IObject*) {};
  s.createScriptManager = [](qv::IModuleLifetimeMgr*) -> qv::IObject* { return qv::CKeyValueCollectionImpl::Create(); };
  s.initializeScriptManager = [](qv::IObject*, INativeHostSender*) { return S_OK; };
  s.dispatch = [](qv::IObject*, Json::Value& message) -> HRESULT {
    const std::string name = message.get("messageName", "").asString();
    if (name == "read") {
      ReadElement(message["id"].asString());
      return S_OK;
    }
    JScriptProxy* proxy = JScriptProxy::GetInstance(nullptr);
    HRESULT hr = proxy->OnMessage(message);
    proxy->Release();
    return hr;
  };
  s.removeAllBrowsers = [](qv::IObject*, BrowserKind) {};
  s.uninitializeScriptManager = [](qv::IObject*) {};
  s.getScriptProxy = [](qv::IModuleLifetimeMgr* host) { return JScriptProxy::GetInstance(host); };
  s.setSender = [](JScriptProxy* proxy, INativeHostSender* sender, qv::IObject* uiThread) {
    proxy->SetSender(sender, uiThread, 0);
  };
  s.clearDomEventListeners = [](JScriptProxy* proxy) { proxy->ClearDomEventListeners(); };
  return s;
}

class DomIntake : public browsertest::CBrowserFixture {
 protected:
  void SetUp() override {
    browsertest::CBrowserFixture::SetUp();
    producttest::UseRunFolder(m_root + "/run");
    m_reads.tab = Tab(WINDOW, TAB);
    ASSERT_TRUE(m_reads.tab);
    m_reads.tab->SetBoundTabId(TAB);
    m_host.kind = m_manager->GetBrowserKind();
    g_reads = &m_reads;
  }
  void TearDown() override {
    if (m_host.channel) m_host.channel->Close();
    m_host.channel.Release();
    if (m_face != nullptr) {
      m_face->Stop();
      m_face->Release();
    }
    m_reads.tab.Release();
    g_reads = nullptr;
    producttest::LeaveRunFolder();
    browsertest::CBrowserFixture::TearDown();
  }

  CReads m_reads;
  CAnsweringHost m_host;
  IServicePlugin* m_face = nullptr;
};

TEST_F(DomIntake, TenReadsOnPoolWorkersAreAnsweredThroughTheChannelIntake) {
  auto* plugin = new UserSessionChromePlugin();
  plugin->SetSeam(ReadingSeam());
  ASSERT_EQ(plugin->QueryInterface(qv::PRIMARY_INTERFACE_ID, reinterpret_cast<void**>(&m_face)), qv::Result::Ok);
  ASSERT_EQ(m_face->Start(), S_OK);

  // The host connects once the plug-in offers its channel.
  qv::CObjectPtr<qv::IObject> object;
  ASSERT_EQ(qv::CreateIpcObject(qv::GetModuleLifetimeMgr(), object.Receive()), qv::Result::Ok);
  qv::CObjectPtr<qv::IIpcManager> ipc;
  ASSERT_TRUE(qv::Succeeded(ipc.QueryFrom(object, qv::IID_IIpcManager)));
  const qv::WString name = UserSessionChromePlugin::ChannelName();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BOUND_MS);
  while (!m_host.channel && std::chrono::steady_clock::now() < deadline) {
    if (FAILED(ipc->OpenClientChannel(name.c_str(), m_host.channel.Receive())))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(m_host.channel);
  ASSERT_EQ(m_host.channel->RegisterHandler(CMDID_NATIVEHOST_TOEXTENSION, &m_host, nullptr), S_OK);

  // Ten reads, each on a worker of the plug-in's pool, all waiting at once for their answers (an
  // HTML read waits a second for its answer; the host answers only when all ten asked).
  for (int i = 0; i < READS; ++i) {
    Json::Value read(Json::objectValue);
    read["messageName"] = "read";
    read["windowId"] = WINDOW;
    read["id"] = "e" + std::to_string(i);
    ASSERT_EQ(m_host.Post(read), S_OK);
  }
  {
    std::unique_lock<std::mutex> hold(m_reads.lock);
    ASSERT_TRUE(m_reads.changed.wait_for(hold, std::chrono::milliseconds(BOUND_MS), [&] {
      return static_cast<int>(m_reads.texts.size()) + m_reads.failed == READS;
    }));
  }
  EXPECT_EQ(m_reads.failed, 0);
  std::sort(m_reads.texts.begin(), m_reads.texts.end());
  std::vector<std::string> expected;
  for (int i = 0; i < READS; ++i) expected.push_back("for e" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(m_reads.texts, expected);
  EXPECT_EQ(m_host.answered.load(), READS);
}

}  // namespace
