/*
 * Presents the running process as a service host: the manager lists one process, and that process
 * lists its executable and the modules loaded through LoadModule. Paths, loaders and services sit
 * in one process-wide state behind a lock, so separate process objects report the same modules.
 * LoadModule loads a file, checks that the module handed back matches the path, creates its
 * service and starts it, and records it after the start has succeeded. The force-load component
 * stands apart from this state and compares a file name with the executable's.
 */
#include "ServiceObjects.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvIndexValueCollection.h"
#include "qvModuleState.h"
#include "qvSiblingModule.h"
#include "qvTrace.h"
#include "qvTrustedModuleLoader.h"
#include "qvWString.h"

namespace qvsvc {

namespace {

constexpr size_t MAX_TEXT = 1024;

// What has been loaded into this process: the loaders keep their modules for the process's life.
struct HostState {
  // LoadModule holds this from the duplicate check to the last push, so two callers cannot both
  // start one path. std::mutex is not recursive: a service's Start must not call LoadModule or
  // GetModules on the same thread.
  std::mutex lock;
  std::vector<qv::WString> paths;
  std::vector<std::unique_ptr<qv::CTrustedModuleLoader>> loaders;
  // Members are destroyed in reverse order, so the services are released before the loaders they
  // were created through.
  std::vector<qv::CObjectPtr<qv::IHostedService>> services;
};

// This library pins itself once it has loaded a module, so the state lives while what it loaded does.
HostState& State() {
  static HostState state;
  return state;
}

qv::WString ExecutablePath() {
  std::vector<WCHAR> buffer(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A truncated path returns the buffer's full size, so a whole path is one that comes back
    // shorter: with room for 260 characters, a result of 260 grows the buffer to 520 and asks
    // again.
    if (length < buffer.size()) return qv::WString(buffer.data(), length);
    buffer.resize(buffer.size() + MAX_PATH);
  }
}

qv::WString FileNameOf(const qv::WString& path) {
  size_t slash = path.find_last_of(TEXT("\\/"));
  return slash == qv::WString::npos ? path : path.substr(slash + 1);
}

// Refuses null, empty and overlong text, reading at most limit + 1 characters: with a limit of 3,
// "abc" passes and "abcd" stops at its fourth character.
bool Fits(const WCHAR* text, size_t limit) {
  if (text == nullptr) return false;
  size_t length = 0;
  while (text[length] != 0)
    if (++length > limit) return false;
  return length > 0;
}

// Folds A to Z alone, so the result does not depend on the locale, and letters such as "É" and "é"
// stay different. The size check first keeps b[i] in range.
bool SameNoCase(const qv::WString& a, const qv::WString& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    WCHAR x = a[i] >= TEXT('A') && a[i] <= TEXT('Z') ? a[i] + 32 : a[i];
    WCHAR y = b[i] >= TEXT('A') && b[i] <= TEXT('Z') ? b[i] + 32 : b[i];
    if (x != y) return false;
  }
  return true;
}

// The stem of a module file name ("zrActMgr" of "...\\zrActMgr.dll" or ".../zrActMgr.so").
qv::WString StemOf(const qv::WString& path) {
  qv::WString name = FileNameOf(path);
  // The last dot counts, so "a.b.dll" gives "a.b"; a name without a dot is its own stem.
  size_t dot = name.rfind(TEXT('.'));
  return dot == qv::WString::npos ? name : name.substr(0, dot);
}

// Folder and extension are left out of the comparison, so a module loaded from another folder
// still matches by stem. A null module gives length 0 and thus false.
bool IsModuleOf(HMODULE module, const WCHAR* path) {
  WCHAR loaded[MAX_PATH] = {};
  DWORD length = module != nullptr ? GetModuleFileNameW(module, loaded, MAX_PATH) : 0;
  return length > 0 && SameNoCase(StemOf(qv::WString(loaded, length)), StemOf(path));
}

HRESULT MakeString(const qv::WString& text, qv::IString** out) {
  if (out == nullptr) return E_POINTER;
  *out = qv::CStringImpl::CreateW(text.c_str());
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

class CHostModule : public qv::CHostedObject, public qv::IServiceHostModule {
 public:
  explicit CHostModule(qv::WString path) : m_path(std::move(path)) {}
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    // The class has two bases, so the cast picks the interface's own address before it is stored
    // as a void pointer.
    if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IServiceHostModule)
      return qv::AnswerInterface(static_cast<qv::IServiceHostModule*>(this), out);
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  HRESULT Reserved() override { return E_NOTIMPL; }
  HRESULT GetPath(qv::IString** out) override { return MakeString(m_path, out); }

 private:
  const qv::WString m_path;
};

class CHostProcess : public qv::CHostedObject, public qv::IServiceHostProcess {
 public:
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IServiceHostProcess)
      return qv::AnswerInterface(static_cast<qv::IServiceHostProcess*>(this), out);
    *out = nullptr;
    return qv::Result::NoInterface;
  }

  HRESULT GetModules(qv::IIndexValueCollection** out) override {
    return qvsib::Guarded(static_cast<HRESULT>(E_FAIL), [&]() -> HRESULT {
      if (out == nullptr) return E_POINTER;
      *out = nullptr;
      qv::CObjectPtr<qv::IIndexValueCollection> list;
      list.Attach(qv::CIndexValueCollectionImpl::Create());
      if (!list) return E_OUTOFMEMORY;
      // The executable comes first, followed by the loaded modules in the order they were started:
      // two loaded modules make a list of three.
      std::vector<qv::WString> paths{ExecutablePath()};
      {
        HostState& state = State();
        // The paths are copied under the lock and the objects are built after it is released, so a
        // running LoadModule delays the copy alone.
        std::lock_guard<std::mutex> guard(state.lock);
        paths.insert(paths.end(), state.paths.begin(), state.paths.end());
      }
      for (const qv::WString& path : paths) {
        qv::CObjectPtr<CHostModule> module;
        module.Attach(new CHostModule(path));
        module->AddRef();
        // The list is handed over once it is complete, so a failure here leaves *out null.
        if (!list->AddObject(static_cast<qv::IServiceHostModule*>(module.Get()))) return E_OUTOFMEMORY;
      }
      *out = list.Detach();
      return S_OK;
    });
  }

  HRESULT LoadModule(const WCHAR* modulePath, const WCHAR* serviceName) override {
    return qvsib::Guarded(static_cast<HRESULT>(E_FAIL), [&]() -> HRESULT {
      // The path may have 259 characters, which leaves room for the terminator in a MAX_PATH
      // buffer. The service name serves the trace message and selects nothing.
      if (!Fits(modulePath, MAX_PATH - 1) || !Fits(serviceName, MAX_TEXT)) return E_INVALIDARG;
      HostState& state = State();
      std::lock_guard<std::mutex> guard(state.lock);
      for (const qv::WString& loaded : state.paths) {
        // S_FALSE tells the caller that this path is already running and that nothing was done.
        // The whole path is compared, not the stem.
        if (SameNoCase(loaded, modulePath)) return S_FALSE;  // started once
      }
      auto loader = std::make_unique<qv::CTrustedModuleLoader>();
      qv::Result result = loader->Load(modulePath);
      if (qv::Succeeded(result) && !IsModuleOf(loader->GetModule(), modulePath)) {
        // The loader handed out another module for this file: nothing of it is used.
        QV_TRACE_ERROR(3, TEXT("the loader gave another module for %s"), modulePath);
        result = qv::Result::ModuleNotFound;
      }
      // Declared after the loader, so an early return releases the service before the loader is
      // destroyed.
      qv::CObjectPtr<qv::IHostedService> service;
      if (qv::Succeeded(result))
        result = loader->CreateObject(qv::CLSID_ProfileServerService, qv::IID_IHostedService, service.ReceiveVoid());
      if (qv::Failed(result) || !service) {
        WCHAR loaded[MAX_PATH] = {};
        if (loader->GetModule() != nullptr) GetModuleFileNameW(loader->GetModule(), loaded, MAX_PATH);
        QV_TRACE_ERROR(1, TEXT("module %s (%s) cannot be loaded for %s: 0x%08X"), modulePath, loaded, serviceName,
                       static_cast<uint32_t>(result));
        return qv::ResultToHResult(result);
      }
      // Nothing has been recorded yet, so a path whose service fails to start can be tried again.
      HRESULT hr = service->Start();
      if (FAILED(hr)) {
        QV_TRACE_ERROR(2, TEXT("the service of %s does not start: 0x%08X"), modulePath, static_cast<uint32_t>(hr));
        return hr;
      }
      // This library stays as well: it holds the loaders of what it pinned.
      if (state.paths.empty()) {
        // Empty paths mark the first successful start, so this must run before the push below.
        // Loading the library by its own path adds a reference to it, and the handle is dropped
        // without a FreeLibrary.
        WCHAR own[MAX_PATH] = {};
        if (GetModuleFileNameW(qv::GetCurrentModule(), own, MAX_PATH) != 0)
          LoadLibraryExW(own, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
      }
      state.paths.push_back(modulePath);
      state.loaders.push_back(std::move(loader));
      state.services.push_back(service);
      return S_OK;
    });
  }

  HRESULT Reserved() override { return E_NOTIMPL; }
  HRESULT GetName(qv::IString** out) override { return MakeString(FileNameOf(ExecutablePath()), out); }
};

}  // namespace

qv::Result CServiceManager::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IServiceManager)
    return qv::AnswerInterface(static_cast<qv::IServiceManager*>(this), out);
  *out = nullptr;
  return qv::Result::NoInterface;
}

HRESULT CServiceManager::GetHostProcesses(qv::IIndexValueCollection** out) {
  return qvsib::Guarded(static_cast<HRESULT>(E_FAIL), [&]() -> HRESULT {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    qv::CObjectPtr<qv::IIndexValueCollection> list;
    list.Attach(qv::CIndexValueCollectionImpl::Create());
    if (!list) return E_OUTOFMEMORY;
    qv::CObjectPtr<CHostProcess> process;
    // The process object is new for each call but holds no data; its module list comes from the
    // shared state.
    process.Attach(new CHostProcess());
    process->AddRef();
    if (!list->AddObject(static_cast<qv::IServiceHostProcess*>(process.Get()))) return E_OUTOFMEMORY;
    *out = list.Detach();
    return S_OK;
  });
}

qv::Result CForceLoad::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IForceLoadObject ||
      interfaceId == qv::IID_IForceLoad)
    return qv::AnswerInterface(static_cast<qv::IForceLoad*>(this), out);
  *out = nullptr;
  return qv::Result::NoInterface;
}

// Loads nothing. For "C:\app\host.exe", "Host.EXE" gives S_OK, while another name gives S_FALSE. A
// name with a folder in front cannot match, because the executable's path is cut to its file name.
HRESULT CForceLoad::ForceLoad(const WCHAR* hostFileName) {
  if (hostFileName != nullptr && !Fits(hostFileName, MAX_PATH)) return E_INVALIDARG;
  return hostFileName != nullptr && SameNoCase(hostFileName, FileNameOf(ExecutablePath())) ? S_OK : S_FALSE;
}

}  // namespace qvsvc
