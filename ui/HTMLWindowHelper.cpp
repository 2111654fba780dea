/*
 * Builds small JSON orders for the extension and sends them through the page-call proxy, keeping
 * no state between calls. Both orders start from WindowMessage and are wrapped by ReadyMessage;
 * then IsToolbarVisible waits for a reply while CloseWindow just posts. Failures, including caught
 * exceptions, are traced and come back as false.
 */
#include "HTMLWindowHelper.h"

#include <json/json.h>

#include <string>

#include "IHTMLWindowEventSink.h"
#include "bridge/DomCallKey.h"
#include "bridge/JScriptProxy.h"
#include "bridge/JsonText.h"
#include "bridge/NativeHostMessage.h"
#include "qvExceptionInfo.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvTrace.h"

namespace {

// The message both orders share; the extension reads "tabId" and "windowId" as signed numbers.
Json::Value WindowMessage(uint32_t windowId, uint32_t tabId, const char* method) {
  Json::Value message(Json::objectValue);
  message["callerId"] = "chromeDOMMethodCall";
  message["messageName"] = "chromeDOMMethodCall";
  message["windowId"] = static_cast<Json::Int>(static_cast<int32_t>(windowId));
  message["tabId"] = static_cast<Json::Int>(static_cast<int32_t>(tabId));
  message["method_name"] = method;
  return message;
}

// `out` is filled only if the JSON could be written; the window id is also passed to the
// native-host message beside the text.
HRESULT ReadyMessage(const Json::Value& message, uint32_t windowId, qv::CObjectPtr<qv::IKeyValueCollection>& out) {
  std::string text;
  HRESULT hr = JsonText::Write(message, text);
  if (SUCCEEDED(hr)) {
    hr = NativeHostMessage::Create(BROWSER_KIND_CHROME, windowId, text, out.Receive());
  }
  return hr;
}

}  // namespace

bool HTMLWindowHelper::IsToolbarVisible(const uint32_t& windowId, const uint32_t& tabId) {
  qv::CExceptionInfo info;
  try {
    qv::CObjectPtr<JScriptProxy> proxy;
    // Attach takes over the reference from GetInstance, so each return path releases it.
    proxy.Attach(JScriptProxy::GetInstance(qv::GetModuleLifetimeMgr()));
    if (!proxy) {
      QV_TRACE_ERROR(1, TEXT("IsToolbarVisible: no page-call proxy"));
      return false;
    }
    Json::Value message = WindowMessage(windowId, tabId, "IsToolbarVisible");
    message["caller_thread_id"] = static_cast<Json::Int>(static_cast<int32_t>(GetCurrentThreadId()));
    qv::CObjectPtr<qv::IKeyValueCollection> ready;
    HRESULT hr = ReadyMessage(message, windowId, ready);
    if (FAILED(hr)) {
      QV_TRACE_ERROR(2, TEXT("IsToolbarVisible: no message (0x%08X)"), static_cast<unsigned>(hr));
      return false;
    }
    qv::CObjectPtr<qv::IKeyValueCollection> reply;
    // Blocks the calling thread for up to the timeout of 100 ms.
    hr = proxy->SendAndWait(BROWSER_KIND_CHROME, ready, reply.Receive(), VISIBILITY_TIMEOUT_MS, false);
    // A successful result may still come without a reply, so both are tested before the reply is
    // read.
    if (FAILED(hr) || !reply) {
      QV_TRACE_ERROR(3, TEXT("IsToolbarVisible: no answer for tab %u (0x%08X)"), tabId, static_cast<unsigned>(hr));
      return false;
    }
    // A false result can mean hidden, no answer in time or a failed send; the caller cannot tell
    // these apart except in the trace.
    bool visible = false;
    if (!reply->GetBool(DomCallKey::Visibility, &visible)) {
      QV_TRACE_ERROR(4, TEXT("IsToolbarVisible: the answer has no visibility"));
      return false;
    }
    return visible;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}

bool HTMLWindowHelper::CloseWindow(const uint32_t& windowId, const uint32_t& tabId, uint32_t windowType) {
  qv::CExceptionInfo info;
  try {
    qv::CObjectPtr<JScriptProxy> proxy;
    proxy.Attach(JScriptProxy::GetInstance(qv::GetModuleLifetimeMgr()));
    if (!proxy) {
      QV_TRACE_ERROR(5, TEXT("CloseWindow: no page-call proxy"));
      return false;
    }
    // The type is settled before anything is built: 1 gives "CloseInfobar", while 99, a window not
    // yet initialised, is refused. The names are literals, so the pointer stays valid for the
    // trace below.
    const char* method = nullptr;
    if (windowType == HtmlWindowToolbar) {
      method = "CloseToolbar";
    } else if (windowType == HtmlWindowInfoBar) {
      method = "CloseInfobar";
    } else {
      QV_TRACE_ERROR(6, TEXT("CloseWindow: no window of type %u"), windowType);
      return false;
    }
    qv::CObjectPtr<qv::IKeyValueCollection> ready;
    HRESULT hr = ReadyMessage(WindowMessage(windowId, tabId, method), windowId, ready);
    // Posted only if the message could be built; either failure ends in the same trace.
    if (SUCCEEDED(hr)) {
      hr = proxy->Post(ready);
    }
    if (FAILED(hr)) {
      QV_TRACE_ERROR(7, TEXT("CloseWindow: %hs for tab %u not posted (0x%08X)"), method, tabId,
                     static_cast<unsigned>(hr));
      return false;
    }
    // True means the order was posted, not that the extension has closed the window.
    return true;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}
