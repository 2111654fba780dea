#include "ScriptManager.h"

#include "JsonText.h"
#include "NativeHostMessage.h"
#include "RequestParam.h"
#include "qvExceptionInfo.h"
#include "qvInstanceFactory.h"
#include "qvKorModuleLifetimeMgrImpl.h"

ScriptManager::~ScriptManager() = default;

qv::Result ScriptManager::QueryInterface(const GUID& interfaceId, void** out) {
  return QueryNoInterface(interfaceId, out);
}

bool ScriptManager::SendDomLoadedResponses(uint32_t, TabInstance*, int32_t, IDOMContentLoadedEvent*) {
  // The "parseprefs" answer is read from the tab's event, which the tab model brings.
  QV_TRACE_ERROR(600, u"SendDomLoadedResponses: the tab model is not available");
  return false;
}

bool ScriptManager::NotifyTabUpdated(uint32_t, TabInstance*, IDOMDocument*) { return true; }

HRESULT ScriptManager::Initialize(INativeHostSender* sender) {
  m_sender = sender;

  m_proxy.Attach(JScriptProxy::GetInstance(qv::GetModuleLifetimeMgr()));
  if (!m_proxy) {
    QV_TRACE_ERROR(601, u"ScriptManager::Initialize: no JScriptProxy");
    return E_OUTOFMEMORY;
  }

  // The form-data host: without the framework's registry its root comes from the shared-objects
  // module itself; without either it stays empty and its answers fail.
  HRESULT hr = m_formData.Connect(nullptr, qv::GetModuleLifetimeMgr());
  if (FAILED(hr)) {
    QV_TRACE_WARNING(1840, u"ScriptManager::Initialize: no shared-objects root (0x%08X)", static_cast<uint32_t>(hr));
  }

  hr = m_stats.CreateComponent();
  if (FAILED(hr)) {
    QV_TRACE_ERROR(602, u"ScriptManager::Initialize: statistics component 0x%08X", hr);
    return hr;
  }

  if (qv::IInstanceFactory* factory = qv::GetInstanceFactory()) {
    const qv::Result result =
        factory->CreateInstance(qv::CLSID_HostResolver, qv::IID_IHostResolver, m_resolver.ReceiveVoid());
    if (qv::Failed(result) || !m_resolver) {
      QV_TRACE_WARNING(603, u"ScriptManager::Initialize: no host-name resolver (0x%08X)",
                       static_cast<uint32_t>(result));
      m_resolver.Release();
    }
  } else {
    QV_TRACE_WARNING(604, u"ScriptManager::Initialize: no instance factory for the host-name resolver");
  }

  return RegisterHandlers();
}

void ScriptManager::Uninitialize() {
  m_formData.Uninitialize();
  m_proxy.Release();
  CHostedObject::Uninitialize();
}

HRESULT ScriptManager::RegisterHandlers() {
  // Rows in the table's order.
  InsertHResultHandler("productInfo", [this](uint32_t browserKind, Json::Value& message) {
    return HandleProductInfo(browserKind, message);
  });
  InsertHResultHandler("getExtensionFeedbackParams", [this](uint32_t browserKind, Json::Value& message) {
    return HandleGetExtensionFeedbackParams(browserKind, message);
  });
  InsertHResultHandler("getLandingPageParams", [this](uint32_t browserKind, Json::Value& message) {
    return HandleGetLandingPageParams(browserKind, message);
  });
  return S_OK;
}

void ScriptManager::InsertHandler(const char* messageName, ExtensionMessageHandler handler) {
  m_handlers.try_emplace(messageName, std::move(handler));
}

void ScriptManager::InsertHResultHandler(const char* messageName,
                                         std::function<HRESULT(uint32_t, Json::Value&)> handler) {
  InsertHandler(messageName, [handler = std::move(handler)](uint32_t browserKind, Json::Value& message) {
    return SUCCEEDED(handler(browserKind, message));
  });
}

HRESULT ScriptManager::OnMessage(Json::Value& message) {
  qv::CExceptionInfo info;
  HRESULT hr = E_INVALIDARG;
  try {
    std::string name;
    if (!JsonMember::ReadText(message, "messageName", name)) {
      QV_TRACE_ERROR(605, u"ScriptManager::OnMessage: no messageName");
      return E_INVALIDARG;
    }
    auto found = m_handlers.find(name);
    if (found != m_handlers.end()) {
      hr = found->second(BROWSER_KIND_CHROME, message) ? S_OK : E_FAIL;
    } else if (m_proxy) {
      hr = m_proxy->OnMessage(message);
    }
    if (FAILED(hr)) {
      QV_TRACE_WARNING(606, u"ScriptManager::OnMessage: %hs gave 0x%08X", name.c_str(), hr);
    }
    return hr;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

HRESULT ScriptManager::SendReply(uint32_t browserKind, uint32_t windowId, const Json::Value& reply) {
  if (m_sender == nullptr) {
    QV_TRACE_ERROR(607, u"SendReply: no sender");
    return E_UNEXPECTED;
  }
  qv::CExceptionInfo info;
  try {
    std::string text;
    HRESULT hr = JsonText::Write(reply, text);
    qv::CObjectPtr<qv::IKeyValueCollection> message;
    if (SUCCEEDED(hr)) {
      hr = NativeHostMessage::Create(browserKind, windowId, text, message.Receive());
    }
    if (FAILED(hr)) {
      QV_TRACE_ERROR(608, u"SendReply: no message (0x%08X)", hr);
      return hr;
    }
    qv::CObjectPtr<qv::IObject> answer;
    hr = m_sender->Send(message, answer.Receive());
    if (FAILED(hr)) {
      QV_TRACE_ERROR(609, u"SendReply: send to window %u failed: 0x%08X", windowId, hr);
      return hr;
    }
    return S_OK;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

bool ScriptManager::SetErrorCode(Json::Value& reply, HRESULT hr) {
  if (!reply.isObject()) {
    return false;
  }
  reply["error_code"] = SUCCEEDED(hr);
  return true;
}
