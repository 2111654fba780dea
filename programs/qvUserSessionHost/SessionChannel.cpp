/*
 * Take claims the name in steps: it loads the library, derives both channel names from the SID,
 * opens the guard and then probes the real name. WaitUntilOpen later polls that name through the
 * manager and name Take stored, so it may be called only after Take returned Ok. Release fits
 * after either outcome, as it also clears what a failed Take left behind.
 */
#include "SessionChannel.h"

#include "qvCreateObjectFromPath.h"
#include "qvPrivilege.h"
#include "qvTrace.h"

namespace {

constexpr const WCHAR* CHANNEL_BASE_NAME = TEXT("IPCChannel_NativeHost_QVSvcUserSession");
constexpr const WCHAR* GUARD_BASE_NAME = TEXT("IPCChannel_QVUserSessionHost");
constexpr DWORD POLL_MS = 50;

}  // namespace

CSessionChannel::Claim CSessionChannel::Take() {
  // Loaded on its own rather than through the module host, so that it goes again with Release.
  qv::Result created = m_library.LoadIpcLibrary();
  if (qv::Succeeded(created))
    created = m_library.CreateObject(qv::CLSID_IpcObject, qv::IID_IIpcManager, m_manager.ReceiveVoid());
  if (qv::Failed(created) || !m_manager) {
    m_lastResult = static_cast<HRESULT>(created);
    QV_TRACE_ERROR(20, TEXT("the inter-process library cannot be loaded: 0x%08X"), m_lastResult);
    return Claim::NoLibrary;
  }
  CStringW sid;
  if (!qv::GetProcessUserSidString(sid) || sid.IsEmpty()) {
    QV_TRACE_ERROR(21, TEXT("the user's SID cannot be read"));
    return Claim::NoSid;
  }
  m_name = qv::WString(CHANNEL_BASE_NAME) + sid.GetString();

  const qv::WString guardName = qv::WString(GUARD_BASE_NAME) + sid.GetString();
  HRESULT hr = m_manager->CreateServerChannel(guardName.c_str(), m_guard.Receive());
  // Success without an object becomes a failure here, so Open is not called through an empty
  // pointer.
  if (SUCCEEDED(hr) && !m_guard) hr = E_FAIL;
  if (SUCCEEDED(hr)) hr = m_guard->Open();
  if (FAILED(hr)) {
    m_guard.Release();
    m_lastResult = hr;
    QV_TRACE_ERROR(22, TEXT("the guard channel %s cannot be offered: 0x%08X"), guardName.c_str(), hr);
    if (hr == HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)) return Claim::SecondHost;
    if (hr == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)) return Claim::RunFolderRefused;
    return Claim::Failed;
  }
  // Held by another program that is no service host: the plug-in would not get the name.
  qv::CObjectPtr<qv::IIpcClient> probe;
  // A connection that succeeds proves that someone already serves the name. The guard stays open
  // on that path until the caller's Release.
  hr = m_manager->Connect(m_name.c_str(), probe.Receive());
  if (SUCCEEDED(hr)) {
    QV_TRACE_ERROR(23, TEXT("another process already offers %s"), m_name.c_str());
    return Claim::NameTaken;
  }
  return Claim::Ok;
}

bool CSessionChannel::WaitUntilOpen(HANDLE stopEvent, DWORD boundMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    qv::CObjectPtr<qv::IIpcClient> probe;
    m_lastResult = m_manager->Connect(m_name.c_str(), probe.Receive());
    if (SUCCEEDED(m_lastResult)) return true;
    // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 gives 32 ms.
    const DWORD spent = GetTickCount() - start;
    if (spent >= boundMs) break;
    // The last wait is cut to the time left: with a bound of 120 and 100 spent it is 20 ms,
    // followed by one final attempt.
    const DWORD wait = boundMs - spent < POLL_MS ? boundMs - spent : POLL_MS;
    // A stop also returns false, but without a trace; the caller checks the event to tell it from
    // a timeout.
    if (WaitForSingleObject(stopEvent, wait) == WAIT_OBJECT_0) return false;
  }
  QV_TRACE_ERROR(24, TEXT("the channel %s did not open within %u ms: 0x%08X"), m_name.c_str(), boundMs, m_lastResult);
  return false;
}

void CSessionChannel::Release() {
  // The guard and the manager go before the count is read, since their own references would keep
  // it above zero. Freeing the library earlier would unmap code that live objects still need.
  if (m_guard) m_guard->Close();
  m_guard.Release();
  m_manager.Release();
  if (m_library.IsLoaded() && m_library.GetObjectCount() == 0) m_library.Free();
}
