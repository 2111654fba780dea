/*
 * Offers an IPC channel named after the session and answers each valid request on it with a list
 * of profiles read from the settings. Start creates the channel, registers this object as its
 * handler and opens it; Stop takes the channel out of the object and closes it. OnMessage uses
 * neither the lock nor the channel, so it does not wait for a running Start or Stop, and it builds
 * its reply anew from the settings each time.
 */
#include "ProfileServer.h"

#include <atlstr.h>

#include "ProfileRequest.h"
#include "qvCompanionServices.h"
#include "qvCreateObjectFromPath.h"
#include "qvIndexValueCollection.h"
#include "qvKeyValueCollection.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvSettingsManager.h"
#include "qvSiblingModule.h"
#include "qvTrace.h"

namespace zractmgr {

namespace {

constexpr WCHAR PROFILES_KEY[] = TEXT("ProfileServer\\Profiles");
constexpr uint64_t PROFILE_NAME_KEY = 10001;

}  // namespace

qv::Result CProfileServerService::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  // The primary id is answered with the IHostedService pointer each time, so that two queries for
  // it on one object compare equal.
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IHostedService)
    return qv::AnswerInterface(static_cast<qv::IHostedService*>(this), out);
  if (interfaceId == qv::IID_IIpcMessageHandler)
    return qv::AnswerInterface(static_cast<qv::IIpcMessageHandler*>(this), out);
  *out = nullptr;
  return qv::Result::NoInterface;
}

HRESULT CProfileServerService::Start() {
  return qvsib::Guarded(static_cast<HRESULT>(E_FAIL), [&]() -> HRESULT {
    std::lock_guard<std::mutex> guard(m_lock);
    // A Start while a channel is held changes nothing and reports S_FALSE.
    if (m_channel) return S_FALSE;
    qv::CObjectPtr<qv::IObject> object;
    qv::Result result = qv::CreateIpcObject(qv::GetModuleLifetimeMgr(), object.Receive());
    if (qv::Succeeded(result)) result = m_ipc.QueryFrom(object, qv::IID_IIpcManager);
    if (qv::Failed(result) || !m_ipc) return qv::ResultToHResult(result);
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return E_FAIL;
    CStringW name;
    name.Format(qv::PROFILE_SERVER_CHANNEL_FORMAT, static_cast<unsigned long>(session));
    qv::CObjectPtr<qv::IIpcServerChannel> channel;
    HRESULT hr = m_ipc->CreateServerChannel(name.GetString(), channel.Receive());
    // The handler is registered before Open, so that the channel is never open without one.
    if (SUCCEEDED(hr)) hr = channel->RegisterHandler(qv::CMDID_PROFILESERVER_GETPROFILEINFO, this, nullptr);
    if (SUCCEEDED(hr)) hr = channel->Open();
    if (FAILED(hr)) {
      QV_TRACE_ERROR(1, TEXT("the profile channel %s cannot be offered: 0x%08X"), name, static_cast<uint32_t>(hr));
      // m_channel is not set yet, so Stop could not reach this channel; it is closed here, and a
      // later Start begins afresh.
      if (channel) channel->Close();
      return hr;
    }
    m_channel = channel;
    return S_OK;
  });
}

HRESULT CProfileServerService::Stop() {
  qv::CObjectPtr<qv::IIpcServerChannel> channel;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // The channel is moved out under the lock and closed after it, so that Close does not hold up
    // another Start or Stop. A second Stop finds nothing and returns S_FALSE.
    channel.Attach(m_channel.Detach());
  }
  return channel ? channel->Close() : S_FALSE;
}

HRESULT CProfileServerService::OnMessage(void*, const WCHAR*, qv::IObject* message, qv::IObject** reply) {
  return qvsib::Guarded(static_cast<HRESULT>(E_FAIL), [&]() -> HRESULT {
    bool flag0 = false;
    bool flag1 = false;
    HRESULT hr = CheckProfileRequest(message, flag0, flag1);
    if (FAILED(hr)) return hr;
    qv::CObjectPtr<qv::IIndexValueCollection> list;
    list.Attach(qv::CIndexValueCollectionImpl::Create());
    if (!list) return E_OUTOFMEMORY;
    qv::CObjectPtr<qv::ISettingsManager> settings;
    qv::CObjectPtr<qv::ISettingsKey> profiles;
    uint32_t count = 0;
    // Settings that cannot be opened are no error: the reply is then an empty list.
    if (qv::Succeeded(qv::CreateSettingsManager(qv::GetModuleLifetimeMgr(), settings.Receive())) && settings &&
        qv::Succeeded(settings->OpenKeyForEnum(PROFILES_KEY, profiles.Receive())) && profiles &&
        qv::Succeeded(profiles->GetSubkeyCount(&count))) {
      for (uint32_t i = 0; i < count; ++i) {
        WCHAR name[MAX_PATH] = {};
        size_t size = MAX_PATH;
        // A profile whose name, key or Type value cannot be read is skipped, and the rest are
        // still listed.
        if (qv::Failed(profiles->EnumSubkey(i, name, &size))) continue;
        CStringW path;
        path.Format(TEXT("%s\\%s"), PROFILES_KEY, name);
        qv::CObjectPtr<qv::ISettingsKey> profile;
        uint32_t type = 0;
        if (qv::Failed(settings->OpenKeyForRead(path.GetString(), profile.Receive())) || !profile ||
            qv::Failed(profile->GetDWORD(TEXT("Type"), &type)))
          continue;
        // Flag 1 asks for profiles of type 1 only.
        if (flag1 && !flag0 && type != 1) continue;
        qv::CObjectPtr<qv::IKeyValueCollection> item;
        item.Attach(qv::CKeyValueCollectionImpl::Create());
        if (!item || !item->SetDWORD(qv::PROFILE_TYPE_KEY, type) || !item->SetStringW(PROFILE_NAME_KEY, name) ||
            !list->AddObject(item))
          return E_OUTOFMEMORY;
      }
    }
    // The caller takes over the reference to the list; when no reply is wanted, the smart pointer
    // drops it.
    if (reply != nullptr) *reply = list.Detach();
    return S_OK;
  });
}

}  // namespace zractmgr
