/*
 * Delivers a command to the main user interface of the current session, waiting for that interface
 * when it is still coming up. ExecuteUICommand first probes a per-session mutex, then opens the
 * per-session channel with retries, and at last sends the request and closes the channel. Both
 * waits keep a CUIStubWindowThread running and go through WaitWhilePumping, which folds the
 * caller's stop event and the end of that thread into one result. The wait lengths are atomics
 * shared by all calls in the process.
 */
#include "UiSharedStub.h"

#include <atlstr.h>

#include <atomic>

#include "qvCommandLine.h"
#include "qvCompanionServices.h"
#include "qvCreateObjectFromPath.h"
#include "qvExceptionInfo.h"
#include "qvIpc.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvMessageLock.h"
#include "qvMutex.h"
#include "qvTrace.h"

namespace {

// {5ABC34AE-1037-4F5D-BF93-B2B74C80B5F7} is sent as {34291544-A696-48CA-A4A0-87AAB19949F6}.
constexpr GUID COMMAND_RENAMED = {0x5ABC34AE, 0x1037, 0x4F5D, {0xBF, 0x93, 0xB2, 0xB7, 0x4C, 0x80, 0xB5, 0xF7}};
constexpr GUID COMMAND_SENT_FOR_RENAMED = {0x34291544, 0xA696, 0x48CA, {0xA4, 0xA0, 0x87, 0xAA, 0xB1, 0x99, 0x49, 0xF6}};
// {D657B738-5061-433A-9F52-C8A2A9E831DF} carries {0B373551-AADD-451B-B1AB-A6AD72097AD5} as key 2.
constexpr GUID COMMAND_WITH_COMPANION = {0xD657B738, 0x5061, 0x433A, {0x9F, 0x52, 0xC8, 0xA2, 0xA9, 0xE8, 0x31, 0xDF}};
constexpr GUID COMPANION_OF_COMMAND = {0x0B373551, 0xAADD, 0x451B, {0xB1, 0xAB, 0xA6, 0xAD, 0x72, 0x09, 0x7A, 0xD5}};

constexpr WCHAR STARTING_CLASS[] = TEXT("{C452D5B5-C5CD-4146-BC22-EE6D82E3FFAB}");
constexpr WCHAR STARTING_NAME[] = TEXT("{3B2CB3F8-B8C5-4066-BC42-3EB53797CA9E}");
constexpr WCHAR RETRY_CLASS[] = TEXT("{77D6A09B-4DA2-44a1-8AFF-C4B5C98CF9DE}");
constexpr WCHAR RETRY_NAME[] = TEXT("{B897B678-025F-4104-8342-96F383B425A5}");

std::atomic<DWORD> g_readyWait{10000};
std::atomic<DWORD> g_startingInterval{1000};
std::atomic<DWORD> g_waitingInterval{5000};

// Waits on the window thread's end (and the caller's stop event) and, when given, `also`,
// dispatching this thread's messages; the index of what ended the wait, or the wait's result.
DWORD WaitWhilePumping(qv::CWindowThread& thread, HANDLE stop, HANDLE also, DWORD timeout) {
  HANDLE handles[3];
  DWORD count = 0;
  handles[count++] = thread.GetThreadHandle();
  if (also != nullptr) handles[count++] = also;
  // The stop event goes in last, so its index depends on `also`: 2 with it, 1 without. Index 1
  // would otherwise be ambiguous, as ExecuteUICommand reads it as the ready mutex; the mapping
  // below turns a stop into index 0 in both cases.
  DWORD stopIndex = count;
  if (stop != nullptr) handles[count++] = stop;
  qv::CMessageLock lock(TRUE, TRUE);
  DWORD result = lock.Wait(count, handles, FALSE, timeout, FALSE);
  // The caller's stop counts as the end of the window thread.
  if (stop != nullptr && result == WAIT_OBJECT_0 + stopIndex) return WAIT_OBJECT_0;
  return result;
}

}  // namespace

void CUIStubWindowThread::OnDestroy() { QV_TRACE_INFO(1, TEXT("the waiting window is destroyed")); }

BOOL CUIStubWindowThread::OnQueryEndSession() {
  QV_TRACE_INFO(2, TEXT("the session asks to end while the stub waits"));
  return TRUE;
}

void CUIStubWindowThread::OnEndSession(bool ending, bool) {
  QV_TRACE_INFO(3, TEXT("the session ends (%d) while the stub waits"), ending ? 1 : 0);
}

namespace uiSharedStub {

void SetWaitsForTest(DWORD readyWait, DWORD startingInterval, DWORD waitingInterval) {
  // Zero puts the normal value back, so a call with three zeros undoes an earlier override.
  g_readyWait = readyWait != 0 ? readyWait : 10000;
  g_startingInterval = startingInterval != 0 ? startingInterval : 1000;
  g_waitingInterval = waitingInterval != 0 ? waitingInterval : 5000;
}

DWORD GetCurrentSessionId() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
    QV_TRACE_ERROR(10, TEXT("no session id: %u"), GetLastError());
    return 0;
  }
  return session;
}

// S_FALSE means that a wait was cut short and nothing was sent. It is a success code, so SUCCEEDED
// cannot tell it from a delivered command; compare with S_OK. A collection passed in `params` is
// written to: key 0 receives the command, and key 2 a second id for some commands.
HRESULT ExecuteUICommand(GUID command, qv::IKeyValueCollection* params, HANDLE stop) {
  qv::CExceptionInfo info;
  try {
    HWND window = FindWindowExW(HWND_MESSAGE, nullptr, qv::MAIN_UI_WINDOW_CLASS, nullptr);
    DWORD uiProcess = 0;
    if (window != nullptr) GetWindowThreadProcessId(window, &uiProcess);
    // Windows lets a background process take the foreground only with such a grant. Missing it is
    // traced and does not stop the command.
    if (uiProcess == 0 || !AllowSetForegroundWindow(uiProcess))
      QV_TRACE_INFO(20, TEXT("the user interface gets no foreground grant (window %p, process %u)"), window, uiProcess);

    // Key 5 is read by its type. A DWORD of 4 says that the user interface is starting; a Bool
    // says whether to wait for the channel. One call can therefore carry only one of the two, and
    // the other keeps its default: not starting, and waiting.
    uint32_t state = 1;
    if (params != nullptr && params->GetType(5) == qv::ValueType::DWord) params->GetDWORD(5, &state);
    bool starting = state == 4;
    if (!starting) {
      // Without the DWORD 4, an install switch on this process's own command line also selects the
      // starting pace.
      qv::CCommandLine line;
      starting = line.Parse(GetCommandLineW()) && line.HasInstallSwitch();
    }
    bool waitForChannel = true;
    if (params != nullptr && params->GetType(5) == qv::ValueType::Bool) params->GetBool(5, &waitForChannel);

    DWORD session = GetCurrentSessionId();
    CStringW mutexName;
    mutexName.Format(qv::MAIN_UI_READY_MUTEX_FORMAT, static_cast<int>(session));
    qv::CMutex ready;
    // A mutex that cannot be opened skips this stage, and the channel retries below do the waiting
    // instead.
    if (ready.Open(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, mutexName.GetString())) {
      // Getting the mutex within 100 ms shows that nobody holds it. It is only a probe, so it is
      // released at once; keeping it would make other callers wait.
      if (ready.Lock(100)) {
        ready.Unlock();
      } else {
        CUIStubWindowThread thread;
        if (!thread.Start(STARTING_CLASS, STARTING_NAME)) return HRESULT_FROM_WIN32(GetLastError());
        DWORD result = WaitWhilePumping(thread, stop, ready.GetHandle(), g_readyWait);
        // Index 1 is the mutex, which the wait has now acquired for this thread and which must be
        // released. A timeout is no failure: the channel is tried anyway.
        if (result == WAIT_OBJECT_0 + 1) {
          ready.Unlock();
        } else if (result != WAIT_TIMEOUT) {
          thread.StopAndReset();
          return S_FALSE;
        }
        thread.StopAndReset();
      }
    }

    qv::CObjectPtr<qv::IObject> object;
    qv::Result created = qv::CreateIpcObject(qv::GetModuleLifetimeMgr(), object.Receive());
    qv::CObjectPtr<qv::IIpcManager> ipc;
    if (qv::Succeeded(created)) created = ipc.QueryFrom(object, qv::IID_IIpcManager);
    if (qv::Failed(created) || !ipc) return qv::ResultToHResult(created);

    CStringW channelName;
    channelName.Format(qv::MAIN_UI_CHANNEL_FORMAT, static_cast<int>(session));
    qv::CObjectPtr<qv::IIpcClientChannel> channel;
    HRESULT hr = ipc->OpenClientChannel(channelName.GetString(), channel.Receive());
    if (FAILED(hr) || !channel) {
      // A success code without a channel becomes E_FAIL, so the caller never takes it for a
      // delivered command.
      if (!waitForChannel) return FAILED(hr) ? hr : E_FAIL;
      CUIStubWindowThread thread;
      if (!thread.Start(RETRY_CLASS, RETRY_NAME)) return HRESULT_FROM_WIN32(GetLastError());
      // While starting, 45 tries at 1000 ms give about 45 seconds; otherwise 60 tries at 5000 ms
      // give about 300 seconds.
      const int tries = starting ? 45 : 60;
      const DWORD interval = starting ? g_startingInterval.load() : g_waitingInterval.load();
      int tried = 0;
      while (!channel && tried < tries) {
        if (hr == qv::IPC_E_NO_SERVER)
          QV_TRACE_INFO(30, TEXT("the user interface's channel is not there yet (try %d)"), tried + 1);
        else
          QV_TRACE_WARNING(31, TEXT("the user interface's channel failed: 0x%08X (try %d)"), static_cast<uint32_t>(hr),
                           tried + 1);
        // The interval comes before each new try, since an open has just failed. Only a full
        // timeout leads to another try; a stop, the end of the window thread or a failed wait
        // leaves with S_FALSE.
        if (WaitWhilePumping(thread, stop, nullptr, interval) != WAIT_TIMEOUT) {
          thread.StopAndReset();
          return S_FALSE;
        }
        ++tried;
        hr = ipc->OpenClientChannel(channelName.GetString(), channel.Receive());
        // Keeps `hr` a failure while there is no channel, because it is returned when the tries
        // run out.
        if (SUCCEEDED(hr) && !channel) hr = E_FAIL;
      }
      thread.StopAndReset();
      if (!channel) {
        QV_TRACE_ERROR(32, TEXT("no user interface after %d tries: 0x%08X"), tried, static_cast<uint32_t>(hr));
        return hr;
      }
    }

    qv::CObjectPtr<qv::IKeyValueCollection> request(params);
    if (!request) {
      request.Attach(qv::CKeyValueCollectionImpl::Create());
      if (!request) return E_OUTOFMEMORY;
    }
    // The renamed command travels under its replacement id, with the original id in key 2. The
    // last test looks at `sent`, so a caller that passes the replacement id directly gets the same
    // key 2.
    GUID sent = command == COMMAND_RENAMED ? COMMAND_SENT_FOR_RENAMED : command;
    request->SetGuid(0, &sent);
    if (command == COMMAND_WITH_COMPANION) request->SetGuid(2, &COMPANION_OF_COMMAND);
    if (sent == COMMAND_SENT_FOR_RENAMED) request->SetGuid(2, &COMMAND_RENAMED);
    qv::CObjectPtr<qv::IObject> reply;
    HRESULT sendResult = channel->Send(qv::CMDID_MAIN_UI_COMMAND, request, reply.Receive());
    if (FAILED(sendResult))
      QV_TRACE_ERROR(40, TEXT("the command was not taken: 0x%08X"), static_cast<uint32_t>(sendResult));
    // The close is attempted even after a failed send, and the send's error takes precedence in
    // the result.
    HRESULT closeResult = channel->Close();
    if (FAILED(closeResult))
      QV_TRACE_ERROR(41, TEXT("the channel did not close: 0x%08X"), static_cast<uint32_t>(closeResult));
    // A command that did not go out is not reported as the close's success.
    return FAILED(sendResult) ? sendResult : closeResult;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  // Each path through the try block returns, so this is reached only after a caught exception,
  // whatever its kind.
  return E_OUTOFMEMORY;
}

}  // namespace uiSharedStub
