// qvNativeHost: the native-messaging host that the browser starts for the extension.
//
//   qvNativeHost chrome-extension://<id>/ [--parent-window=<n>] ...
//
// It loads the inter-process library from its installation, connects to the user-session channel
// of its user and relays frames both ways until the browser closes its standard input, its
// standard output breaks, or SIGTERM or SIGINT arrive; then it says goodbye and ends with 0.
#include <windows.h>

#include <mutex>
#include <string>

#include "HostMemory.h"
#include "NativeHost.h"
#include "NativeHostFrames.h"
#include "StandardStreams.h"
#include "qvIpc.h"
#include "qvPrivilege.h"
#include "qvTrace.h"
#include "qvTrustedModuleLoader.h"
#include "qvWString.h"

namespace {

// {E2C91497-1959-479A-87AF-A0588BF0BE74}
constexpr GUID NATIVE_HOST_TRACE_PROVIDER = {
    0xE2C91497, 0x1959, 0x479A, {0x87, 0xAF, 0xA0, 0x58, 0x8B, 0xF0, 0xBE, 0x74}};

constexpr const WCHAR* CHANNEL_BASE_NAME = TEXT("IPCChannel_NativeHost_QVSvcUserSession");

// The console handler reaches the host through this pointer while it lives.
std::mutex g_hostLock;
nmh::CNativeHost* g_host = nullptr;
bool g_stopRequested = false;

BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  std::lock_guard<std::mutex> guard(g_hostLock);
  g_stopRequested = true;
  if (g_host != nullptr) g_host->RequestStop();
  return TRUE;
}

void PublishHost(nmh::CNativeHost* host) {
  std::lock_guard<std::mutex> guard(g_hostLock);
  g_host = host;
  if (host != nullptr && g_stopRequested) host->RequestStop();
}

}  // namespace

int main(int argc, char** argv) {
  nmh::KeepFreedMessageMemory();
  qv::SetTraceProvider(QvTraceRegister(&NATIVE_HOST_TRACE_PROVIDER, "qvNativeHost"));
  // Chromium passes the caller's origin first; switches such as --parent-window are not ours.
  if (argc < 2 || !nmh::IsCallerOrigin(argv[1])) {
    QV_TRACE_ERROR(1, TEXT("started without a caller origin \"chrome-extension://<id>/\": %hs"),
                   argc < 2 ? "(none)" : argv[1]);
    return 1;
  }
  SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
  if (!nmh::UseBinaryStandardStreams()) {
    QV_TRACE_ERROR(4, TEXT("standard input and output cannot be put in binary mode"));
    return 1;
  }

  qv::CTrustedModuleLoader library;
  qv::Result loaded = library.LoadIpcLibrary();
  qv::CObjectPtr<qv::IIpcManager> manager;
  if (loaded == qv::Result::Ok)
    loaded = library.CreateObject(qv::IID_IIpcManager, qv::IID_IIpcManager, manager.ReceiveVoid());
  if (loaded != qv::Result::Ok || !manager) {
    QV_TRACE_ERROR(2, TEXT("the inter-process library of the installation cannot be had: 0x%08x"),
                   static_cast<unsigned>(loaded));
    return 1;
  }
  CStringW sid;
  if (!qv::GetProcessUserSidString(sid) || sid.IsEmpty()) {
    QV_TRACE_ERROR(3, TEXT("the user's SID cannot be read"));
    return 1;
  }
  qv::WString channel = qv::WString(CHANNEL_BASE_NAME) + sid.GetString();

  auto* host = new (std::nothrow)
      nmh::CNativeHost(manager, channel, GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE));
  if (host == nullptr) return 1;
  PublishHost(host);
  bool ran = host->Run();
  const bool ended = host->ThreadsEnded();
  PublishHost(nullptr);
  if (!ended) {
    // A thread is still blocked on the browser's pipes: the process ends around it, as it would
    // on Windows, without unwinding what that thread uses.
    TerminateProcess(GetCurrentProcess(), ran ? 0 : 1);
  }
  delete host;
  manager.Release();
  if (library.GetObjectCount() == 0) library.Free();
  return ran ? 0 : 1;
}
