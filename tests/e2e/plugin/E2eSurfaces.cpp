/*
 * Puts a toolbar and an information bar on a tab and records what comes back from them.
 * ShowSurfaces finds the two services for the context, gives each an object of this file that
 * supplies its page, and shows it. The rest is driven by callbacks: when the toolbar's page has
 * loaded, its sink reads an element of the tab's page through the toolbar, repeats that for a
 * benchmark if asked, and queries the browser controller. Results and failures go into the record
 * rather than to the caller.
 */
#include "E2eSurfaces.h"

#include <windows.h>

#include <chrono>

#include "E2eRecord.h"
#include "IDOMDocument.h"
#include "IInfoBarContent.h"
#include "IInfoBarSvc.h"
#include "IUIElement.h"
#include "IUIHostEventSink.h"
#include "IUIHostSrvc.h"
#include "qvHostedObject.h"
// The controller interface is declared beside its implementation; only the interface is used.
#include "BrControllerSrvcImpl.h"
#include "PluginManager.h"
#include "TabInstance.h"

namespace e2e {

namespace {

constexpr int BENCH_READS = 2000;
// The element of the login page that the reads ask for.
constexpr const WCHAR* READ_ELEMENT = TEXT("heading");

// Finds the module that contains this very function by its address, which works whatever the
// module's file is called. The reference count is left unchanged, so no FreeLibrary is owed. The
// result is null if the lookup fails.
HMODULE OwnModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&OwnModule), &module);
  return module;
}

// The steady clock never steps back when the system time is set. The result keeps fractions: 1500
// microseconds give 1.5.
double MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

template <class TService>
qv::CObjectPtr<TService> FindService(IServiceRegistry* registry, uint32_t contextId, const GUID& id) {
  // The service comes as a plain object and is then queried for its own interface, so TService
  // must be the interface that `id` names. A failure at either step gives a null pointer, which
  // the callers test.
  qv::CObjectPtr<qv::IObject> service;
  qv::CObjectPtr<TService> typed;
  if (registry != nullptr && SUCCEEDED(registry->QueryServiceForContext(contextId, id, service.Receive())) &&
      service) {
    typed.QueryFrom(service, id);
  }
  return typed;
}

Json::Value SurfaceEntry(const char* surface, uint32_t contextId) {
  Json::Value entry(Json::objectValue);
  entry["surface"] = surface;
  entry["context"] = contextId;
  return entry;
}

void RecordEvent(const char* surface, uint32_t contextId, uint32_t kind, const WCHAR* elementId) {
  Json::Value entry = SurfaceEntry(surface, contextId);
  entry["kind"] = kind;
  entry["id"] = Narrow(elementId);
  Record("surfaceEvent", entry);
}

// Reads of the page's element through the surface's element lookup, which ends in the live
// element proxy: its text (100 ms budget) and its HTML (1000 ms budget), each timed.
template <class TSurface>
void ReadThrough(TSurface* surface, const char* name, uint32_t contextId, bool bench) {
  Json::Value entry = SurfaceEntry(name, contextId);
  qv::CObjectPtr<IUIElement> element;
  entry["lookup"] = HexResult(surface->GetUIElement(READ_ELEMENT, element.Receive()));
  // Without an element the "reads" line carries only the lookup's result.
  if (element) {
    auto start = std::chrono::steady_clock::now();
    BSTR text = nullptr;
    entry["textResult"] = HexResult(element->GetText(&text, false, false));
    // Taken before TakeBstr converts the text, so the conversion does not count towards the read.
    entry["textMs"] = MillisSince(start);
    entry["text"] = TakeBstr(text);
    start = std::chrono::steady_clock::now();
    BSTR html = nullptr;
    entry["htmlResult"] = HexResult(element->GetHtml(&html, true));
    entry["htmlMs"] = MillisSince(start);
    entry["html"] = TakeBstr(html);
  }
  Record("reads", entry);
  if (!bench || !element) return;
  Json::Value times(Json::arrayValue);
  int failed = 0;
  for (int i = 0; i < BENCH_READS; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // Starts as null in each round, so there is nothing to free after a read that gave no text.
    BSTR text = nullptr;
    // A failed read is timed like any other. "times" thus has 2000 values, and a "failed" of 3
    // means that three of them belong to failures.
    if (FAILED(element->GetText(&text, false, false))) ++failed;
    times.append(MillisSince(start));
    SysFreeString(text);
  }
  Json::Value bench_entry = SurfaceEntry(name, contextId);
  bench_entry["times"] = times;
  bench_entry["failed"] = failed;
  Record("benchReads", bench_entry);
}

// The toolbar part: a fragment of this module, and the reads once the toolbar page has loaded.
class CToolbarSink : public qv::CHostedObject, public IUIHostEventSink {
 public:
  // The sink is returned with a reference for the caller, which ShowSurfaces takes over with
  // Attach.
  static CToolbarSink* New(IServiceRegistry* registry, uint32_t contextId, bool bench) {
    auto* sink = new CToolbarSink(registry, contextId, bench);
    sink->AddRef();
    return sink;
  }
  qv::Result QueryInterface(const GUID& id, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IUIHostEventSink) {
      return qv::AnswerInterface(static_cast<IUIHostEventSink*>(this), out);
    }
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  QV_HOSTED_OBJECT_REFCOUNT()

  HRESULT GetResources(uint32_t, HMODULE* module, HMODULE* secondModule, BSTR* fullPage, BSTR* compactPage) override {
    *module = OwnModule();
    *secondModule = nullptr;
    *fullPage = SysAllocString(TEXT("E2E_TOOLBAR.HTML"));
    *compactPage = nullptr;
    // The page name is a constant, so null can only mean that the allocation failed.
    return *fullPage != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT OnDocumentLoaded() override {
    Record("surfaceLoaded", SurfaceEntry("toolbar", m_contextId));
    // Once: a reload of the toolbar page changes nothing the test asks.
    if (m_read) return S_OK;
    // Set before the reads, so a load reported while they run does not start a second series.
    m_read = true;
    qv::CObjectPtr<IUIHostSrvc> toolbar = FindService<IUIHostSrvc>(m_registry, m_contextId, IID_IUIHostSrvc);
    if (toolbar) {
      ReadThrough(toolbar.Get(), "toolbar", m_contextId, m_bench);
    } else {
      // A "reads" line is written even without a toolbar, so a reader of the record need not wait
      // for one in vain.
      Record("reads", SurfaceEntry("toolbar", m_contextId));
    }
    // The browser controller asks the extension whether the toolbar shows.
    qv::CObjectPtr<IBrControllerSrvc> controller =
        FindService<IBrControllerSrvc>(m_registry, m_contextId, IID_IBrControllerSrvc);
    Json::Value entry = SurfaceEntry("toolbar", m_contextId);
    bool visible = false;
    // "visible" stays false when there is no controller, so it means something only together with
    // a successful "result".
    entry["result"] = controller ? HexResult(controller->IsToolbarVisible(&visible)) : "no controller";
    entry["visible"] = visible;
    Record("toolbarVisible", entry);
    return S_OK;
  }
  HRESULT OnEvent(uint32_t kind, const WCHAR* elementId, IUIElement*, qv::IObject*, bool* handled) override {
    RecordEvent("toolbar", m_contextId, kind, elementId);
    // Every event is reported as handled, whatever its kind; the pointer may be null.
    if (handled != nullptr) *handled = true;
    return S_OK;
  }

 private:
  CToolbarSink(IServiceRegistry* registry, uint32_t contextId, bool bench)
      : m_registry(registry), m_contextId(contextId), m_bench(bench) {}

  // Kept for OnDocumentLoaded, which looks up its services only when the page has loaded.
  qv::CObjectPtr<IServiceRegistry> m_registry;
  uint32_t m_contextId;
  bool m_bench;
  bool m_read = false;
};

// The information bar's content: a page of this module with a button.
class CInfoBarContent : public qv::CHostedObject, public IInfoBarContent {
 public:
  static CInfoBarContent* New(uint32_t contextId) {
    auto* content = new CInfoBarContent(contextId);
    content->AddRef();
    return content;
  }
  qv::Result QueryInterface(const GUID& id, void** out) override {
    return QueryInterfaceSelf(static_cast<IInfoBarContent*>(this), id, out);
  }
  QV_HOSTED_OBJECT_REFCOUNT()

  HRESULT GetResource(uint32_t*, HMODULE* module, uintptr_t*, BSTR* name) override {
    *module = OwnModule();
    *name = SysAllocString(TEXT("E2E_INFOBAR.HTML"));
    return *name != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT OnVisibilityChanged(uint32_t state) override {
    Json::Value entry = SurfaceEntry("infobar", m_contextId);
    // The state is recorded as the number it came as.
    entry["state"] = state;
    Record("surfaceVisibility", entry);
    return S_OK;
  }
  HRESULT OnDocumentLoaded() override {
    Record("surfaceLoaded", SurfaceEntry("infobar", m_contextId));
    return S_OK;
  }
  HRESULT OnEvent(uint32_t kind, const WCHAR* elementId, IUIElement*, IKeyboardEvent*, bool* handled) override {
    RecordEvent("infobar", m_contextId, kind, elementId);
    if (handled != nullptr) *handled = true;
    return S_OK;
  }
  HRESULT GetKind(BSTR* kind) override {
    *kind = SysAllocString(TEXT("e2e"));
    return S_OK;
  }

 private:
  explicit CInfoBarContent(uint32_t contextId) : m_contextId(contextId) {}

  uint32_t m_contextId;
};

}  // namespace

// The two surfaces are independent: if one service is missing, its key holds a text instead of a
// result code and the other surface is still shown.
void ShowSurfaces(IServiceRegistry* registry, uint32_t contextId, bool bench) {
  Json::Value entry = SurfaceEntry("both", contextId);
  qv::CObjectPtr<IUIHostSrvc> toolbar = FindService<IUIHostSrvc>(registry, contextId, IID_IUIHostSrvc);
  if (toolbar) {
    qv::CObjectPtr<CToolbarSink> sink;
    sink.Attach(CToolbarSink::New(registry, contextId, bench));
    // The sink is added before Show because it names the page to be shown, in GetResources. The
    // information bar's content is set before its Show for the same reason.
    entry["toolbarSink"] = HexResult(toolbar->AddEventSink(10, sink));
    entry["toolbarShow"] = HexResult(toolbar->Show());
  } else {
    entry["toolbarShow"] = "no toolbar";
  }
  qv::CObjectPtr<IInfoBarSvc> bar = FindService<IInfoBarSvc>(registry, contextId, IID_IInfoBarSvc);
  if (bar) {
    qv::CObjectPtr<CInfoBarContent> content;
    content.Attach(CInfoBarContent::New(contextId));
    entry["infobarContent"] = HexResult(bar->SetContent(nullptr, content));
    entry["infobarShow"] = HexResult(bar->Show());
  } else {
    entry["infobarShow"] = "no information bar";
  }
  // Written after both calls, so lines from the surfaces' own callbacks may already stand before
  // it.
  Record("surfacesShown", entry);
}

}  // namespace e2e
