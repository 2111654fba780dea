// The extension's settings and search-URL requests: check, let the host fill the request in as
// its reply, mark success and send it back to the window that asked. The request is the handler's
// own, so the reply is made in it rather than in a copy, which for a large request would be most of
// the handler's work. The handler's result is the send's: a refused settings request still counts
// as handled when its reply went out.
#include "RequestParam.h"
#include "ScriptManager.h"

namespace {

typedef HRESULT (ScriptHost_Settings::*SettingsOperation)(const Json::Value& request, Json::Value& reply);

// "windowId" and "tabId"; jsoncpp's error on an unreadable one passes to the caller.
bool ReadRequestWindow(const Json::Value& message, const char* handler, uint32_t& windowId) {
  RequestParam<uint32_t> window{"windowId"};
  RequestParam<uint32_t> tab{"tabId"};
  if (!ReadUIntParam(window, message) || !ReadUIntParam(tab, message)) {
    QV_TRACE_ERROR(2100, TEXT("%hs: no windowId or tabId"), handler);
    return false;
  }
  windowId = window.value;
  return true;
}

// The reply carries its "error_code" already.
HRESULT SendRequestReply(ScriptManager& manager, uint32_t browserKind, uint32_t windowId, const Json::Value& reply,
                         const char* handler) {
  const HRESULT sent = manager.SendReply(browserKind, windowId, reply);
  if (FAILED(sent)) QV_TRACE_INFO(2101, TEXT("%hs: the reply was not sent: 0x%08X"), handler, sent);
  return sent;
}

HRESULT RunSettingsRequest(ScriptManager& manager, uint32_t browserKind, Json::Value& message, const char* handler,
                           SettingsOperation operation) {
  qv::CExceptionInfo info;
  try {
    if (manager.GetSender() == nullptr) {
      QV_TRACE_ERROR(2102, TEXT("%hs: no sender"), handler);
      return E_POINTER;
    }
    uint32_t windowId = 0;
    if (!ReadRequestWindow(message, handler, windowId)) return E_INVALIDARG;
    // The operation writes the reply's "error_code" itself.
    const HRESULT result = (manager.GetSettings().*operation)(message, message);
    if (FAILED(result)) QV_TRACE_ERROR(2103, TEXT("%hs: the settings host gave 0x%08X"), handler, result);
    return SendRequestReply(manager, browserKind, windowId, message, handler);
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

}  // namespace

HRESULT ScriptManager::HandleQvSettingsGet(uint32_t browserKind, Json::Value& message) {
  return RunSettingsRequest(*this, browserKind, message, "qvSettingsGet", &ScriptHost_Settings::Get);
}

HRESULT ScriptManager::HandleQvSettingsSet(uint32_t browserKind, Json::Value& message) {
  return RunSettingsRequest(*this, browserKind, message, "qvSettingsSet", &ScriptHost_Settings::Set);
}

HRESULT ScriptManager::HandleQvSettingsIncrement(uint32_t browserKind, Json::Value& message) {
  return RunSettingsRequest(*this, browserKind, message, "qvSettingsIncrement", &ScriptHost_Settings::Increment);
}

HRESULT ScriptManager::HandleGet_SitelumeSearchURLs(uint32_t browserKind, Json::Value& message) {
  qv::CExceptionInfo info;
  try {
    // No sender check: without one the send fails, and that failure is the answer.
    uint32_t windowId = 0;
    if (!ReadRequestWindow(message, "Get_SitelumeSearchURLs", windowId)) return E_INVALIDARG;
    const HRESULT result = GetFormData().GetCollection(0, message);
    if (FAILED(result)) QV_TRACE_ERROR(2104, TEXT("Get_SitelumeSearchURLs: the form-data host gave 0x%08X"), result);
    SetErrorCode(message, result);
    return SendRequestReply(*this, browserKind, windowId, message, "Get_SitelumeSearchURLs");
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}
