// The process-wide proxy between the page objects and the browser extension: posts page requests,
// or sends them and waits for the answer on the calling thread; routes the extension's answers to
// the thread that waits for each; keeps the HTML-window and DOM-listener registries and carries
// DOM listener calls to the UI thread.
#pragma once

#include <windows.h>

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DomListenerCall.h"
#include "IDomEventListener.h"
#include "INativeHostSender.h"
#include "JsonObjectScan.h"
#include "qvCriticalSection.h"
#include "qvHostedObject.h"
#include "qvIValueCollection.h"
#include "qvSynchronize.h"
#include "ui/IHTMLWindowEventSink.h"

class TabInstance;

class JScriptProxy : public qv::CHostedObject {
 public:
  // The singleton with one new reference for the caller, made on first use (attached to `host`
  // when one is given); null when it cannot be made.
  static JScriptProxy* GetInstance(qv::IModuleLifetimeMgr* host);

  // Both change the count under the singleton lock, so GetInstance never hands out an object whose
  // count reached 0.
  uint64_t AddRef();
  uint64_t Release();
  qv::Result QueryInterface(const GUID& interfaceId, void** out);

  // Wires the proxy to the channel (the sender is not owned) and to the UI thread (one reference
  // and its id; an id of 0 takes the id the UI thread recorded). A null sender unwires it: the call
  // returns only when no send through the old sender is still running, and every waiting thread is
  // woken with E_FAIL.
  void SetSender(INativeHostSender* sender, qv::IObject* uiThread = nullptr, DWORD uiThreadId = 0);

  // Names without a handler of the dispatcher: "chromeHtmlMessage", "collectURLsResponse" and
  // "setResultsResponse" (any case) are answers; every other name is ignored with S_OK.
  HRESULT OnMessage(const Json::Value& message);
  // The same for a message whose "messageName" the caller has read already (UTF-8).
  HRESULT OnNamedMessage(std::string_view name, const Json::Value& message);

  // Sends a finished native-host message without waiting. E_FAIL when not wired, E_INVALIDARG for
  // a null message, otherwise the send's result.
  HRESULT Post(qv::IObject* message);

  // Sends a request and waits up to `timeoutMs` for the answer addressed to this thread. With
  // `buildMessage` the request is a page-request collection made into "chromeDOMMethodCall";
  // otherwise it is a finished native-host message. S_OK hands the answer (one reference) to
  // *result; E_FAIL when not wired, the build fails, the time passes or the proxy is unwired while
  // waiting (*result untouched); the send's failure as it is.
  HRESULT SendAndWait(uint32_t browserKind, qv::IKeyValueCollection* request, qv::IKeyValueCollection** result,
                      uint32_t timeoutMs, bool buildMessage);

  // Hands an answer to the thread that waits for it. An answer for a thread that does not wait, or
  // whose method name differs from the waiting request's (both given, ASCII case ignored), is
  // dropped. Of two answers before the thread takes one, the later wins. E_INVALIDARG for null.
  HRESULT SetResult(qv::IKeyValueCollection* result, DWORD threadId, const char* methodName = nullptr);
  void RemoveWaiter(DWORD threadId);

  // "setResultsResponse": "returnValue" as a bool under DomCallKey::ReturnValue.
  HRESULT HandleReturnValue(const Json::Value& message);
  // Makes the "chromeDOMMethodCall" native-host message of a page-request collection; the method's
  // name (UTF-8) goes to `methodName` too when one is given.
  HRESULT BuildDomMethodCall(uint32_t browserKind, qv::IKeyValueCollection* request, qv::IKeyValueCollection** out,
                             std::string* methodName = nullptr);
  // "chromeHtmlMessage": an answer to a page method call, or an HTML event.
  HRESULT HandleChromeHtmlMessage(const Json::Value& message);
  // The same answer read from the one pass over its text, without its tree: S_FALSE, with nothing
  // done, unless every member reads there as the reader would read it and it names a method that
  // is no HTML event.
  HRESULT HandlePlainChromeHtmlMessage(const JsonObjectScan::TopLevel& message);
  // "collectURLsResponse": the URL list and the direction style, as wide strings.
  HRESULT HandleCollectURLsResponse(const Json::Value& message);
  // An HTML event of a toolbar or information-bar window ("method_name" "HtmlEvent").
  HRESULT HandleHtmlEvent(const Json::Value& message);

  // The tab bound to `tabId`, with a reference for the caller; E_FAIL when the model has none.
  static HRESULT FindTab(uint32_t tabId, TabInstance** out);
  // One HTML element per element object of `elements`, owned by the tab; E_INVALIDARG for no
  // array or an empty one, E_UNEXPECTED when an entry cannot be read.
  static HRESULT ParseEventElements(TabInstance* tab, int32_t tabId, int32_t windowId, const Json::Value& elements,
                                    qv::IIndexValueCollection** out);

  // HTML windows by (tab id, window type): the first registration of a key wins.
  HRESULT RegisterHtmlWindow(int32_t tabId, HtmlWindowType windowType, IHTMLWindowEventSink* sink);
  HRESULT UnregisterHtmlWindow(int32_t tabId, HtmlWindowType windowType);
  // The registered sink with a reference for the caller; S_FALSE (sink null) when none.
  HRESULT FindHtmlWindow(int32_t tabId, HtmlWindowType windowType, qv::CObjectPtr<IHTMLWindowEventSink>& sink);

  // DOM listeners by (tab id, window id): the first registration of a key wins.
  HRESULT RegisterDomEventListener(int32_t tabId, int32_t windowId, IDomEventListener* listener);
  // Tab id 0 removes every listener of the window id. Always S_OK.
  HRESULT UnregisterDomEventListener(int32_t tabId, int32_t windowId);
  void ClearDomEventListeners();
  // Posts one listener call to the UI thread: to the listener of (tab, window), else to the tab's
  // listener with the lowest window id. The call owns `data` from here on (`releaseData` releases
  // it wherever the listener is not called). S_OK when handed on, also when posting failed or no UI
  // thread is known (the record is then freed); E_FAIL without a listener for the tab;
  // E_OUTOFMEMORY when the record cannot be made.
  HRESULT DispatchToListener(int32_t tabId, int32_t windowId, const WCHAR* eventName, const VARIANT& value,
                             uint32_t kind, uint64_t data, const VARIANT& extra,
                             DomListenerCall::DataRelease releaseData = nullptr);

  DWORD GetUIThreadId() const { return m_uiThreadId.load(std::memory_order_acquire); }

 protected:
  void Uninitialize() override;

 private:
  struct Waiter {
    qv::CHandle event;       // auto-reset, set when the answer is in or the proxy is unwired
    std::string methodName;  // UTF-8; empty when the request named none
    qv::CObjectPtr<qv::IKeyValueCollection> result;
    // Answers stored under the lock whose event is still to be set, which they do past the lock so
    // that the woken thread does not wait for it. The waiter is not reused until they are done.
    std::atomic<uint32_t> signalling{0};
  };
  using RegistryKey = std::pair<int32_t, int32_t>;

  JScriptProxy() = default;
  ~JScriptProxy() override;

  // The send through the current sender, counted as in flight; E_FAIL when not wired.
  HRESULT SendThroughSender(qv::IObject* message);
  bool IsWired();
  // The start of every answer: its result collection. E_INVALIDARG without "messageName",
  // E_OUTOFMEMORY without a collection, E_FAIL when the answer names no thread (0).
  static HRESULT StartAnswer(bool hasName, DWORD threadId, qv::CObjectPtr<qv::IKeyValueCollection>& result);
  // A page method's answer other than an HTML event, from its tree or from the pass over its text.
  template <class TAnswer>
  HRESULT HandleMethodAnswer(const TAnswer& message, std::string_view method);
  void CopyUIThreadIdIfUnknown();
  // The sink of (tab, window type) with a reference; false (traced) when no window is registered.
  bool FindSink(int32_t tabId, HtmlWindowType windowType, qv::CObjectPtr<IHTMLWindowEventSink>& sink);
  void WakeAllWaiters();
  // A waiter with its event unset: a spare one when there is, so that a wait makes no event of its
  // own. Null (traced) when no event can be made.
  std::unique_ptr<Waiter> TakeWaiter();
  // Under m_waiterLock: the thread's waiter in the waiting list (null when it does not wait); into
  // it, in place of one the thread had; out of it (null when the thread does not wait).
  Waiter* FindWaiterLocked(DWORD threadId);
  void ListWaiterLocked(DWORD threadId, std::unique_ptr<Waiter> waiter);
  std::unique_ptr<Waiter> UnlistWaiterLocked(DWORD threadId);
  // Kept as a spare once no answer still sets its event; not under m_waiterLock.
  void RetireWaiter(std::unique_ptr<Waiter> waiter);

  // Sender and the sends running through it.
  std::mutex m_senderLock;
  std::condition_variable m_sendsDone;
  INativeHostSender* m_sender = nullptr;
  uint32_t m_sendsInFlight = 0;
  qv::CObjectPtr<qv::IObject> m_uiThread;
  std::atomic<DWORD> m_uiThreadId{0};

  qv::CCriticalSection m_waiterLock;
  // By thread; as few as threads wait at once, so searched in turn, and it keeps its room.
  std::vector<std::pair<DWORD, std::unique_ptr<Waiter>>> m_waiters;
  // As many as threads once waited at the same time, up to a few; in no list SetResult reads.
  static constexpr size_t MAX_SPARE_WAITERS = 16;
  std::vector<std::unique_ptr<Waiter>> m_spareWaiters;

  qv::CCriticalSection m_htmlWindowLock;
  std::map<RegistryKey, qv::CObjectPtr<IHTMLWindowEventSink>> m_htmlWindows;
  qv::CCriticalSection m_domListenerLock;
  std::map<RegistryKey, qv::CObjectPtr<IDomEventListener>> m_domListeners;
};
