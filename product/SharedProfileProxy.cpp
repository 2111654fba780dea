/*
 * Fetches profile information over IPC from a server that has one channel per Windows session. A
 * request first tries to connect; if that fails, the service manager is asked for its host
 * processes, the server module is loaded into user-session hosts that lack it, and the connection
 * is tried once more. The force-load step runs before each such module load, and its failure is
 * only traced. The service manager's library is the state shared by all calls in the process.
 */
#include "SharedProfileProxy.h"

#include <atlstr.h>

#include <vector>

#include "TLK_FeatureManager.h"
#include "UsageStats.h"
#include "qvCompanionServices.h"
#include "qvExceptionInfo.h"
#include "qvInstanceFactory.h"
#include "qvKeyValueCollection.h"
#include "qvMemoryObject.h"
#include "qvModuleLoader.h"
#include "qvPathExpansion.h"
#include "qvRegistry.h"
#include "qvServiceManager.h"
#include "qvSiloInfo.h"
#include "qvTrustedModuleLoader.h"

namespace {

// The result when neither connection attempt produced a client; it replaces whatever error the
// attempts gave.
constexpr HRESULT E_NO_PROFILE_SERVER = static_cast<HRESULT>(0x80047E00u);

// The file name of this process's executable, the buffer grown until the name fits.
bool ExecutableFileName(CStringW& out) {
  std::vector<WCHAR> buffer(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return false;
    // A cut-off path is reported with a length equal to the buffer size, so only a strictly
    // smaller length proves that the name fitted.
    if (length < buffer.size()) {
      CStringW path(buffer.data());
      int slash = path.ReverseFind(TEXT('\\'));
      out = slash < 0 ? path : path.Mid(slash + 1);
      return true;
    }
    buffer.resize(buffer.size() + MAX_PATH);
  }
}

// "qvSvc.dll" in the install folder, through a buffer grown once when the folder needs more.
HRESULT ServiceManagerPath(CStringW& out) {
  WCHAR buffer[271] = {};
  size_t bytes = sizeof(buffer);
  CStringW folder;
  // The size is counted in bytes, not characters. After a failure its value decides whether a
  // second try with a larger buffer is made.
  if (qv::GetInstallDir(buffer, &bytes)) {
    folder = buffer;
  } else if (bytes > 522) {
    // Converts bytes to characters, rounding up, with 10 spare: a size of 600 gives 300 + 10 = 310
    // characters.
    std::vector<WCHAR> larger((bytes + 1) / 2 + 10);
    size_t largerBytes = larger.size() * sizeof(WCHAR);
    if (!qv::GetInstallDir(larger.data(), &largerBytes)) return static_cast<HRESULT>(0x8001FFFFu);
    folder = larger.data();
  } else {
    return static_cast<HRESULT>(0x80010300u);
  }
  if (folder.IsEmpty() || folder[folder.GetLength() - 1] != TEXT('\\')) folder += TEXT('\\');
  out = folder + TEXT("qvSvc.dll");
  return S_OK;
}

// The service manager's library, checked once for the process: every connection that finds no
// profile server asks the service manager again.
qv::CSharedTrustedModule g_serviceManagerLibrary;

// Only the text is lowered, so part must already be in lower case or it can never match.
bool Contains(const CStringW& text, const WCHAR* part) {
  CStringW lower = text;
  lower.MakeLower();
  return lower.Find(part) >= 0;
}

}  // namespace

// A non-empty ProductSilo value ends the call before anything is created. If the registry root
// cannot be opened, that is only traced and the force-load goes on.
HRESULT BRAM::QKF::ForceLoad() {
  const WCHAR* root = qv::CSiloInfo::GetRegistryRoot();
  qv::CRegistry silo;
  if (root != nullptr && silo.Open(HKEY_LOCAL_MACHINE, root, KEY_READ | qv::CSiloInfo::GetRegistryView())) {
    CStringW product;
    if (silo.QueryStringValue(TEXT("ProductSilo"), product) && !product.IsEmpty())
      return static_cast<HRESULT>(0x8007139Fu);
  } else {
    QV_TRACE_ERROR(1, TEXT("the silo root cannot be opened: %d"), static_cast<int>(silo.GetLastError()));
  }
  if (qv::GetInstanceFactory() == nullptr) return E_UNEXPECTED;
  qv::CObjectPtr<qv::IObject> object;
  qv::CObjectPtr<qv::IForceLoad> component;
  if (FAILED(tlk::CreateProductObject(qv::CLSID_ForceLoad, qv::IID_IForceLoadObject, object.ReceiveVoid())) ||
      qv::Failed(component.QueryFrom(object, qv::IID_IForceLoad))) {
    QV_TRACE_ERROR(2, TEXT("no force-load component"));
    return static_cast<HRESULT>(0x80080001u);
  }
  CStringW name;
  bool known = ExecutableFileName(name);
  // A null name tells the component that the executable's name could not be found. The pointer
  // belongs to the local string, which lives until the call returns.
  return component->ForceLoad(known ? name.GetString() : nullptr);
}

// S_OK does not prove that the server is running: a failed LoadModule is only traced, so the
// caller has to connect again to find out.
HRESULT CSharedProfileProxy::EnsureProfileServerLoaded() {
  // Passed to the shared library holder, so the path is worked out only when the holder calls it.
  auto load = [](qv::CTrustedModuleLoader& loader) -> qv::Result {
    CStringW path;
    if (FAILED(ServiceManagerPath(path))) return qv::Result::Fail;
    return loader.Load(path.GetString());
  };
  qv::CObjectPtr<qv::IServiceManager> manager;
  if (qv::Failed(g_serviceManagerLibrary.CreateObject(load, qv::CLSID_ServiceManager, qv::IID_IServiceManager,
                                                      manager.ReceiveVoid())) ||
      !manager)
    return E_FAIL;
  qv::CObjectPtr<qv::IIndexValueCollection> processes;
  HRESULT hr = manager->GetHostProcesses(processes.Receive());
  if (FAILED(hr) || !processes) return hr;
  bool outOfMemory = false;
  qv::CExceptionInfo info;
  try {
    for (uint64_t i = 0; i < processes->GetCount(); ++i) {
      qv::CObjectPtr<qv::IObject> item;
      qv::CObjectPtr<qv::IServiceHostProcess> process;
      // An entry of another kind is passed over, so one odd item does not end the search through
      // the remaining processes.
      if (!processes->GetObject(i, item.Receive()) || qv::Failed(process.QueryFrom(item, qv::IID_IServiceHostProcess)))
        continue;
      qv::CObjectPtr<qv::IString> nameObject;
      CStringW name;
      // Only hosts with "usersession" in their name, in any case, are candidates; an unreadable
      // name also rules a process out.
      if (FAILED(process->GetName(nameObject.Receive())) || !qv::ReadStringObject(nameObject, name) ||
          !Contains(name, TEXT("usersession")))
        continue;
      qv::CObjectPtr<qv::IIndexValueCollection> modules;
      if (FAILED(process->GetModules(modules.Receive())) || !modules) continue;
      bool present = false;
      // The module walk stops at the first match. An entry whose path cannot be read counts as no
      // match.
      for (uint64_t m = 0; m < modules->GetCount() && !present; ++m) {
        qv::CObjectPtr<qv::IObject> moduleItem;
        qv::CObjectPtr<qv::IServiceHostModule> module;
        qv::CObjectPtr<qv::IString> modulePath;
        CStringW text;
        if (modules->GetObject(m, moduleItem.Receive()) &&
            qv::Succeeded(module.QueryFrom(moduleItem, qv::IID_IServiceHostModule)) &&
            SUCCEEDED(module->GetPath(modulePath.Receive())) && qv::ReadStringObject(modulePath, text))
          present = Contains(text, TEXT("zractmgr.dll"));
      }
      // A host that already has the server needs nothing, but the loop goes on because another
      // user-session host may still lack it.
      if (present) continue;
      CStringW executable;
      if (ExecutableFileName(executable)) {
        CStringW service;
        if (!qv::CPathExpansion::ExpandPath(TEXT("%SERVICEFILENAME%"), service)) return E_UNEXPECTED;
        // When this process is itself the service executable, the function ends here without
        // force-load or LoadModule. The failure code also keeps ConnectProfileServer from trying a
        // second time.
        if (executable.CompareNoCase(service) == 0) return static_cast<HRESULT>(0x80070015u);
      }
      {
        // The timer sits in its own block so that it ends before the server is loaded and measures
        // the force-load step alone.
        CScopedTimer timer(TEXT("BRAM::QKF::ForceLoad()"), 500);
        HRESULT forced = BRAM::QKF::ForceLoad();
        if (FAILED(forced))
          QV_TRACE_ERROR(10, TEXT("force-load failed: 0x%08X"), static_cast<uint32_t>(forced));
        else
          QV_TRACE_INFO(11, TEXT("force-load: 0x%08X"), static_cast<uint32_t>(forced));
      }
      CStringW server;
      if (!qv::CPathExpansion::ExpandPath(TEXT("%INSTALLDIR64%\\zrActMgr.dll"), server)) return E_UNEXPECTED;
      HRESULT loaded = process->LoadModule(server.GetString(), TEXT("QEL Password Manager Service"));
      if (FAILED(loaded))
        QV_TRACE_ERROR(12, TEXT("the profile server cannot be loaded: 0x%08X"), static_cast<uint32_t>(loaded));
    }
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    // An exception ends the walk, so hosts not yet reached are left as they were. The flag carries
    // the failure out past the handler.
    outOfMemory = true;
  }
  return outOfMemory ? E_OUTOFMEMORY : S_OK;
}

void CSharedProfileProxy::ResetForTest() { g_serviceManagerLibrary.Free(); }

HRESULT CSharedProfileProxy::ConnectProfileServer(qv::IIpcClient** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return E_FAIL;
  CStringW name;
  qv::CExceptionInfo info;
  try {
    // The session number is part of the channel name, so a process in session 2 asks for a
    // different channel from one in session 1.
    name.Format(qv::PROFILE_SERVER_CHANNEL_FORMAT, static_cast<unsigned long>(session));
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) return E_OUTOFMEMORY;
  qv::CObjectPtr<CSharedProfileProxy> proxy;
  proxy.Attach(GetInstance(qv::GetModuleLifetimeMgr()));
  if (!proxy) return E_FAIL;
  qv::CObjectPtr<qv::IIpcManager> manager;
  manager.Attach(proxy->GetIPCManager());
  if (!manager) return E_FAIL;
  qv::CObjectPtr<qv::IIpcClient> client;
  HRESULT hr = manager->Connect(name.GetString(), client.Receive());
  if (FAILED(hr) || !client) {
    if (hr == qv::IPC_E_NO_SERVER)
      QV_TRACE_WARNING(20, TEXT("the profile server does not offer its channel yet"));
    else
      QV_TRACE_ERROR(21, TEXT("the profile server cannot be reached: 0x%08X"), static_cast<uint32_t>(hr));
    // Any failed connection leads here, not just a missing channel; the code above only picks the
    // trace message. There is one retry and no waiting between the attempts.
    hr = EnsureProfileServerLoaded();
    // The result is not kept, because the test for a client below decides the outcome.
    if (SUCCEEDED(hr)) manager->Connect(name.GetString(), client.Receive());
  }
  if (!client) return E_NO_PROFILE_SERVER;
  *out = client.Detach();
  return S_OK;
}

// On entry *out must be null or hold a reference the caller owns, since a successful call releases
// it. On a failure or S_FALSE it keeps its old value.
HRESULT CSharedProfileProxy::GetProfileInfo(bool flag0, bool flag1, qv::IIndexValueCollection** out) {
  if (out == nullptr) return E_POINTER;
  qv::CObjectPtr<qv::IIpcClient> client;
  HRESULT hr = ConnectProfileServer(client.Receive());
  if (FAILED(hr)) return hr;
  if (!client) return E_FAIL;
  qv::CObjectPtr<qv::IKeyValueCollection> request;
  request.Attach(qv::CKeyValueCollectionImpl::Create());
  if (!request) return E_OUTOFMEMORY;
  if (!request->SetBool(0, flag0) || !request->SetBool(1, flag1)) return E_FAIL;
  qv::CObjectPtr<qv::IObject> reply;
  {
    // The block limits the measured time to the round trip, leaving out the handling of the
    // answer.
    CScopedTimer timer(TEXT("CMDID_PROFILESERVER_GETPROFILEINFO"), 100);
    hr = client->Send(qv::CMDID_PROFILESERVER_GETPROFILEINFO, request, reply.Receive());
  }
  if (FAILED(hr)) {
    QV_TRACE_ERROR(30, TEXT("the profile request failed: 0x%08X"), static_cast<uint32_t>(hr));
    return hr;
  }
  // No answer object is not an error, but SUCCEEDED holds for S_FALSE too, so callers must tell it
  // apart from S_OK before using the list.
  if (!reply) return S_FALSE;
  qv::CObjectPtr<qv::IIndexValueCollection> list;
  if (qv::Failed(list.QueryFrom(reply, qv::IID_IIndexValueCollection)) || !list) {
    QV_TRACE_ERROR(31, TEXT("the profile answer is no list"));
    return E_NOINTERFACE;
  }
  // The old list is released only now, when a valid new one is ready to take its place.
  if (*out != nullptr) (*out)->Release();
  *out = list.Detach();
  return S_OK;
}
