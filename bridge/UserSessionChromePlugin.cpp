#include "UserSessionChromePlugin.h"

#include "JScriptProxy.h"
#include "JsonText.h"
#include "TLK_ErrorReport.h"
#include "qvCreateObjectFromPath.h"
#include "qvExceptionInfo.h"
#include "qvKeyValueCollection.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvPrivilege.h"
#include "qvStringObject.h"
#include "qvTrace.h"
#include "ui/UIThreadImpl.h"
#include "qvWString.h"

namespace {

constexpr const WCHAR* CHANNEL_BASE_NAME = TEXT("IPCChannel_NativeHost_QVSvcUserSession");

// Carries the channel's deliveries to the plug-in. The plug-in pointer is plain: Stop closes the
// channel, which waits for every delivery, before the plug-in can go.
class IpcHandlerCallback : public qv::CHostedObject, public qv::IIpcMessageHandler {
 public:
  explicit IpcHandlerCallback(UserSessionChromePlugin* plugin) : m_plugin(plugin) {}

  qv::Result QueryInterface(const GUID& interfaceId, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IIpcMessageHandler) {
      return qv::AnswerInterface(static_cast<qv::IIpcMessageHandler*>(this), out);
    }
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  QV_HOSTED_OBJECT_REFCOUNT()

  HRESULT OnMessage(void*, const WCHAR* sender, qv::IObject* message, qv::IObject** reply) override {
    return m_plugin->OnChannelMessage(sender, message, reply);
  }

 private:
  UserSessionChromePlugin* m_plugin;
};

}  // namespace

UserSessionChromePlugin::UserSessionChromePlugin() : m_seam(GetModuleUserSessionSeam()) {}

UserSessionChromePlugin::~UserSessionChromePlugin() {
  // A host that released without Stop still gets everything ended before the members go.
  if (!m_stopped) Stop();
  m_broker.Release();
  if (m_uiThread != nullptr) m_uiThread->Release();
}

qv::Result UserSessionChromePlugin::Initialize() {
  // The UI thread runs the page's DOM listener calls.
  UIThreadImpl* previous = m_uiThread;
  m_uiThread = GetUIThread(qv::GetModuleLifetimeMgr());
  if (previous != nullptr) previous->Release();
  if (m_uiThread == nullptr) {
    QV_TRACE_ERROR(601, TEXT("user-session plug-in: the UI-thread object is not available"));
    return RESULT_NO_UI_THREAD;
  }
  return qv::Result::Ok;
}

qv::Result UserSessionChromePlugin::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == CLSID_UserSessionChromePlugin) {
    return qv::AnswerInterface(static_cast<IServicePlugin*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

HRESULT UserSessionChromePlugin::NoOp() {
  QV_TRACE_INFO(602, TEXT("user-session plug-in: NoOp"));
  return S_OK;
}

qv::WString UserSessionChromePlugin::ChannelName() {
  CStringW sid;
  if (!qv::GetProcessUserSidString(sid) || sid.IsEmpty()) return qv::WString();
  return qv::WString(CHANNEL_BASE_NAME) + sid.GetString();
}

HRESULT UserSessionChromePlugin::Start() {
  {
    qv::CCriticalSectionGuard guard(m_startStopLock);
    // One pass per object: a stopped plug-in is not brought back.
    if (m_started || m_stopped) {
      QV_TRACE_ERROR(603, TEXT("Start: already started or stopped"));
      return E_FAIL;
    }
    m_started = true;
  }
  qv::CThreadOptions& options = m_startupThread.GetOptions();
  options.apartment = static_cast<qv::ComApartmentMode>(1);
  options.pumpMessagesWhileWaiting = FALSE;
  options.threadName = TEXT("UserSessionStartup");
  if (!m_startupThread.Start()) {
    const DWORD error = GetLastError();
    QV_TRACE_ERROR(604, TEXT("Start: the start-up thread could not be created (%u)"), error);
    tlk::ReportLogicalFailure(error);
    return E_FAIL;
  }
  return S_OK;
}

HRESULT UserSessionChromePlugin::StartupPass() {
  qv::CCriticalSectionGuard guard(m_startStopLock);
  if (m_initialized) {
    QV_TRACE_WARNING(605, TEXT("start-up pass: already initialised"));
    return S_OK;
  }
  qv::IModuleLifetimeMgr* host = qv::GetModuleLifetimeMgr();

  // 2. The broker, which creates and loads the plug-in manager on first use.
  m_broker.Release();
  if (m_seam.getBroker != nullptr) m_broker.Attach(m_seam.getBroker(host));
  if (!m_broker) {
    QV_TRACE_ERROR(606, TEXT("start-up pass: no plug-in manager broker"));
    return E_OUTOFMEMORY;
  }

  // 3. The pool of extension messages.
  HRESULT hr = m_pool.Start();
  m_poolStarted = SUCCEEDED(hr);
  if (FAILED(hr)) {
    QV_TRACE_ERROR(607, TEXT("start-up pass: the work-item pool did not start: 0x%08X"), hr);
    return hr;
  }

  // 4. The inter-process library.
  qv::CObjectPtr<qv::IObject> ipcObject;
  qv::CObjectPtr<qv::IIpcManager> manager;
  const qv::Result created = qv::CreateIpcObject(host, ipcObject.Receive());
  if (qv::Succeeded(created) && ipcObject) manager.QueryFrom(ipcObject, qv::IID_IIpcManager);
  if (qv::Failed(created) || !manager) {
    QV_TRACE_ERROR(608, TEXT("start-up pass: no inter-process manager (0x%08X)"), static_cast<uint32_t>(created));
    tlk::ReportLogicalFailure(GetLastError());
    return E_FAIL;
  }

  // 5. The channel's name.
  const qv::WString name = ChannelName();
  if (name.empty()) {
    QV_TRACE_ERROR(609, TEXT("start-up pass: no user SID, no channel"));
    return E_FAIL;
  }

  // 6. The server channel.
  qv::CObjectPtr<qv::IIpcServerChannel> channel;
  hr = manager->CreateServerChannel(name.c_str(), channel.Receive());
  if (SUCCEEDED(hr) && !channel) hr = E_FAIL;
  if (FAILED(hr)) {
    QV_TRACE_ERROR(610, TEXT("start-up pass: channel %s not created: 0x%08X"), CHANNEL_BASE_NAME, hr);
    tlk::ReportLogicalFailure(GetLastError());
    return hr;
  }
  {
    qv::CCriticalSectionGuard state(m_stateLock);
    m_channel = channel;
  }

  // 7-9. The handler, then the name offered.
  hr = RegisterChannelHandler();
  if (SUCCEEDED(hr)) {
    hr = channel->Open();
    if (FAILED(hr)) QV_TRACE_ERROR(611, TEXT("start-up pass: the channel did not open: 0x%08X"), hr);
  }
  if (FAILED(hr)) {
    channel->Close();
    return hr;
  }

  // The dispatcher and the proxy are wired before any host hears of us, so that what the hosts
  // re-send in answer to the reconnect finds them.
  qv::CObjectPtr<qv::IObject> scriptManager;
  if (m_seam.createScriptManager != nullptr) scriptManager.Attach(m_seam.createScriptManager(host));
  if (scriptManager && m_seam.initializeScriptManager != nullptr) {
    hr = m_seam.initializeScriptManager(scriptManager, this);
    if (FAILED(hr)) QV_TRACE_ERROR(612, TEXT("start-up pass: ScriptManager::Initialize gave 0x%08X"), hr);
  } else if (!scriptManager) {
    QV_TRACE_ERROR(613, TEXT("start-up pass: no ScriptManager"));
  }
  qv::CObjectPtr<JScriptProxy> proxy;
  if (m_seam.getScriptProxy != nullptr) proxy.Attach(m_seam.getScriptProxy(host));
  if (proxy) {
    if (m_seam.setSender != nullptr) m_seam.setSender(proxy, this, m_uiThread);
  } else {
    QV_TRACE_ERROR(614, TEXT("start-up pass: no JScriptProxy"));
  }
  {
    qv::CCriticalSectionGuard state(m_stateLock);
    m_scriptManager = scriptManager;
    m_proxy = proxy;
  }

  hr = channel->AcceptPending();
  if (FAILED(hr)) QV_TRACE_INFO(615, TEXT("start-up pass: AcceptPending gave 0x%08X"), hr);
  hr = SendReconnect();
  if (FAILED(hr)) QV_TRACE_ERROR(616, TEXT("start-up pass: reconnect message not sent: 0x%08X"), hr);

  m_initialized = true;
  QV_TRACE_INFO(656, TEXT("start-up pass: initialised"));
  return S_OK;
}

HRESULT UserSessionChromePlugin::RegisterChannelHandler() {
  qv::CObjectPtr<qv::IIpcServerChannel> channel = SnapshotChannel();
  qv::CExceptionInfo info;
  try {
    qv::CObjectPtr<qv::IIpcMessageHandler> handler;
    auto* made = new (std::nothrow) IpcHandlerCallback(this);
    if (made == nullptr) {
      QV_TRACE_ERROR(617, TEXT("start-up pass: no handler object"));
      return E_OUTOFMEMORY;
    }
    handler = static_cast<qv::IIpcMessageHandler*>(made);
    // The one entry of the handler table; its address is the context.
    static const GUID* const handlerTable[] = {&CMDID_NATIVEHOST_FROMEXTENSION};
    const HRESULT hr = channel->RegisterHandler(CMDID_NATIVEHOST_FROMEXTENSION, handler,
                                                const_cast<const GUID**>(handlerTable));
    if (FAILED(hr)) {
      QV_TRACE_ERROR(618, TEXT("start-up pass: RegisterHandler gave 0x%08X"), hr);
      tlk::ReportLogicalFailure(static_cast<DWORD>(hr));
    }
    return hr;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_FAIL;
}

HRESULT UserSessionChromePlugin::SendReconnect() {
  qv::CObjectPtr<qv::IIpcServerChannel> channel = SnapshotChannel();
  if (!channel) {
    QV_TRACE_ERROR(619, TEXT("SendReconnect: no channel"));
    return E_POINTER;
  }
  qv::CExceptionInfo info;
  try {
    Json::Value notice(Json::objectValue);
    notice["callerId"] = "servicePluginReconnect";
    std::string text;
    HRESULT hr = JsonText::Write(notice, text);
    qv::CObjectPtr<qv::IKeyValueCollection> message;
    message.Attach(qv::CKeyValueCollectionImpl::Create());
    qv::CObjectPtr<qv::IString> payload;
    if (SUCCEEDED(hr)) payload.Attach(qv::CStringImpl::CreateA(text.c_str()));
    if (FAILED(hr) || !message || !payload || !message->SetObject(NativeHostMessageKey::Payload, payload)) {
      QV_TRACE_ERROR(620, TEXT("SendReconnect: the message could not be made"));
      return E_FAIL;
    }
    qv::CObjectPtr<qv::IObject> reply;
    hr = channel->Send(CMDID_NATIVEHOST_TOEXTENSION, nullptr, message, reply.Receive());
    if (FAILED(hr)) QV_TRACE_INFO(621, TEXT("SendReconnect: Send gave 0x%08X"), hr);
    return S_OK;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_FAIL;
}

HRESULT UserSessionChromePlugin::Stop() {
  QV_TRACE_INFO(622, TEXT("user-session plug-in: stopping"));
  {
    // Intake closes first: later messages and greetings are refused.
    qv::CCriticalSectionGuard state(m_stateLock);
    m_stopping = true;
    if (m_deliveries == 0) m_deliveriesDone.Set();
  }
  // Deliveries that wait for room in the queue give up.
  m_shares.Close();
  // A running pass is not interrupted: it ends, then is undone.
  m_startupThread.SignalStop();
  m_startupThread.Wait(INFINITE);
  qv::CCriticalSectionGuard guard(m_startStopLock);
  m_stopped = true;
  Teardown();
  QV_TRACE_INFO(623, TEXT("user-session plug-in: stopped"));
  return S_OK;
}

void UserSessionChromePlugin::Teardown() {
  // Deliveries already inside the handler end; no new ones get in.
  m_deliveriesDone.Lock(INFINITE);
  if (m_poolStarted) m_pool.Shutdown();
  m_poolStarted = false;

  // The channel is still open, so what the windows send as they close reaches the extension. A
  // pass that failed after taking the broker shuts the model down too: its loaded framework holds
  // the manager, which would otherwise outlive the plug-in and keep the module from unloading.
  if (m_broker && m_seam.shutdownPluginManager != nullptr) m_seam.shutdownPluginManager(m_broker);
  m_initialized = false;
  qv::CObjectPtr<qv::IObject> scriptManager = SnapshotScriptManager();
  if (scriptManager && m_seam.uninitializeScriptManager != nullptr) m_seam.uninitializeScriptManager(scriptManager);

  qv::CObjectPtr<JScriptProxy> proxy;
  qv::CObjectPtr<qv::IIpcServerChannel> channel;
  {
    qv::CCriticalSectionGuard state(m_stateLock);
    proxy.Swap(m_proxy);
  }
  // Returns when no send through this plug-in is in flight.
  if (proxy && m_seam.setSender != nullptr) m_seam.setSender(proxy, nullptr, nullptr);
  proxy.Release();
  {
    qv::CCriticalSectionGuard state(m_stateLock);
    m_scriptManager.Release();
  }
  scriptManager.Release();
  {
    qv::CCriticalSectionGuard state(m_stateLock);
    channel.Swap(m_channel);
  }
  if (channel) channel->Close();
}

qv::CObjectPtr<qv::IIpcServerChannel> UserSessionChromePlugin::SnapshotChannel() {
  qv::CCriticalSectionGuard state(m_stateLock);
  return m_channel;
}

qv::CObjectPtr<qv::IObject> UserSessionChromePlugin::SnapshotScriptManager() {
  qv::CCriticalSectionGuard state(m_stateLock);
  return m_scriptManager;
}

qv::CObjectPtr<JScriptProxy> UserSessionChromePlugin::SnapshotProxy() {
  qv::CCriticalSectionGuard state(m_stateLock);
  return m_proxy;
}

bool UserSessionChromePlugin::EnterDelivery(qv::CObjectPtr<qv::IObject>& scriptManager) {
  qv::CCriticalSectionGuard state(m_stateLock);
  if (m_stopping) return false;
  ++m_deliveries;
  scriptManager = m_scriptManager;
  return true;
}

void UserSessionChromePlugin::LeaveDelivery() {
  qv::CCriticalSectionGuard state(m_stateLock);
  // Only Stop waits for the count: the event is left alone while the intake is open.
  if (--m_deliveries == 0 && m_stopping) m_deliveriesDone.Set();
}
