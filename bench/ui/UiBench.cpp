// The UI surfaces' hot paths beside the bare work: rendering a toolbar-sized page into its
// "RenderHtml" message against jsoncpp writing the same members, and finding listed elements of
// a surface against a case-insensitive scan of their ids.
#include <benchmark/benchmark.h>

#include <windows.h>

#include <json/json.h>

#include <string>
#include <vector>

#include "BrowserInstance.h"
#include "INativeHostSender.h"
#include "JScriptProxy.h"
#include "StandaloneSession.h"
#include "TabInstance.h"
#include "dom/HTMLElementImpl.h"
#include "qvIndexValueCollection.h"
#include "ui/HTMLWindow.h"
#include "ui/IUIElement.h"
#include "ui/UIElementImpl.h"
#include "qvWString.h"

namespace {

// Shared by the lookup benchmark and its baseline, both as the list's length and as the number of
// lookups in one iteration.
constexpr int LISTED = 200;

// Created on the first call, with the process prepared before the session is constructed. It is
// never deleted, so no session destructor runs while the process exits.
browsersession::CSession& Session() {
  static browsersession::CSession* session = [] {
    browsersession::PrepareProcess();
    auto* s = new browsersession::CSession();
    s->Open();
    return s;
  }();
  return *session;
}

// About `bytes` of toolbar markup: quoted attributes, nested tags, some non-ASCII text.
std::string Markup(size_t bytes, const char* unit) {
  // Appends whole units, so the result can exceed the size asked for by less than one unit. The
  // unit must not be empty, or the loop would never end.
  std::string text;
  while (text.size() < bytes) text += unit;
  return text;
}
// 270 units of 76 bytes, 20520 in all. The quotes and line feeds matter: JSON requires them to be
// escaped, so the text cannot simply be copied into a message.
const std::string& Page() {
  static const std::string page =
      Markup(20 * 1024, "<div class=\"zrItem\" id=\"zrItem\" title=\"Caf\xC3\xA9\"><span>Save login</span></div>\n");
  return page;
}
// 44 units of 47 bytes, 2068 in all, again with quotes and line feeds to escape.
const std::string& Sheet() {
  static const std::string sheet = Markup(2 * 1024, ".zrItem{background:url(\"bg.svg\");margin:0 2px}\n");
  return sheet;
}

// Reports success without passing the message on, so the render benchmark includes no transport
// and no peer's answer. The reply is cleared for callers that ask for one.
class CDiscardingSender : public INativeHostSender {
 public:
  HRESULT Send(qv::IObject*, qv::IObject** reply) override {
    if (reply != nullptr) *reply = nullptr;
    return S_OK;
  }
};

// Accepts every event and does nothing with it, so that the window has a sink to be initialized
// with.
class CNullSink : public IHTMLWindowEventSink {
 public:
  qv::Result QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  // Constant counts: references do not keep this object alive. It lives on the benchmark's stack
  // and must outlast the window that is given it.
  uint64_t AddRef() override { return 2; }
  uint64_t Release() override { return 1; }
  HRESULT OnElementEvent(IHTMLElement*, const WCHAR*, uint32_t, int32_t, int32_t, qv::IObject*, bool*) override {
    return S_OK;
  }
  HRESULT OnWindowEvent(int32_t, int32_t) override { return S_OK; }
  HRESULT OnElementsUpdated(int32_t, int32_t, qv::IIndexValueCollection**) override { return S_OK; }
};

void RenderMessageOurs(benchmark::State& state) {
  PluginManager* manager = Session().Manager();
  qv::CObjectPtr<TabInstance> tab;
  // The numbers 1 and 5 are those of windowId and tabId below, and RemoveTab gets them again at
  // the end.
  manager->GetOrCreateTab(1, 5, tab.Receive());
  CDiscardingSender sender;
  CNullSink sink;
  JScriptProxy* proxy = JScriptProxy::GetInstance(nullptr);
  proxy->SetSender(&sender);
  HTMLWindow* window = nullptr;
  HTMLWindow::Create(tab, &window);
  const uint32_t tabId = 5;
  const uint32_t windowId = 1;
  window->Initialize(tabId, windowId, HtmlWindowToolbar, &sink);
  for (auto _ : state) {
    benchmark::DoNotOptimize(window->RenderHtml(Page().c_str(), Sheet().c_str(), false));
  }
  // The window goes first, while its sink and the sender still exist. The proxy must then let go
  // of the sender, which is a local of this function, and our tab reference is dropped before the
  // manager removes the tab.
  window->Close();
  window->Release();
  proxy->SetSender(nullptr);
  proxy->Release();
  tab.Release();
  manager->RemoveTab(1, 5);
  // Markup and style sheet as they are before escaping, 22588 bytes an iteration. The baseline
  // uses the same sum, so the two rates can be compared.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Page().size() + Sheet().size()));
}
BENCHMARK(RenderMessageOurs)->Name("ui/render_message/ours")->Unit(benchmark::kMicrosecond);

void RenderMessageBaseline(benchmark::State& state) {
  Json::StreamWriterBuilder builder;
  // No indentation makes jsoncpp write the message on one line, without layout whitespace.
  builder["indentation"] = "";
  for (auto _ : state) {
    // Built anew each time, so the baseline pays for copying both texts into the tree as well as
    // for writing them out.
    Json::Value message(Json::objectValue);
    message["messageName"] = "chromeDOMMethodCall";
    message["method_name"] = "RenderHtml";
    message["caller_thread_id"] = static_cast<Json::Int>(GetCurrentThreadId());
    message["tabId"] = 5;
    message["windowId"] = 1;
    message["html"] = Page();
    message["css"] = Sheet();
    message["rtl"] = false;
    message["window_type"] = 0;
    std::string text = Json::writeString(builder, message);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Page().size() + Sheet().size()));
}
BENCHMARK(RenderMessageBaseline)->Name("ui/render_message/baseline")->Unit(benchmark::kMicrosecond);

// The ids share their first 15 characters and differ only in the number after them, so a
// comparison has to pass the whole prefix before it can fail.
std::vector<std::string> ListedIds() {
  std::vector<std::string> ids;
  for (int i = 0; i < LISTED; ++i) ids.push_back("zrListedElement" + std::to_string(i));
  return ids;
}

// The ids as a plug-in asks for them: another case than listed.
std::vector<qv::WString> WantedIds() {
  std::vector<qv::WString> wanted;
  for (const std::string& id : ListedIds()) {
    qv::WString wide;
    // Only a to z are changed, so "zrListedElement7" becomes "ZRLISTEDELEMENT7" and can match only
    // when case is ignored.
    for (char c : id) wide += static_cast<WCHAR>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    wanted.push_back(wide);
  }
  return wanted;
}

// The least an owner can be, needed only to create the root element. It is a local of the
// benchmark, so the root has to be released before the function returns.
class COwner : public IUIElementOwner {
 public:
  HRESULT OwnerReserved() override { return E_NOTIMPL; }
};

void ListedElementLookupOurs(benchmark::State& state) {
  const uint32_t tabId = 5;
  const uint32_t windowId = 1;
  HTMLWindow* window = nullptr;
  HTMLWindow::Create(nullptr, &window);
  qv::CObjectPtr<qv::IIndexValueCollection> list;
  list.Attach(qv::CIndexValueCollectionImpl::Create());
  for (const std::string& id : ListedIds()) {
    qv::CObjectPtr<IHTMLElement> element;
    HTMLElementImpl::CreateById(nullptr, id.c_str(), "button", &tabId, &windowId, element.Receive());
    list->AddObject(element);
  }
  // The call takes the address of a pointer. Passing a plain copy means that `list` itself cannot
  // be changed through it and still releases what it holds.
  qv::IIndexValueCollection* lent = list;
  window->SetElementList(&lent);
  qv::CObjectPtr<IHTMLElement> rootElement;
  HTMLElementImpl::CreateById(nullptr, "", "", &tabId, &windowId, rootElement.Receive());
  COwner owner;
  qv::CObjectPtr<IUIElement> root;
  UIElementImpl::Create(&owner, rootElement, &tabId, &windowId, &window, root.Receive());
  // Prepared before the loop, so the change of case is not timed.
  const std::vector<qv::WString> wanted = WantedIds();
  for (auto _ : state) {
    for (const qv::WString& id : wanted) {
      // Every wanted id is in the list, and the code relies on that: the result is released
      // without a test for null. That release is part of the measured time.
      IUIElement* found = nullptr;
      root->GetElementById(id.c_str(), &found);
      benchmark::DoNotOptimize(found);
      found->Release();
    }
  }
  // The root was created with this window, so it is released first.
  root.Release();
  window->Release();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * LISTED);
}
BENCHMARK(ListedElementLookupOurs)->Name("ui/listed_element_lookup/ours")->Unit(benchmark::kMicrosecond);

void ListedElementLookupBaseline(benchmark::State& state) {
  const std::vector<std::string> ids = ListedIds();
  std::vector<std::string> wanted;
  // Narrowing each unit to a char loses nothing here, because the ids are plain ASCII.
  for (const qv::WString& id : WantedIds()) wanted.emplace_back(id.begin(), id.end());
  for (auto _ : state) {
    for (const std::string& id : wanted) {
      const std::string* found = nullptr;
      for (const std::string& listed : ids) {
        // The scan stops at the first match, so id k costs k + 1 comparisons and one iteration
        // over all 200 costs 20100.
        if (_stricmp(listed.c_str(), id.c_str()) == 0) {
          found = &listed;
          break;
        }
      }
      benchmark::DoNotOptimize(found);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * LISTED);
}
BENCHMARK(ListedElementLookupBaseline)->Name("ui/listed_element_lookup/baseline")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
