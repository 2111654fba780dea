// qvUserSessionHost: the service host of the user's session.
//
//   qvUserSessionHost
//
// It takes the user's channel (one service host per user), loads the module of its installation
// (checked against the trust list), creates the user-session plug-in and starts it; once the
// plug-in offers its channel it prints one line saying what runs and where its traces go. A channel
// that cannot be had or does not open ends it with a message and exit code 6. On Ctrl+C or SIGTERM
// it stops the plug-in, waits for the module's objects to go and unloads it.
#include <windows.h>

#include <string>

#include "HostMemory.h"
#include "IServicePlugin.h"
#include "SessionChannel.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvModuleLoader.h"
#include "qvObjectFactory.h"
#include "qvPrivilege.h"
#include "qvTrace.h"
#include "qvTrustedModuleLoader.h"
#include "qvWString.h"

namespace {

// {6B0E4D5A-2C71-4E93-8F1A-93D7C2B1E845}
constexpr GUID USER_SESSION_HOST_TRACE_PROVIDER = {
    0x6B0E4D5A, 0x2C71, 0x4E93, {0x8F, 0x1A, 0x93, 0xD7, 0xC2, 0xB1, 0xE8, 0x45}};

constexpr const WCHAR* MODULE_FILE = TEXT("qvSvcChromiumPlugin.dll");
constexpr DWORD OBJECTS_GONE_MS = 30000;
// The start-up pass loads the framework and its plug-ins first; a loaded machine may take a while.
constexpr DWORD CHANNEL_OPEN_MS = 60000;
constexpr int EXIT_NO_CHANNEL = 6;

HANDLE g_stopEvent = nullptr;

BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  // A second signal while stopping changes nothing.
  if (g_stopEvent != nullptr) SetEvent(g_stopEvent);
  return TRUE;
}

// Every user session has a temporary folder of its own; here, the data folder's.
void EnsureTempVariables() {
  WCHAR folder[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) {
    QV_TRACE_WARNING(1, TEXT("no temporary folder"));
    return;
  }
  for (const WCHAR* name : {TEXT("TEMP"), TEXT("TMP")}) {
    WCHAR unused[2];
    if (GetEnvironmentVariableW(name, unused, 2) == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
      SetEnvironmentVariableW(name, folder);
    }
  }
}

void PrintLine(DWORD standardHandle, const qv::WString& text) {
  const qv::WString line = text + TEXT("\n");
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr, 0, nullptr,
                                        nullptr);
  if (bytes <= 0) return;
  std::string utf8(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), utf8.data(), bytes, nullptr, nullptr);
  DWORD written = 0;
  WriteFile(GetStdHandle(standardHandle), utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

qv::WString Variable(const WCHAR* name) {
  WCHAR value[MAX_PATH + 1] = {};
  const DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH + 1);
  return length == 0 || length > MAX_PATH ? qv::WString() : qv::WString(value, length);
}

// What runs and where its traces go, in one line.
qv::WString Announcement(const qv::WString& channel) {
  const qv::WString level = Variable(TEXT("QV_TRACE"));
  qv::WString traces;
  if (level.empty()) {
    traces = TEXT("traces are off (QV_TRACE=warning turns them on, QV_TRACE_FILE=<file> keeps them in a file)");
  } else {
    const qv::WString file = Variable(TEXT("QV_TRACE_FILE"));
    traces = TEXT("traces (") + level + TEXT(") go to ") + (file.empty() ? qv::WString(TEXT("standard error")) : file);
  }
  return TEXT(
             "qvUserSessionHost: the browser-integration module serves the extension's native-messaging hosts on "
             "channel ") +
         channel + TEXT("; ") + traces + TEXT("; Ctrl+C stops it");
}

// Why the channel cannot be had, for the user.
qv::WString ClaimFailure(CSessionChannel::Claim claim, const CSessionChannel& channel) {
  switch (claim) {
    case CSessionChannel::Claim::NoLibrary:
      return TEXT(
          "the inter-process library (qvIPC) cannot be loaded from the installation or is not in its trust "
          "list");
    case CSessionChannel::Claim::NoSid: return TEXT("the user's SID cannot be read, so the channel has no name");
    case CSessionChannel::Claim::RunFolderRefused:
      return TEXT(
          "the run folder (QV_IPC_DIR, else \"run\" in the data folder) is refused: it must be this user's "
          "own folder, no link, that nobody else can write");
    case CSessionChannel::Claim::SecondHost:
      return TEXT("another qvUserSessionHost already runs for this user and serves its channel");
    case CSessionChannel::Claim::NameTaken: return TEXT("another process already offers the channel ") + channel.Name();
    default: return TEXT("the channel cannot be offered");
  }
}

// The module's file in the install folder.
bool ModulePath(qv::WString& path) {
  WCHAR folder[MAX_PATH + 1] = {};
  size_t bytes = sizeof folder - sizeof(WCHAR);
  if (!qv::GetInstallDir(folder, &bytes)) return false;
  path = folder;
  if (!path.empty() && path.back() != TEXT('\\') && path.back() != TEXT('/')) path += TEXT('\\');
  path += MODULE_FILE;
  return true;
}

}  // namespace

int main() {
  nmh::KeepFreedMessageMemory();
  qv::SetTraceProvider(QvTraceRegister(&USER_SESSION_HOST_TRACE_PROVIDER, "qvUserSessionHost"));
  g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_stopEvent == nullptr) return 1;
  SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
  EnsureTempVariables();

  CSessionChannel channel;
  const CSessionChannel::Claim claim = channel.Take();
  if (claim != CSessionChannel::Claim::Ok) {
    PrintLine(STD_ERROR_HANDLE, TEXT("qvUserSessionHost: no channel: ") + ClaimFailure(claim, channel));
    channel.Release();
    return EXIT_NO_CHANNEL;
  }

  qv::WString path;
  qv::CTrustedModuleLoader module;
  qv::Result loaded = ModulePath(path) ? module.Load(path.c_str()) : qv::Result::ModuleNotFound;
  if (loaded != qv::Result::Ok) {
    QV_TRACE_ERROR(2, TEXT("the module %s cannot be loaded: 0x%08x"), path.c_str(), static_cast<unsigned>(loaded));
    PrintLine(STD_ERROR_HANDLE, TEXT("qvUserSessionHost: the module ") + path + TEXT(" cannot be loaded"));
    channel.Release();
    return 2;
  }
  using GetFactoryFn = qv::Result (*)(const GUID&, qv::IObject**);
  auto getFactory = reinterpret_cast<GetFactoryFn>(GetProcAddress(module.GetModule(), "GetFactory"));
  qv::CObjectPtr<qv::IObject> factoryObject;
  qv::CObjectPtr<qv::IHostedObjectFactory> factory;
  qv::CObjectPtr<IServicePlugin> plugin;
  qv::Result made = getFactory != nullptr ? getFactory(CLSID_UserSessionChromePlugin, factoryObject.Receive())
                                          : qv::Result::Fail;
  if (qv::Succeeded(made)) made = factory.QueryFrom(factoryObject, qv::IID_IHostedObjectFactory);
  if (qv::Succeeded(made)) {
    made = factory->CreateInstance(CLSID_UserSessionChromePlugin, plugin.ReceiveVoid(), qv::GetModuleLifetimeMgr());
  }
  factory.Release();
  factoryObject.Release();
  if (qv::Failed(made) || !plugin) {
    QV_TRACE_ERROR(3, TEXT("the user-session plug-in cannot be created: 0x%08x"), static_cast<unsigned>(made));
    if (module.GetObjectCount() == 0) module.Free();
    channel.Release();
    return 3;
  }
  int status = 0;
  const HRESULT started = plugin->Start();
  if (FAILED(started)) {
    QV_TRACE_ERROR(4, TEXT("the user-session plug-in did not start: 0x%08X"), started);
    status = 4;
  } else if (channel.WaitUntilOpen(g_stopEvent, CHANNEL_OPEN_MS)) {
    PrintLine(STD_OUTPUT_HANDLE, Announcement(channel.Name()));
    WaitForSingleObject(g_stopEvent, INFINITE);
  } else if (WaitForSingleObject(g_stopEvent, 0) != WAIT_OBJECT_0) {
    PrintLine(STD_ERROR_HANDLE, TEXT("qvUserSessionHost: no channel: ") + channel.Name() +
                                    TEXT(" did not open; the traces say why (QV_TRACE=error)"));
    status = EXIT_NO_CHANNEL;
  }

  plugin->Stop();
  plugin.Release();
  const DWORD start = GetTickCount();
  while (module.GetObjectCount() != 0 && GetTickCount() - start < OBJECTS_GONE_MS) Sleep(50);
  const uint32_t left = module.GetObjectCount();
  if (left != 0) {
    // Its code still runs for those objects: it stays loaded until the process ends.
    QV_TRACE_ERROR(5, TEXT("%u objects of the module are still alive; it is not unloaded"), left);
    return 5;
  }
  module.Free();
  channel.Release();
  QV_TRACE_INFO(6, TEXT("stopped"));
  return status;
}
