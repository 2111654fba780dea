/*
 * Turns a registration into something that can create objects, in three ways: calling a function,
 * asking a module's class factory, or passing a path to the module host. Load must succeed before
 * CreateInstance is useful. It settles the path through TakePath where one is needed, then holds
 * the library that contains the code to be called, so that the code stays mapped as long as the
 * loader does. Unload drops what Load took, and a loader without its function, factory or host
 * answers creation with InvalidArgument.
 */
#include "qvInstanceLoaders.h"

#include <new>
#include <vector>

#include "qvExceptionInfo.h"
#include "qvModuleLoader.h"
#include "qvModuleState.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace qv {
namespace {

typedef BOOL(WINAPI* PFN_GetModuleHandleExW)(DWORD flags, LPCWSTR name, HMODULE* module);

Result CallCreateFunction(InstanceCreateFunction function, const GUID& interfaceId, void** out) {
  if (out == nullptr) {
    QV_TRACE_ERROR(1, TEXT("no out pointer for a created object"));
    return Result::InvalidArgument;
  }
  *out = nullptr;
  if (function == nullptr) return Result::InvalidArgument;
  IObject* object = function();
  if (object == nullptr) return Result::OutOfMemory;
  Result result = object->QueryInterface(interfaceId, out);
  // The function handed over one reference. It is dropped whether or not the query succeeded, so
  // an object that lacks the interface is destroyed instead of leaked.
  object->Release();
  return result;
}

// The main executable, remembered once per process.
HMODULE MainExecutable() {
  static HMODULE executable = GetModuleHandleW(nullptr);
  return executable;
}

// The file of `module`, below MAX_PATH.
bool ModuleFile(HMODULE module, qv::WString& path) {
  WCHAR name[MAX_PATH] = {};
  DWORD length = GetModuleFileNameW(module, name, MAX_PATH);
  // GetModuleFileNameW returns the buffer size when it had to cut the name, so a length of
  // MAX_PATH means a truncated path, which must not be loaded.
  if (length == 0 || length >= MAX_PATH) return false;
  path.assign(name, length);
  return true;
}

}  // namespace

Result CInstanceLoaderBase::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return Result::InvalidArgument;
  if (interfaceId == PRIMARY_INTERFACE_ID || interfaceId == IID_IObjectFactory) {
    return AnswerInterface(static_cast<IInstanceLoader*>(this), out);
  }
  *out = nullptr;
  return Result::NoInterface;
}

const WCHAR* CInstanceLoaderBase::GetFileName() const {
  size_t slash = m_path.find_last_of(TEXT("\\/"));
  // For C:\a\b.dll the last separator is at index 4, so the result starts at index 5, b.dll;
  // without a separator the whole path is the name. The pointer leads into m_path and is valid
  // only while that string is unchanged.
  return m_path.c_str() + (slash == qv::WString::npos ? 0 : slash + 1);
}

void CInstanceLoaderBase::SetRequestedPath(const WCHAR* path) {
  // The flag tells a null path from an empty one: null falls back to the module's own file in
  // TakePath, while empty is rejected there.
  m_hasRequestedPath = path != nullptr;
  if (path != nullptr) m_requestedPath = path;
}

Result CInstanceLoaderBase::TakePath(HMODULE module) {
  if (!m_hasRequestedPath) {
    if (module == nullptr || !ModuleFile(module, m_path)) {
      QV_TRACE_ERROR(2, TEXT("the file of module %p cannot be read"), module);
      return Result::Fail;
    }
    return Result::Ok;
  }
  if (m_requestedPath.empty() || m_requestedPath.size() >= MAX_PATH) {
    QV_TRACE_ERROR(3, TEXT("module path %s is empty or too long"), m_requestedPath.c_str());
    return Result::InvalidArgument;
  }
  m_path = m_requestedPath;
  return Result::Ok;
}

CCreateFunctionLoader::CCreateFunctionLoader(const WCHAR* path, HMODULE module, const char* exportName)
    : m_byExport(true), m_exportName(exportName != nullptr ? exportName : ""), m_callerModule(module) {
  SetRequestedPath(path);
}

Result CCreateFunctionLoader::CreateInstance(const GUID& interfaceId, void** out) {
  return CallCreateFunction(m_function, interfaceId, out);
}

Result CCreateFunctionLoader::Load() { return m_byExport ? LoadExport() : PinFunctionModule(); }

Result CCreateFunctionLoader::Unload() {
  // An exported function lies in the library freed next, so its address must not survive. A
  // function given by address came from the caller and is kept, which lets Load pin its module
  // again.
  if (m_byExport) m_function = nullptr;
  m_library.Free();
  return Result::Ok;
}

Result CCreateFunctionLoader::LoadExport() {
  Result result = TakePath(m_callerModule);
  if (Failed(result)) return result;
  // By full path, never through a search order.
  if (!m_library.LoadEx(m_path.c_str(), LOAD_WITH_ALTERED_SEARCH_PATH)) {
    QV_TRACE_ERROR(4, TEXT("%s does not load: %u"), m_path.c_str(), GetLastError());
    return Result::Fail;
  }
  m_function = reinterpret_cast<InstanceCreateFunction>(m_library.GetProcAddress(m_exportName.c_str()));
  if (m_function == nullptr) {
    QV_TRACE_ERROR(5, TEXT("%s has no export %hs"), m_path.c_str(), m_exportName.c_str());
    // A failed load leaves no library held; m_function is already null, so later creations fail
    // cleanly with InvalidArgument.
    m_library.Free();
    return Result::ExportNotFound;
  }
  return Result::Ok;
}

// Keeps the module that holds the function loaded while the registration lasts.
Result CCreateFunctionLoader::PinFunctionModule() {
  WCHAR system[MAX_PATH] = {};
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return Result::Fail;
  qv::WString kernelPath(system, length);
  kernelPath += TEXT("\\kernel32.dll");
  CLibrary kernel;
  PFN_GetModuleHandleExW getModuleHandleEx = nullptr;
  if (kernel.LoadEx(kernelPath.c_str(), LOAD_WITH_ALTERED_SEARCH_PATH)) {
    getModuleHandleEx = reinterpret_cast<PFN_GetModuleHandleExW>(kernel.GetProcAddress("GetModuleHandleExW"));
  }
  // Without the kernel function the owning module is found by walking the process's module list
  // instead.
  if (getModuleHandleEx == nullptr) return PinThroughModuleList();
  HMODULE executable = MainExecutable();
  if (executable == nullptr) return Result::Fail;
  HMODULE module = nullptr;
  // The flags make the call read its name argument as an address inside the module and leave the
  // module's load count alone. The handle is therefore only a lookup result; the counted reference
  // comes from LoadEx below.
  if (!getModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(m_function), &module)) {
    QV_TRACE_ERROR(6, TEXT("no module holds the creation function %p"), reinterpret_cast<void*>(m_function));
    return Result::InvalidArgument;
  }
  // These two need no pin: this code is itself running from the first, and the executable stays
  // mapped until the process ends.
  if (module == GetCurrentModule() || module == executable) return Result::Ok;
  if (!ModuleFile(module, m_path)) return Result::Fail;
  m_library.LoadEx(m_path.c_str(), LOAD_WITH_ALTERED_SEARCH_PATH);
  return Result::Ok;
}

Result CCreateFunctionLoader::PinThroughModuleList() {
  CExceptionInfo info;
  try {
    CPsapiLibrary psapi;
    if (!psapi.LoadFromSystemDirectory() || psapi.GetEnumProcessModules() == nullptr ||
        psapi.GetGetModuleInformation() == nullptr) {
      return Result::ModuleNotFound;
    }
    // The process's own pseudo handle: nothing to open or close.
    HANDLE process = GetCurrentProcess();
    // This value stands when the walk ends without finding a module around the address, which
    // means the function pointer belongs to no listed module.
    Result result = Result::InvalidArgument;
    DWORD needed = 0;
    std::vector<HMODULE> modules;
    // The first call passes no buffer and only learns the size in bytes. With 8-byte handles, 80
    // bytes needed gives a vector of 10 entries for the second call.
    if (!psapi.GetEnumProcessModules()(process, nullptr, 0, &needed)) {
      result = Result::Fail;
    } else {
      modules.resize(needed / sizeof(HMODULE));
      if (!psapi.GetEnumProcessModules()(process, modules.data(), static_cast<DWORD>(modules.size() * sizeof(HMODULE)),
                                         &needed)) {
        result = Result::Fail;
        modules.clear();
      }
    }
    const uintptr_t address = reinterpret_cast<uintptr_t>(m_function);
    for (HMODULE module : modules) {
      MODULEINFO moduleInfo = {};
      if (!psapi.GetGetModuleInformation()(process, module, &moduleInfo, sizeof(moduleInfo))) {
        result = Result::Fail;
        break;
      }
      uintptr_t base = reinterpret_cast<uintptr_t>(moduleInfo.lpBaseOfDll);
      // The range is half open: with base 0x10000000 and size 0x5000, address 0x10004FFF belongs
      // to the module and 0x10005000 does not.
      if (address < base || address >= base + moduleInfo.SizeOfImage) continue;
      result = Result::Ok;
      if (module != GetCurrentModule()) {
        // Loading the module again by its full path adds a load reference that m_library owns
        // until Unload.
        if (!ModuleFile(module, m_path) || !m_library.LoadEx(m_path.c_str(), LOAD_WITH_ALTERED_SEARCH_PATH)) {
          result = Result::Fail;
        }
      }
      break;
    }
    return result;
  }
  // The vector and the path strings can throw on allocation; the exception is turned into a result
  // here so that it does not leave Load.
  QV_CATCH_ALLOC(info)
  QV_TRACE_EXCEPTION(info);
  return Result::OutOfMemory;
}

Result CModuleFactoryLoader::CreateInstance(const GUID& interfaceId, void** out) {
  if (!m_factory) return Result::InvalidArgument;
  return m_factory->CreateInstance(interfaceId, out);
}

Result CModuleFactoryLoader::Load() {
  Result result = TakePath(m_callerModule);
  if (Failed(result)) return result;
  if (!m_library.LoadEx(m_path.c_str(), LOAD_WITH_ALTERED_SEARCH_PATH)) {
    QV_TRACE_ERROR(7, TEXT("%s does not load: %u"), m_path.c_str(), GetLastError());
    return Result::Fail;
  }
  PFN_GetFactory getFactory = reinterpret_cast<PFN_GetFactory>(m_library.GetProcAddress("GetFactory"));
  if (getFactory == nullptr) {
    // Frees the library just loaded, since a module without this export cannot serve the
    // registration.
    Unload();
    return Result::ExportNotFound;
  }
  // The factory is fetched once and kept in m_factory, so each later CreateInstance goes straight
  // to it without another export lookup.
  result = GetObjectFactory(getFactory, m_objectId, m_factory);
  if (Failed(result)) {
    QV_TRACE_ERROR(8, TEXT("%s gives no factory for %s: 0x%08x"), m_path.c_str(), GuidTraceText(m_objectId).GetString(),
                   static_cast<uint32_t>(result));
    Unload();
  }
  return result;
}

Result CModuleFactoryLoader::Unload() {
  // The factory's code lives in the library, so its reference must go first; releasing it after
  // Free would call into unmapped code.
  m_factory.Release();
  m_library.Free();
  return Result::Ok;
}

Result CHostPathLoader::CreateInstance(const GUID& interfaceId, void** out) {
  if (!m_host) return Result::InvalidArgument;
  // Zero flags select the host's overload that takes no flags argument.
  if (m_flags != 0) {
    return m_host->CreateInstanceFromPath(m_path.c_str(), m_objectId, interfaceId, static_cast<uint8_t>(m_flags), out);
  }
  return m_host->CreateInstanceFromPath(m_path.c_str(), m_objectId, interfaceId, out);
}

// Nothing is loaded here, only the path is checked and stored. With a null module there is no
// fallback, so a registration without a path fails.
Result CHostPathLoader::Load() { return TakePath(nullptr); }

}  // namespace qv
